#!/bin/bash
# Times the installer against tar, cp and rsync on generated packages, and
# against the floor of each scenario (the least its bytes must cost), each
# command run inside the same kind of sandbox root on a scratch ext4 file
# system, interleaved round by round, with a cold and with a warm page cache;
# prints the medians of wall and CPU time, the installer's ratios to its
# peers and floors, its peak memory and which targets are met. Run as root.
#
#   bench/run.sh [--rounds N] [--cold|--warm] [--strace]
#                [--scenarios LIST] [PROFILE...]
#
# --cold, --warm: only that page cache (default: both; both flags, the same).
# --strace: after the rounds, one more (untimed) run of every tool per
# profile and scenario under "strace -f -c", whose syscall summaries are kept
# beside the raw results and counted per package file in the report.
# --scenarios: a comma-separated list of fresh, rerun, update and appctl
# (appctl's rollback, remove and verify of the application an update left);
# default: all four.
# Profiles: app (about 2,000 files, 150 MB), ten (10,000 small files), many
# (30,000 small files), huge (100,000 small files). Default: app many, 5
# rounds.
# Environment: BENCH_WORK (default /var/tmp/installapp-bench) holds the
# generated trees between runs, the scratch image while running and the raw
# results; BENCH_INSTALLER, an installer binary to time in place of the one
# built here (an older build, to compare), whose appctl is timed too when it
# lies beside it; BENCH_APPCTL, an appctl binary to time in place of that
# one; BENCH_EARLIER_RUNS (default 1),
# how many runs of the installer lay out its re-run and update before they
# are timed.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

usage() {
  echo "usage: bench/run.sh [--rounds N] [--cold|--warm] [--strace]" \
    "[--scenarios fresh,rerun,update,appctl] [app|ten|many|huge]..." >&2
  exit 2
}
rounds=5
cold=0
warm=0
trace=0
profiles=()
scenarios=(fresh rerun update appctl)
while (($#)); do
  case $1 in
    --rounds)
      [[ ${2:-} =~ ^[1-9][0-9]*$ ]] || usage
      rounds=$2; shift 2 ;;
    --cold) cold=1; shift ;;
    --warm) warm=1; shift ;;
    --strace) trace=1; shift ;;
    --scenarios)
      [[ ${2:-} =~ ^(fresh|rerun|update|appctl)(,(fresh|rerun|update|appctl))*$ ]] ||
        usage
      IFS=, read -ra scenarios <<<"$2"; shift 2 ;;
    app | ten | many | huge) profiles+=("$1"); shift ;;
    *) usage ;;
  esac
