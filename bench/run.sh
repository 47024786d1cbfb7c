#!/bin/bash
# Times the installer against tar, cp and rsync on generated packages, each
# command run inside the same kind of sandbox root on a scratch ext4 file
# system, interleaved round by round; prints the medians, the installer's
# ratios to its peers and its peak memory. Run as root.
#
#   bench/run.sh [--rounds N] [--warm] [--strace] [PROFILE...]
#
# --strace: after the rounds, one more (untimed) run of the installer per
# profile and scenario under "strace -c -f", whose syscall summaries are kept
# beside the raw results.
# Profiles: app (about 2,000 files, 150 MB), many (30,000 small files),
# huge (100,000 small files; opt-in). Default: app many, 5 rounds.
# Environment: BENCH_WORK (default /var/tmp/installapp-bench) holds the
# generated trees between runs, the scratch image while running and the raw
# results.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

rounds=5
drop_caches=1
trace=0
profiles=()
while (($#)); do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --warm) drop_caches=0; shift ;;
    --strace) trace=1; shift ;;
    app | many | huge) profiles+=("$1"); shift ;;
    *) echo "usage: bench/run.sh [--rounds N] [--warm] [--strace]" \
         "[app|many|huge]..." >&2
       exit 2 ;;
  esac
done
((${#profiles[@]})) || profiles=(app many)
if ((EUID != 0)); then
  echo "run.sh: run as root (loop device, mounts, sandbox namespaces)" >&2
  exit 1
fi
umask 022

# --- tools and build -------------------------------------------------------
missing=()
packages=(rsync time e2fsprogs python3 tar coreutils diffutils util-linux)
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
if ! { cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release &&
  cmake --build "$build" -j2 --target installapp sandbox; } \
  >"$build/bench-build.log" 2>&1; then
  cat "$build/bench-build.log" >&2
  exit 1
fi
installer=$build/installapp
sandbox=$build/tests/sandbox
python=/usr/bin/python3

# --- generated trees, cached by profile and generator ----------------------
work=${BENCH_WORK:-/var/tmp/installapp-bench}
mkdir -p "$work/trees" "$work/results"
gen_sum=$(sha256sum bench/genpkg.py | cut -c1-16)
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
[[ " ${profiles[*]} " != *" huge "* ]] || size_gb=10
rm -f "$image"
truncate -s "${size_gb}G" "$image"
# Inode tables and journal are written now, not by a background thread
# while the commands are being timed.
mkfs.ext4 -q -F -i 8192 -E lazy_itable_init=0,lazy_journal_init=0 "$image"
loopdev=$(losetup --find --show --direct-io=on "$image")
mnt=$(mktemp -d /var/tmp/installapp-bench-mnt-XXXXXX)
mount "$loopdev" "$mnt"
echo "scratch file system: ext4 on $loopdev (${size_gb} GB sparse image)"

# Layers, read-only under every case of their kind:
#   P-fresh:  the package at /opt/pkg/P, its tar at /opt/pkgtar/P.tar
#   P-rerun:  the same package, its tree already installed at /opt/bench/P
#   P-update: version 2 at /opt/pkg/P over version 1 installed
# Within one layer no two paths share an inode, so every tool reads each
# side from the disk; across layers the trees are hard links.
make_layers() {
  local p=$1
  local store=$mnt/store/$p l=$mnt/layers/$p
  mkdir -p "$mnt/store"
  cp -a "$work/trees/$p" "$store"
  for kind in fresh rerun update; do
    mkdir -p "$l-$kind/opt/pkg" "$l-$kind/usr/local/uninstall" \
      "$l-$kind/usr/local/version"
  done
  cp -al "$store/v1" "$l-fresh/opt/pkg/$p"
  install -m 0755 "$installer" "$l-fresh/opt/pkg/$p/installapp"
  mkdir -p "$l-fresh/opt/pkgtar"
  ln "$store/pkg.tar" "$l-fresh/opt/pkgtar/$p.tar"
  cp -al "$l-fresh/opt/pkg/$p" "$l-rerun/opt/pkg/$p"
  cp -a "$store/v1/opt/bench" "$l-rerun/opt/bench"
  cp -al "$store/v2" "$l-update/opt/pkg/$p"
  cp -al "$l-fresh/opt/pkg/$p/installapp" "$l-update/opt/pkg/$p/installapp"
  cp -al "$l-rerun/opt/bench" "$l-update/opt/bench"
}
for p in "${profiles[@]}"; do
  echo "laying out profile $p"
  make_layers "$p"
done
sync

# --- measurements ----------------------------------------------------------
tools_for() {
  case $1 in
    fresh) echo installer tar cp rsync ;;
    *) echo installer rsync ;;
  esac
}

# The command a tool runs, as shell text. The peers' writes are made durable
# with "sync -f", which flushes the file system holding /opt (the scratch
# ext4 under the overlay) and not the host's disk, which other work may be
# writing to; the installer makes its own writes durable.
command_for() {
  local p=$1 scenario=$2 tool=$3
  case $tool in
    installer)
      echo "/usr/bin/time -f %M -o /bench-rss /opt/pkg/$p/installapp" \
        ">/dev/null 2>/bench-err" ;;
    tar) echo "tar -xf /opt/pkgtar/$p.tar -C / && sync -f /opt" ;;
    cp) echo "cp -a /opt/pkg/$p/opt/. /opt/ && sync -f /opt" ;;
    rsync)
      if [[ $scenario == rerun ]]; then
        echo "rsync -a --checksum /opt/pkg/$p/opt/ /opt/"
      else
        echo "rsync -a --checksum /opt/pkg/$p/opt/ /opt/ && sync -f /opt"
      fi ;;
  esac
}