done
((${#profiles[@]})) || profiles=(app many)
caches=()
((cold || !warm)) && caches+=(cold)
((warm || !cold)) && caches+=(warm)
if ((EUID != 0)); then
  echo "run.sh: run as root (loop device, mounts, sandbox namespaces)" >&2
  exit 1
fi
umask 022

# --- tools and build -------------------------------------------------------
missing=()
packages=(rsync e2fsprogs python3 tar coreutils diffutils findutils
  util-linux)
((!trace)) || packages+=(strace)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' ||
    missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi
scripts/deps.sh demo
build=$repo/build-bench
mkdir -p "$build"
timer=$build/bench-timed
floor=$build/bench-floor
if ! { cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release &&
  cmake --build "$build" -j2 --target installapp appctl sandbox &&
  cc -O2 -Wall -Wextra -Werror -static -o "$timer" bench/timed.c &&
  cc -O2 -Wall -Wextra -Werror -static -o "$floor" bench/floor.c; } \
  >"$build/bench-build.log" 2>&1; then
  cat "$build/bench-build.log" >&2
  exit 1
fi
installer=${BENCH_INSTALLER:-$build/installapp}
if [[ ! -x $installer ]]; then
  echo "run.sh: BENCH_INSTALLER $installer: not an executable" >&2
  exit 1
fi
appctl=${BENCH_APPCTL:-$build/appctl/appctl}
if [[ -z ${BENCH_APPCTL:-} && -n ${BENCH_INSTALLER:-} ]]; then
  appctl=$(dirname "$installer")/appctl
fi
if [[ " ${scenarios[*]} " == *" appctl "* && ! -x $appctl ]]; then
  echo "run.sh: appctl $appctl: not an executable (BENCH_APPCTL)" >&2
  exit 1
fi
earlier_runs=${BENCH_EARLIER_RUNS:-1}
if [[ ! $earlier_runs =~ ^[1-9][0-9]*$ ]]; then
  echo "run.sh: BENCH_EARLIER_RUNS $earlier_runs: not a count of runs" >&2
  exit 1
fi
echo "installer: $installer ($earlier_runs earlier run(s) before a re-run" \
  "or update); appctl: $appctl; $(nproc) cores"
sandbox=$build/tests/sandbox
python=/usr/bin/python3

# --- generated trees, cached by profile and generator ----------------------
work=${BENCH_WORK:-/var/tmp/installapp-bench}
mkdir -p "$work/trees" "$work/results"
gen_sum=$(sha256sum bench/genpkg.py | cut -c1-16)
declare -A files  # profile-version -> regular files in its tree
for p in "${profiles[@]}"; do
  tree=$work/trees/$p
  if [[ $(cat "$tree/key" 2>/dev/null) != "$gen_sum" ]]; then
    echo "generating profile $p (cached in $tree)"
    rm -rf "$tree" "$tree.new"
    "$python" bench/genpkg.py "$p" "$tree.new"
    tar -C "$tree.new/v1" -cf "$tree.new/pkg.tar" "opt/bench/$p"
    echo "$gen_sum" >"$tree.new/key"
    mv "$tree.new" "$tree"
  fi
  # Version 2's archive serves the syscall profile of tar in an update; a
  # cache from before it gets it now.
  if [[ ! -f $tree/pkg-v2.tar ]]; then
    tar -C "$tree/v2" -cf "$tree/pkg-v2.tar.new" "opt/bench/$p"
    mv "$tree/pkg-v2.tar.new" "$tree/pkg-v2.tar"
  fi
  # The floors read these lists: every regular file of version 1 in the
  # walk's order, and the files version 2 changed or added (in the cached
  # tree, the files it leaves alone are hard links to version 1's).
  if [[ ! -f $tree/changed ]]; then
    (cd "$tree/v1/opt" && find bench -type f | LC_ALL=C sort) \
      >"$tree/files.new"
    (cd "$tree/v2/opt" && find bench -type f -links 1 | LC_ALL=C sort) \
      >"$tree/changed.new"
    mv "$tree/files.new" "$tree/files"
    mv "$tree/changed.new" "$tree/changed"
  fi
  for v in v1 v2; do
    files[$p-$v]=$(find "$tree/$v/opt/bench/$p" -type f | wc -l)
  done
  cat "$tree/summary"
done

# --- scratch ext4 file system on a loop device -----------------------------
image=$work/scratch.img
mnt=
loopdev=
cleanup() {
  if [[ -n $mnt ]]; then
    umount "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true
    rmdir "$mnt" 2>/dev/null || true
  fi
  [[ -z $loopdev ]] || losetup -d "$loopdev" 2>/dev/null || true
  rm -f "$image"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
size_gb=4
[[ " ${profiles[*]} " != *" many "* ]] || size_gb=8
[[ " ${profiles[*]} " != *" huge "* ]] || size_gb=20
rm -f "$image"
truncate -s "${size_gb}G" "$image"
# Inode tables and journal are written now, not by a background thread
# while the commands are being timed.
mkfs.ext4 -q -F -i 8192 -E lazy_itable_init=0,lazy_journal_init=0 "$image"
loopdev=$(losetup --find --show --direct-io=on "$image")
mnt=$(mktemp -d /var/tmp/installapp-bench-mnt-XXXXXX)
mount "$loopdev" "$mnt"
echo "scratch file system: ext4 on $loopdev (${size_gb} GB sparse image)"

# Layers, read-only under every case of their kind. The peers' (and the
# floors'):
#   P-fresh:  the package at /opt/pkg/P, its tar at /opt/pkgtar/P.tar
#   P-rerun:  the same package and tar, its tree already installed at
#             /opt/bench/P by "cp -a" (with the package's times, which
#             rsync's own quick check needs)
#   P-update: version 2 at /opt/pkg/P and in the tar, over version 1
#             installed the same way
# The installer's re-run and update start from what its own earlier runs
# left (the installed tree, the manifest and the record), laid out by
# running it on the package of version 1 in the sandbox and moving what it
# wrote into the layer:
#   P-rerun-inst:   the same package tree those runs read
#   P-update-inst:  version 2 as a new tree (as unpacked from an archive)
#   P-inplace-inst: the package directory of those runs updated in place to
#                   version 2 (changed and added files replaced, the others
#                   the same files), as a delta transfer leaves it
# Every layer has the timer at /usr/local/bin/bench-timed, the floor's reader
# at /usr/local/bin/bench-floor and, beside the tar, its lists of files:
# P.files (version 1's, in the walk's order) and P.changed (what version 2
# changed or added). Within one layer no two paths share an inode, so every
# tool reads each side from the disk; across the peers' layers the trees are
# hard links. The package trees of the installer's layers are copies of
# their own: a hard link to them made later would move their change time
# (the link count is the inode's) and the installer would rightly take every
# file for another.
cases=$mnt/cases
mkdir -p "$cases" "$mnt/store" "$mnt/layers"

# A layer's directories, the timer, the floor's reader and the lists.
layer_base() {
  local p=$1 l=$2
  mkdir -p "$l/opt/pkg" "$l/opt/pkgtar" "$l/usr/local/uninstall" \
    "$l/usr/local/version" "$l/usr/local/bin"
  install -m 0755 "$timer" "$l/usr/local/bin/bench-timed"
  install -m 0755 "$floor" "$l/usr/local/bin/bench-floor"
  cp "$mnt/store/$p/files" "$l/opt/pkgtar/$p.files"
  cp "$mnt/store/$p/changed" "$l/opt/pkgtar/$p.changed"
}

# Moves the tree FROM holds into TO, path by path: a directory both hold is
# merged, anything else replaces what TO has at its path (an overlay's
# whiteout too, which then hides the path in the layers below, as it did).
# Only renames within the scratch file system: every file keeps its inode
# and change time (a rename moves the change time of the directory renamed,
# not of the files in it).
move_tree() {
  local from=$1 to=$2 name
  while IFS= read -r -d '' name; do
    if [[ -d $from/$name && ! -L $from/$name && -d $to/$name &&
      ! -L $to/$name ]]; then
      move_tree "$from/$name" "$to/$name"
      continue
    fi
    rm -rf --one-file-system "${to:?}/$name"
    mv -T "$from/$name" "$to/$name"
  done < <(find "$from" -mindepth 1 -maxdepth 1 -printf '%f\0')
}

# Runs the installer of the layer's package in the sandbox, as often as
# asked, and moves what each run wrote into the layer.
earlier_runs_on() {
  local p=$1 l=$2 runs=${3:-$earlier_runs} i dir status
  for ((i = 1; i <= runs; i++)); do
    dir=$cases/$(basename "$l")-earlier-$i
    mkdir "$dir"
    ln -s "$l" "$dir/layer"
    status=0
    "$sandbox" --case "$dir" --timeout 3600 -- /bin/sh -c \
      "/opt/pkg/$p/installapp >/dev/null 2>/earlier-err" || status=$?
    if ((status != 0)); then
      echo "run.sh: earlier run $i of the installer in $l: status $status" >&2
      cat "$dir/upper/earlier-err" >&2 2>/dev/null || true
      exit 1
    fi
    rm -f "$dir/upper/earlier-err"
    move_tree "$dir/upper" "$l"
    rm -rf --one-file-system "$dir"
  done
  touch "$l.earlier"
}

# Fails unless the files under DIR whose change time is later than the
# earlier runs on LAYER number COUNT: the layout must not touch, after those
# runs, a file the measured run should find as they left it.
check_unchanged() {
  local l=$1 dir=$2 count=$3 n
  n=$(find "$dir" -type f -cnewer "$l.earlier" | wc -l)
  if ((n != count)); then
    echo "run.sh: $n files under $dir changed after the earlier runs" \
      "(expected $count)" >&2
    exit 1
  fi
}

make_layers() {
  local p=$1
  local store=$mnt/store/$p l=$mnt/layers/$p kind
  cp -a "$work/trees/$p" "$store"
  for kind in fresh rerun update rerun-inst update-inst inplace-inst; do
    layer_base "$p" "$l-$kind"
  done
  cp -al "$store/v1" "$l-fresh/opt/pkg/$p"
  install -m 0755 "$installer" "$l-fresh/opt/pkg/$p/installapp"
  ln "$store/pkg.tar" "$l-fresh/opt/pkgtar/$p.tar"
  cp -al "$l-fresh/opt/pkg/$p" "$l-rerun/opt/pkg/$p"
  ln "$store/pkg.tar" "$l-rerun/opt/pkgtar/$p.tar"
  cp -a "$store/v1/opt/bench" "$l-rerun/opt/bench"
  cp -al "$store/v2" "$l-update/opt/pkg/$p"
  cp -al "$l-fresh/opt/pkg/$p/installapp" "$l-update/opt/pkg/$p/installapp"
  ln "$store/pkg-v2.tar" "$l-update/opt/pkgtar/$p.tar"
  cp -al "$l-rerun/opt/bench" "$l-update/opt/bench"
  # The installer's layers: every one its own copy of version 1, installed
  # by the installer.
  for kind in rerun-inst update-inst inplace-inst; do
    cp -a "$store/v1" "$l-$kind/opt/pkg/$p"
    install -m 0755 "$installer" "$l-$kind/opt/pkg/$p/installapp"
    earlier_runs_on "$p" "$l-$kind"
  done
  ln "$store/pkg.tar" "$l-rerun-inst/opt/pkgtar/$p.tar"
  rm -rf --one-file-system "$l-update-inst/opt/pkg/$p/opt"
  cp -al "$store/v2/opt" "$l-update-inst/opt/pkg/$p/opt"
  ln "$store/pkg-v2.tar" "$l-update-inst/opt/pkgtar/$p.tar"
  # rsync's own quick check (size and time) leaves the unchanged files
  # alone; a changed or added file is written aside and renamed into place.
  rsync -a "$store/v2/opt/" "$l-inplace-inst/opt/pkg/$p/opt/"
  ln "$store/pkg-v2.tar" "$l-inplace-inst/opt/pkgtar/$p.tar"
  # appctl's: version 1 installed by the earlier runs, then updated by one
  # run to version 2, which keeps version 1 for the rollback.
  if [[ " ${scenarios[*]} " == *" appctl "* ]]; then
    layer_base "$p" "$l-appctl-inst"
    install -m 0755 "$appctl" "$l-appctl-inst/usr/local/bin/appctl"
    cp -a "$store/v1" "$l-appctl-inst/opt/pkg/$p"
    install -m 0755 "$installer" "$l-appctl-inst/opt/pkg/$p/installapp"
    earlier_runs_on "$p" "$l-appctl-inst"
    rm -rf --one-file-system "$l-appctl-inst/opt/pkg/$p/opt"
    cp -a "$store/v2/opt" "$l-appctl-inst/opt/pkg/$p/opt"
    earlier_runs_on "$p" "$l-appctl-inst" 1
    rm "$l-appctl-inst.earlier"
  fi
  check_unchanged "$l-rerun-inst" "$l-rerun-inst/opt/pkg/$p" 0
  check_unchanged "$l-inplace-inst" "$l-inplace-inst/opt/pkg/$p" \
    "$(wc -l <"$store/changed")"
  for kind in rerun-inst update-inst inplace-inst; do
    check_unchanged "$l-$kind" "$l-$kind/opt/bench" 0
    rm "$l-$kind.earlier"
  done
}
for p in "${profiles[@]}"; do
  echo "laying out profile $p ($earlier_runs earlier run(s) of the installer)"
  make_layers "$p"
done
sync

# --- measurements ----------------------------------------------------------
# The tools of a scenario: "rsync" is "rsync -a --checksum", "rsync-a"
# rsync with its own quick check (size and time), "stat" the floor of a
# check by identity (every file of both trees stat'ed once), "inplace" the
# installer updating from a package directory updated in place; appctl's
# commands run on what an update left.
tools_for() {
  case $1 in
    fresh) echo installer tar cp rsync floor ;;
    rerun) echo installer rsync-a rsync floor stat ;;
    update) echo installer inplace rsync-a rsync floor ;;
    appctl) echo rollback remove verify ;;
  esac
}

# The layer a tool runs on: the installer's own for its re-run and update.
layer_for() {
  local p=$1 scenario=$2 tool=$3
  case $scenario-$tool in
    fresh-*) echo "$mnt/layers/$p-fresh" ;;
    appctl-*) echo "$mnt/layers/$p-appctl-inst" ;;
    *-installer) echo "$mnt/layers/$p-$scenario-inst" ;;
    update-inplace) echo "$mnt/layers/$p-inplace-inst" ;;
    *) echo "$mnt/layers/$p-$scenario" ;;
  esac
}

# The command line that runs a tool under PREFIX (the timer or strace), as
# shell text. A peer's command is a pipeline run by "sh -c", which the
# prefix measures as a whole; the installer runs directly, so that its peak
# memory is its own. The peers' writes are made durable with "sync -f",
# which flushes the file system holding /opt (the scratch ext4 under the
# overlay) and not the host's disk, which other work may be writing to; the
# installer makes its own writes durable. The floor is the least a scenario's
# bytes cost, read and written by bench-floor: fresh, the package's files
# written once into a single file, then the flush; unchanged, both trees
# read once (or, "stat", only stat'ed once); update, the changed files
# written once into a single file, then the flush.
command_for() {
  local prefix=$1 p=$2 scenario=$3 tool=$4 cmd
  case $tool in
    installer | inplace)
      echo "$prefix /opt/pkg/$p/installapp >/dev/null 2>/bench-err"
      return ;;
    rollback | remove | verify)
      echo "$prefix /usr/local/bin/appctl $tool $p >/dev/null 2>/bench-err"
      return ;;
    tar) cmd="tar -xf /opt/pkgtar/$p.tar -C / && sync -f /opt" ;;
    cp) cmd="cp -a /opt/pkg/$p/opt/. /opt/ && sync -f /opt" ;;
    rsync)
      cmd="rsync -a --checksum /opt/pkg/$p/opt/ /opt/"
      [[ $scenario == rerun ]] || cmd+=" && sync -f /opt" ;;
    rsync-a)
      cmd="rsync -a /opt/pkg/$p/opt/ /opt/"
      [[ $scenario == rerun ]] || cmd+=" && sync -f /opt" ;;
    stat)
      local list=/opt/pkgtar/$p.files read="/usr/local/bin/bench-floor --stat"
      cmd="cd /opt/pkg/$p/opt && $read $list && cd /opt && $read $list" ;;
    floor)
      local list=/opt/pkgtar/$p.files read=/usr/local/bin/bench-floor
      [[ $scenario != update ]] || list=/opt/pkgtar/$p.changed
      cmd="cd /opt/pkg/$p/opt && $read $list"
      if [[ $scenario == rerun ]]; then
        cmd+=" && cd /opt && $read $list"
      else
        cmd+=" /opt/bench-floor && sync -f /opt"
      fi ;;
  esac
  echo "$prefix sh -c '$cmd'"
}