stamp=$(date +%Y%m%d-%H%M%S)
results=$work/results/$stamp.tsv
printf 'profile\tscenario\ttool\tround\tseconds\tstatus\tverified\trss_kb\n' \
  >"$results"
cases=$mnt/cases
mkdir -p "$cases"

# One measurement in a fresh case directory. Only the command itself is
# timed, inside the sandbox; cache dropping and set-up come before the clock
# starts. In the first round every tool's result is checked against the
# package tree.
measure() {
  local p=$1 scenario=$2 tool=$3 round=$4
  local dir=$cases/$p-$scenario-$tool-$round
  mkdir "$dir"
  ln -s "$mnt/layers/$p-$scenario" "$dir/layer"
  local prelude=""
  ((drop_caches)) && prelude="sync; echo 3 >/proc/sys/vm/drop_caches; "
  local script="${prelude}s=\$(date +%s%N); $(command_for "$p" "$scenario" "$tool")
rc=\$?; e=\$(date +%s%N); echo \"\$s \$e \$rc\" >/bench-ns"
  local post=""
  if ((round == 1)); then
    post="diff -r --no-dereference /opt/pkg/$p/opt/bench /opt/bench \
      >/dev/null 2>&1 && : >/bench-ok"
  fi
  local status=0
  "$sandbox" --case "$dir" --timeout 3600 ${post:+--post "$post"} -- \
    /bin/sh -c "$script" || status=$?
  local seconds=NA rc=$status verified=- rss=NA s e
  if [[ -f $dir/upper/bench-ns ]]; then
    read -r s e rc <"$dir/upper/bench-ns"
    seconds=$(awk -v s="$s" -v e="$e" 'BEGIN { printf "%.4f", (e - s) / 1e9 }')
  fi
  ((round != 1)) || { [[ -f $dir/upper/bench-ok ]] && verified=yes || verified=no; }
  [[ ! -s $dir/upper/bench-rss ]] || rss=$(tail -n1 "$dir/upper/bench-rss")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$p" "$scenario" "$tool" \
    "$round" "$seconds" "$rc" "$verified" "$rss" >>"$results"
  printf '  %-5s %-6s %-9s round %d: %8s s  status %s%s\n' "$p" "$scenario" \
    "$tool" "$round" "$seconds" "$rc" \
    "$([[ $verified == - ]] || echo "  verified $verified")"
  rm -rf --one-file-system "$dir"
}

echo "measuring: ${profiles[*]}, $rounds rounds," \
  "$( ((drop_caches)) && echo "caches dropped before each command" ||
      echo "warm caches")"
for ((round = 1; round <= rounds; round++)); do
  for p in "${profiles[@]}"; do
    for scenario in fresh rerun update; do
      read -ra tools <<<"$(tools_for "$scenario")"
      # The order of the tools turns each round, so that none always runs
      # right after the same other.
      n=${#tools[@]}
      for ((i = 0; i < n; i++)); do
        measure "$p" "$scenario" "${tools[(i + round - 1) % n]}" "$round"
      done
    done
  done
done

# Syscall profiles: one extra run of the installer per case, not timed.
if ((trace)); then
  for p in "${profiles[@]}"; do
    for scenario in fresh rerun update; do
      dir=$cases/$p-$scenario-strace
      mkdir "$dir"
      ln -s "$mnt/layers/$p-$scenario" "$dir/layer"
      "$sandbox" --case "$dir" --timeout 3600 -- /bin/sh -c \
        "strace -f -c -o /bench-strace /opt/pkg/$p/installapp >/dev/null" ||
        echo "strace run of $p $scenario failed" >&2
      cp "$dir/upper/bench-strace" \
        "$work/results/$stamp-strace-$p-$scenario.txt" || true
      rm -rf --one-file-system "$dir"
    done
  done
  echo "syscall profiles: $work/results/$stamp-strace-*.txt"
fi

echo
echo "raw results: $results"
"$python" bench/report.py "$results"