# What runs before the clock starts. Cold: everything written so far is
# flushed, then the page cache is dropped. Warm: the package tree, its tar
# and the installed tree, where the case has one, are read once (contents
# and every inode), so that each tool starts with its inputs cached; then
# the flush, so that no write-back of earlier cases lands in the timing.
prelude_for() {
  local p=$1 scenario=$2 cache=$3
  if [[ $cache == cold ]]; then
    echo "sync; echo 3 >/proc/sys/vm/drop_caches"
    return
  fi
  local trees="/opt/pkg/$p /opt/pkgtar/$p.tar"
  [[ $scenario == fresh ]] || trees+=" /opt/bench/$p"
  # appctl reads the installed tree and the state directory.
  [[ $scenario != appctl ]] || trees="/opt/bench/$p /var/lib/installapp"
  echo "find $trees -type f -exec cat {} + >/dev/null; du -s $trees" \
    ">/dev/null; sync"
}

stamp=$(date +%Y%m%d-%H%M%S)
results=$work/results/$stamp.tsv
# One line of tab-separated fields.
row() {
  local IFS=$'\t'
  echo "$*"
}
cores=$(nproc)
row profile scenario cache tool round seconds user_s sys_s status verified \
  rss_kb cores >"$results"
timed="/usr/local/bin/bench-timed /bench-time"

# One measurement in a fresh case directory. Only the command itself is
# timed, inside the sandbox; the prelude and the set-up come before the clock
# starts. In the first round every tool's result but the floor's is checked
# against the package tree.
measure() {
  local p=$1 scenario=$2 cache=$3 tool=$4 round=$5
  local dir=$cases/$p-$scenario-$cache-$tool-$round
  mkdir "$dir"
  ln -s "$(layer_for "$p" "$scenario" "$tool")" "$dir/layer"
  local script
  script="$(prelude_for "$p" "$scenario" "$cache")
$(command_for "$timed" "$p" "$scenario" "$tool")"
  local post=""
  if ((round == 1)) && [[ $scenario != appctl && $tool != floor &&
    $tool != stat ]]; then
    post="diff -r --no-dereference /opt/pkg/$p/opt/bench /opt/bench \
      >/dev/null 2>&1 && : >/bench-ok"
  fi
  local status=0
  "$sandbox" --case "$dir" --timeout 3600 ${post:+--post "$post"} -- \
    /bin/sh -c "$script" || status=$?
  local seconds=NA user=NA sys=NA rss=NA rc=$status verified=-
  [[ ! -s $dir/upper/bench-time ]] ||
    read -r seconds user sys rss rc <"$dir/upper/bench-time"
  if [[ -n $post ]]; then
    verified=no
    [[ ! -f $dir/upper/bench-ok ]] || verified=yes
  fi
  row "$p" "$scenario" "$cache" "$tool" "$round" "$seconds" "$user" "$sys" \
    "$rc" "$verified" "$rss" "$cores" >>"$results"
  printf '  %-5s %-6s %-4s %-9s round %d: %9s s  cpu %s+%s s  status %s%s\n' \
    "$p" "$scenario" "$cache" "$tool" "$round" "$seconds" "$user" "$sys" \
    "$rc" "$([[ $verified == - ]] || echo "  verified $verified")"
  rm -rf --one-file-system "$dir"
}

echo "measuring: ${profiles[*]}, $rounds rounds, page cache ${caches[*]}" \
  "(cold: dropped before each command; warm: inputs read before it)"
for ((round = 1; round <= rounds; round++)); do
  for p in "${profiles[@]}"; do
    for scenario in "${scenarios[@]}"; do
      read -ra tools <<<"$(tools_for "$scenario")"
      for cache in "${caches[@]}"; do
        # The order of the tools turns each round, so that none always runs
        # right after the same other.
        n=${#tools[@]}
        for ((i = 0; i < n; i++)); do
          measure "$p" "$scenario" "$cache" "${tools[(i + round - 1) % n]}" \
            "$round"
        done
      done
    done
  done
done

# Syscall profiles: one more run of every tool per profile and scenario
# under strace, not timed. Each summary is kept, and its counts go to
# RESULTS-syscalls.tsv with the number of regular files in the package tree
# (version 2's in an update), which the report divides by.
trace_syscalls() {
  local p=$1 scenario=$2 tool=$3
  local dir=$cases/$p-$scenario-$tool-strace
  local summary=$work/results/$stamp-strace-$p-$scenario-$tool.txt
  local version=v1
  [[ $scenario != update ]] || version=v2
  mkdir "$dir"
  ln -s "$(layer_for "$p" "$scenario" "$tool")" "$dir/layer"
  if ! { "$sandbox" --case "$dir" --timeout 3600 -- /bin/sh -c "sync
$(command_for "strace -f -c -o /bench-strace" "$p" "$scenario" "$tool")" &&
    cp "$dir/upper/bench-strace" "$summary" &&
    "$python" bench/syscalls.py "$p" "$scenario" "$tool" \
      "${files[$p-$version]}" "$summary" >>"$syscalls"; }; then
    echo "strace run of $tool in $p $scenario failed" >&2
  fi
  rm -rf --one-file-system "$dir"
}
if ((trace)); then
  syscalls=$work/results/$stamp-syscalls.tsv
  printf 'profile\tscenario\ttool\tfiles\tsyscall\tcalls\n' >"$syscalls"
  for p in "${profiles[@]}"; do
    for scenario in "${scenarios[@]}"; do
      [[ $scenario != appctl ]] || continue
      for tool in installer inplace tar cp rsync-a rsync; do
        [[ $tool != inplace || $scenario == update ]] || continue
        trace_syscalls "$p" "$scenario" "$tool"
      done
    done
  done
  echo "syscall profiles: $work/results/$stamp-strace-*.txt"
fi

echo
echo "raw results: $results (run took $((SECONDS / 60)) min $((SECONDS % 60)) s)"
"$python" bench/report.py "$results"
