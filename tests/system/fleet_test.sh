#!/bin/bash
# A fleet of hosts managed over SSH with the Ansible module, run by
# fleet_test.cpp inside a sandbox root (whose private mount and pid
# namespaces end every mount and process made here when it ends):
#
#   fleet_test.sh ANSIBLE_DIR PLAYBOOK PACKAGE_DIR HOSTS
#
# Each host is an overlay of this root at /fleet/hN/root, on a tmpfs of its
# own, with its own pid and mount namespace, in a network namespace of its
# own joined to the controller's by a veth pair, running its own sshd in a
# chroot. The controller, in a network namespace too, plays PLAYBOOK with
# ansible-playbook against them: install on all; a re-run that changes
# nothing and stops nothing; a rolling update that one host's hook fails,
# which stops the rollout there; a rollback of that host; check mode with
# --diff after a hand edit; removal, twice; a purge of the configuration
# the removal left, twice. After each step it looks into the hosts' roots.
# Last, on the first host only, it measures what an update sends, for that
# package and for one of 2,000 files, against a ping task and against rsync
# as Ansible's synchronize runs it.
#
# Prints "ok: ..." for each check, "FAIL: ..." for each failure and
# "measured: ..." for the bytes sent; exits 0 when every check passed,
# 1 when one failed, 77 (with a "SKIP: REASON" line) when the fleet cannot
# be made here.
set -uo pipefail

ansible_dir=$1
playbook=$2
package=$3
count=$4
app=$(basename "$package")
F=/fleet
ctl=fleet-ctl
pids=()
namespaces=()
failures=0

skip() {
  echo "SKIP: $*"
  exit 77
}

pass() { echo "ok: $*"; }
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# check DESCRIPTION COMMAND...: one check.
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

cleanup() {
  local pid ns
  # unshare passes SIGTERM over; SIGKILL ends it, and with it (--kill-child)
  # the host's first process, and so the host's whole pid namespace.
  for pid in "${pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null
  done
  for ns in "${namespaces[@]}"; do
    ip netns del "$ns" 2>/dev/null
  done
  for ((i = 1; i <= count; i++)); do
    umount -R "$F/h$i/root" 2>/dev/null
  done
  umount "$F" 2>/dev/null
}
trap cleanup EXIT

root_of() { echo "$F/h$1/root"; }
in_ctl() { nsenter --net="/run/netns/$ctl" "$@"; }

[[ -x /usr/sbin/sshd ]] || skip "no /usr/sbin/sshd (openssh-server)"
for tool in ip nsenter unshare ssh ssh-keygen ansible-playbook; do
  command -v "$tool" >/dev/null || skip "no $tool"
done

mkdir -p "$F" /dev/shm || exit 1
# Ansible's workers need a /dev/shm; the hosts' changes live on /fleet.
mount -t tmpfs -o size=64m tmpfs /dev/shm || exit 1
mount -t tmpfs -o size=256m,mode=0755 tmpfs "$F" || exit 1

err=$(ip netns add "$ctl" 2>&1) || skip "cannot make a network namespace: $err"
namespaces+=("$ctl")
ip -n "$ctl" link set lo up || exit 1

ssh-keygen -q -t ed25519 -N '' -C fleet -f "$F/key" || exit 1

# make_host N: the root, the network and the sshd of host hN.
make_host() {
  local n=$1 ns=fleet-h$1 root
  root=$(root_of "$n")
  mkdir -p "$F/h$n/upper" "$F/h$n/work" "$root"
  mount -t overlay overlay \
    -o "lowerdir=/,upperdir=$F/h$n/upper,workdir=$F/h$n/work" "$root" ||
    skip "cannot mount an overlay of / for host h$n"
  mount --rbind /dev "$root/dev" || return 1
  err=$(ip netns add "$ns" 2>&1) || skip "cannot make a network namespace: $err"
  namespaces+=("$ns")
  ip -n "$ns" link set lo up &&
    ip -n "$ctl" link add "c$n" type veth peer name eth0 netns "$ns" &&
    ip -n "$ctl" addr add "10.213.$n.1/24" dev "c$n" &&
    ip -n "$ctl" link set "c$n" up &&
    ip -n "$ns" addr add "10.213.$n.2/24" dev eth0 &&
    ip -n "$ns" link set eth0 up || skip "cannot make a veth pair"
  mkdir -p "$root/run/sshd" "$root/etc/ssh" || return 1
  ssh-keygen -q -t ed25519 -N '' -f "$root/etc/ssh/fleet_host_key" || return 1
  cp "$F/key.pub" "$root/etc/ssh/fleet_authorized_keys" || return 1
  cat >"$root/etc/ssh/fleet_sshd_config" <<EOF
ListenAddress 10.213.$n.2
HostKey /etc/ssh/fleet_host_key
PermitRootLogin prohibit-password
PubkeyAuthentication yes
AuthorizedKeysFile /etc/ssh/fleet_authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PidFile none
MaxStartups 64
Subsystem sftp /usr/lib/openssh/sftp-server
EOF
  # Its own pid namespace: the kill list's pidof sees this host's
  # processes only, and they all end with its sshd.
  nsenter --net="/run/netns/$ns" \
    unshare --mount --pid --fork --kill-child \
    /bin/sh -c 'mount -t proc proc "$1/proc" &&
                exec chroot "$1" /usr/sbin/sshd -D -e \
                  -f /etc/ssh/fleet_sshd_config' sh "$root" \
    >"$F/h$n/sshd.log" 2>&1 &
  pids+=($!)
}

inventory=$F/inventory
echo "[fleet]" >"$inventory"
for ((i = 1; i <= count; i++)); do
  make_host "$i" || skip "cannot set up host h$i"
  echo "h$i ansible_host=10.213.$i.2" >>"$inventory"
done

export ANSIBLE_LIBRARY=$ansible_dir/library
export ANSIBLE_ACTION_PLUGINS=$ansible_dir/action_plugins
export ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_FORKS=$count
export ANSIBLE_HOST_KEY_CHECKING=False ANSIBLE_TIMEOUT=20
export ANSIBLE_REMOTE_USER=root ANSIBLE_PRIVATE_KEY_FILE=$F/key
export ANSIBLE_PYTHON_INTERPRETER=/usr/bin/python3
export ANSIBLE_SSH_CONTROL_PATH_DIR=$F/cp ANSIBLE_LOCAL_TEMP=$F/tmp
export ANSIBLE_SSH_ARGS="-o UserKnownHostsFile=/dev/null -o ControlMaster=auto -o ControlPersist=120s"

ssh_host() {
  in_ctl ssh -o BatchMode=yes -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null -o ConnectTimeout=2 -i "$F/key" \
    "root@10.213.$1.2" "${@:2}"
}

# Every sshd answers within 10 seconds.
for ((i = 1; i <= count; i++)); do
  up=0
  for ((try = 0; try < 50; try++)); do
    if ssh_host "$i" true 2>/dev/null; then
      up=1
      break
    fi
    sleep 0.2
  done
  ((up)) || skip "sshd of host h$i does not answer: $(tail -3 "$F/h$i/sshd.log")"
done
pass "$count hosts answer over SSH"

# play NAME ARGS...: one ansible-playbook run, its output in $F/NAME.out,
# its exit status in $F/NAME.rc.
play() {
  local name=$1
  shift
  timeout 180 nsenter --net="/run/netns/$ctl" \
    ansible-playbook -i "$inventory" "$playbook" "$@" >"$F/$name.out" 2>&1
  echo $? >"$F/$name.rc"
}
played_rc() { cat "$F/$1.rc"; }
# recap NAME HOST: "ok changed failed" of HOST in the run's recap.
recap() {
  sed -n "s/^$2 *: ok=\([0-9]*\) *changed=\([0-9]*\) *unreachable=[0-9]* *failed=\([0-9]*\).*/\1 \2 \3/p" \
    "$F/$1.out"
}
changed_of() { recap "$1" "$2" | cut -d' ' -f2; }
failed_of() { recap "$1" "$2" | cut -d' ' -f3; }

# daemon_pid N: the pid (as seen here) of the fleetd that runs in host N.
daemon_pid() {
  local p want
  # The host's root by its device and inode: the name a process's root has
  # depends on where the one who asks stands (inside a chroot, say).
  want=$(stat -L -c %d:%i "$(root_of "$1")")
  for p in /proc/[0-9]*; do
    # A killed one that is not reaped yet (a zombie) runs no more.
    if [[ $(cat "$p/comm" 2>/dev/null) == fleetd &&
      $(stat -L -c %d:%i "$p/root" 2>/dev/null) == "$want" &&
      $(sed -n 's/^State:\t\(.\).*/\1/p' "$p/status" 2>/dev/null) != Z ]]; then
      echo "${p#/proc/}"
      return
    fi
  done
}
# started_pid N: daemon_pid N once the hook's fleetd has got its name (the
# hook's background shell may still be on its way to exec), within 5 s.
started_pid() {
  local pid try
  for ((try = 0; try < 50; try++)); do
    pid=$(daemon_pid "$1")
    if [[ -n $pid ]]; then
      echo "$pid"
      return
    fi
    sleep 0.1
  done
}
# tx_to N: the bytes the controller has sent host N so far; rx_from N: the
# bytes it got from it.
tx_to() {
  in_ctl cat /proc/net/dev | awk -v dev="c$1:" '$1 == dev { print $10 }'
}
rx_from() {
  in_ctl cat /proc/net/dev | awk -v dev="c$1:" '$1 == dev { print $2 }'
}
# traffic VAR COMMAND...: sets VAR to the bytes sent h1 during COMMAND, and
# VAR_rx to those got from it.
traffic() {
  local tx rx
  tx=$(tx_to 1) rx=$(rx_from 1)
  "${@:2}"
  printf -v "$1" %d $(($(tx_to 1) - tx))
  printf -v "$1_rx" %d $(($(rx_from 1) - rx))
}
host_file() { cat "$(root_of "$1")$2" 2>/dev/null; }
is_file() { [[ -f $(root_of "$1")$2 ]]; }
no_file() { [[ ! -e $(root_of "$1")$2 ]]; }

# The controller's two versions of the package: v2 changes three files.
mkdir -p "$F/v1" "$F/v2"
cp -a "$package" "$F/v1/$app" || exit 1
data=$F/v1/$app/opt/$app/data
mkdir -p "$data" "$F/v1/$app/etc/$app" "$F/v1/$app/usr/local/bin"
for ((k = 1; k <= 46; k++)); do
  printf 'data %02d v1\n' "$k" >"$data/$(printf %02d "$k").txt"
done
cp /usr/bin/sleep "$F/v1/$app/usr/local/bin/fleetd"
echo "port 80" >"$F/v1/$app/etc/$app/$app.conf"
echo fleetd >"$F/v1/$app/kill_list"
echo "/etc/$app/$app.conf" >"$F/v1/$app/back_list"
cat >"$F/v1/$app/install.sh" <<'EOF'
#!/bin/sh
if [ -e /etc/fleet-fail-hook ]; then
  echo "fleetapp: the database does not answer" >&2
  exit 1
fi
echo started >>/var/log/fleetapp-starts
setsid /usr/local/bin/fleetd 100000 </dev/null >/dev/null 2>&1 &
EOF
chmod 0755 "$F/v1/$app/install.sh"
cp -a "$F/v1/$app" "$F/v2/$app"
for k in 03 17 31; do
  echo "data $k v2" >"$F/v2/$app/opt/$app/data/$k.txt"
  # Newer by a minute, as rsync's quick check takes a changed file.
  touch -d @$(($(date +%s) + 60)) "$F/v2/$app/opt/$app/data/$k.txt"
done
files=$(find "$F/v1/$app" -type f | wc -l)
tar -C "$F/v1" -czf "$F/$app-1.tar.gz" "$app" &&
  tar -C "$F/v2" -czf "$F/$app-2.tar.gz" "$app" || exit 1

hosts=()
for ((i = 1; i <= count; i++)); do hosts+=("$i"); done

# 1. Install on every host.
play install --tags present -e "archive=$F/$app-1.tar.gz"
check "install: the play succeeds" [ "$(played_rc install)" = 0 ]
declare -A first_pid
for i in "${hosts[@]}"; do
  check "install: h$i changed" [ "$(changed_of install "h$i")" = 1 ]
  check "install: h$i holds data v1" \
    [ "$(host_file "$i" "/opt/$app/data/03.txt")" = "data 03 v1" ]
  check "install: h$i has its record" is_file "$i" "/usr/local/uninstall/$app"
  first_pid[$i]=$(started_pid "$i")
  check "install: h$i runs fleetd" [ -n "${first_pid[$i]}" ]
done

# 2. The same again, after an administrator edited h1's configuration.
echo "port 8080" >"$(root_of 1)/etc/$app/$app.conf"
tx_before=$(tx_to 1)
play rerun --tags present -e "archive=$F/$app-1.tar.gz"
echo "measured: a re-run that changes nothing: all SSH traffic to h1:" \
  "$(($(tx_to 1) - tx_before)) bytes"
check "re-run: the play succeeds" [ "$(played_rc rerun)" = 0 ]
for i in "${hosts[@]}"; do
  check "re-run: h$i not changed" [ "$(changed_of rerun "h$i")" = 0 ]
  check "re-run: h$i sent nothing" \
    grep -q "transfer h$i 0 files 0 bytes" "$F/rerun.out"
  check "re-run: h$i's fleetd still runs, not restarted" \
    [ "$(daemon_pid "$i")" = "${first_pid[$i]}" ]
  check "re-run: h$i's hook ran once in all" \
    [ "$(host_file "$i" /var/log/fleetapp-starts)" = started ]
done
check "re-run: h1 keeps its edited configuration" \
  [ "$(host_file 1 "/etc/$app/$app.conf")" = "port 8080" ]

# 3. A rolling update that h2's hook fails: h1 is updated, h2 fails, and
# h3 and after keep v1.
touch "$(root_of 2)/etc/fleet-fail-hook"
traffic update play rolling --tags rolling -e "archive=$F/$app-2.tar.gz"
check "rolling update: the play fails" [ "$(played_rc rolling)" != 0 ]
check "rolling update: h1 changed" [ "$(changed_of rolling h1)" = 1 ]
check "rolling update: h1 holds data v2" \
  [ "$(host_file 1 "/opt/$app/data/03.txt")" = "data 03 v2" ]
new_pid=$(started_pid 1)
check "rolling update: h1 restarted fleetd" \
  [ -n "$new_pid" -a "$new_pid" != "${first_pid[1]}" ]
check "rolling update: h1 keeps its edited configuration" \
  [ "$(host_file 1 "/etc/$app/$app.conf")" = "port 8080" ]
check "rolling update: h2 failed" [ "$(failed_of rolling h2)" = 1 ]
check "rolling update: h2's failure names the hook's standard error" \
  grep -q 'fleetapp: the database does not answer' "$F/rolling.out"
check "rolling update: h2 holds data v2" \
  [ "$(host_file 2 "/opt/$app/data/03.txt")" = "data 03 v2" ]
for i in "${hosts[@]:2}"; do
  check "rolling update: h$i not reached" \
    bash -c '! grep -q "\[$0\]" "$1"' "h$i" "$F/rolling.out"
  check "rolling update: h$i keeps data v1" \
    [ "$(host_file "$i" "/opt/$app/data/03.txt")" = "data 03 v1" ]
  check "rolling update: h$i keeps its fleetd" \
    [ "$(daemon_pid "$i")" = "${first_pid[$i]}" ]
done
sent=$(sed -n 's/.*transfer h1 \([0-9]*\) files \([0-9]*\) bytes.*/\1 \2/p' \
  "$F/rolling.out")
check "rolling update: h1 was sent the 3 changed files" [ "${sent% *}" = 3 ]
echo "measured: update of 3 of $files files: the module sent h1 ${sent#* } bytes" \
  "(a tar of the changed files); all SSH traffic to h1 during the play:" \
  "$update bytes; the whole archive:" \
  "$(stat -c %s "$F/$app-2.tar.gz") bytes"

# 4. h2 goes back to v1.
rm "$(root_of 2)/etc/fleet-fail-hook"
play rollback --tags rollback --limit h2
check "rollback: the play succeeds" [ "$(played_rc rollback)" = 0 ]
check "rollback: h2 changed" [ "$(changed_of rollback h2)" = 1 ]
check "rollback: h2 holds data v1" \
  [ "$(host_file 2 "/opt/$app/data/03.txt")" = "data 03 v1" ]

# 5. Check mode with --diff after a hand edit on h1, against the first
# version, whose files h1's copy of the package lacks: shown, not changed.
echo "edited by hand" >"$(root_of 1)/opt/$app/data/05.txt"
play check --tags present --check --diff --limit h1 \
  -e "archive=$F/$app-1.tar.gz"
check "check: the play succeeds" [ "$(played_rc check)" = 0 ]
check "check: h1 would change" [ "$(changed_of check h1)" = 1 ]
check "check: the diff shows the hand edit" \
  grep -q -- '^-edited by hand' "$F/check.out"
check "check: the diff shows the package's line" \
  grep -q -- '^+data 05 v1' "$F/check.out"
check "check: the diff shows a file the copy had to be sent" \
  grep -q -- '^+data 03 v1' "$F/check.out"
check "check: h1 keeps the hand edit" \
  [ "$(host_file 1 "/opt/$app/data/05.txt")" = "edited by hand" ]
check "check: h1 keeps data v2, and its copy of the package too" \
  [ "$(host_file 1 "/opt/$app/data/03.txt")" = "data 03 v2" -a \
    "$(host_file 1 "/opt/pkg/$app/opt/$app/data/03.txt")" = "data 03 v2" ]

# listed_as N STATE: whether appctl list on host N tells $app in STATE.
listed_as() {
  chroot "$(root_of "$1")" appctl list | grep -q "^$app"$'\t.*\t'"$2"$'\t'
}
not_listed() { ! chroot "$(root_of "$1")" appctl list | grep -q "^$app"$'\t'; }
# twice NAME TAG: plays TAG as NAME and then as NAME_again, which changes
# each host the first time and none the second.
twice() {
  play "$1" --tags "$2"
  play "$1_again" --tags "$2"
  check "$1: the plays succeed" \
    [ "$(played_rc "$1")$(played_rc "$1_again")" = 00 ]
  for i in "${hosts[@]}"; do
    check "$1: h$i changed" [ "$(changed_of "$1" "h$i")" = 1 ]
    check "$1 again: h$i not changed" \
      [ "$(changed_of "$1_again" "h$i")" = 0 ]
  done
}

# 6. Removal by name, twice.
twice absent absent
for i in "${hosts[@]}"; do
  check "absent: h$i has no record" no_file "$i" "/usr/local/uninstall/$app"
  check "absent: h$i has no data" no_file "$i" "/opt/$app/data/01.txt"
  check "absent: h$i keeps the configuration" \
    is_file "$i" "/etc/$app/$app.conf"
  check "absent: h$i's appctl list tells the state config" \
    listed_as "$i" config
done

# 7. What the removals left, taken by a purge, twice.
twice purge purge
for i in "${hosts[@]}"; do
  check "purge: h$i has no configuration" no_file "$i" "/etc/$app/$app.conf"
  check "purge: h$i has no manifest" \
    no_file "$i" "/var/lib/installapp/manifest-$app"
  check "purge: h$i's appctl list no longer tells $app" not_listed "$i"
done

# 8. What an update sends h1, against Ansible's own cost of a module task
# and against rsync as Ansible's synchronize runs it (from the controller's
# unpacked tree to a copy on the host), for the update of step 3 and for a
# package of 2,000 files of which 200 change. Printed, never asserted.

# rsync_to COPY TREE [SSH-OPTION...]: synchronize's rsync of TREE to
# /srv/sync/COPY on h1.
rsync_to() {
  local copy=$1 tree=$2
  shift 2
  in_ctl rsync --delay-updates -F --compress --archive --delete \
    --out-format='<<CHANGED>>%i %n%L' \
    --rsh="ssh -i $F/key -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null $*" \
    "$tree/" "root@10.213.1.2:/srv/sync/$copy/" >"$F/rsync.out" 2>&1 ||
    fail "rsync of $tree to h1: $(tail -3 "$F/rsync.out")"
}
# As synchronize runs it: a connection of its own (-S none); and over one
# kept open, as Ansible's own tasks run.
kept="-o ControlMaster=auto -o ControlPath=$F/rsync-%C -o ControlPersist=60s"
# same_trees A B C: whether B and C hold what A holds.
same_trees() { diff -r -q "$1" "$2" >/dev/null && diff -r -q "$1" "$3" >/dev/null; }
# compare COPY WHAT MODULE V1 V2: prints the figures of an update, the
# module's task having sent h1 $MODULE bytes and got $MODULE_rx.
compare() {
  local copy=$1 what=$2 sent=$3 got=$3_rx v1=$4 v2=$5
  local module=${!sent} module_rx=${!got}
  ssh_host 1 mkdir -p /srv/sync
  rsync_to "fresh-$copy" "$v1" -S none
  rsync_to "kept-$copy" "$v1" "$kept"
  traffic fresh rsync_to "fresh-$copy" "$v2" -S none
  traffic mux rsync_to "kept-$copy" "$v2" "$kept"
  check "measure: rsync brought h1's copies of $copy up to date" \
    same_trees "$v2" "$(root_of 1)/srv/sync/fresh-$copy" \
    "$(root_of 1)/srv/sync/kept-$copy"
  awk -v what="$what" -v m="$module" -v mr="$module_rx" -v b="$baseline" \
    -v n="$noop" -v f="$fresh" -v fr="$fresh_rx" -v k="$mux" -v kr="$mux_rx" \
    'BEGIN {
      printf "measured: %s: sent h1 by the module task %d bytes, %d beyond" \
        " a ping task, %d beyond a task of the module that does nothing;" \
        " by rsync %d (a connection of its own, as synchronize), %d (a kept" \
        " connection). Module beyond ping / rsync: %.2f (own), %.2f (kept)." \
        " Got from h1: module %d, rsync %d (own), %d (kept)\n", what, m,
        m - b, m - n, f, k, (m - b) / f, (m - b) / k, mr, fr, kr }'
}
traffic baseline play ping --tags ping --limit h1
traffic noop play noop --tags absent --limit h1
check "measure: the ping and the do-nothing plays succeed" \
  [ "$(played_rc ping)$(played_rc noop)" = 00 ]
echo "measured: sent h1 by a task of the ping module: $baseline bytes;" \
  "by a task of the module that does nothing (absent, not installed):" \
  "$noop bytes"
compare "$app" "3 of $files files changed" update "$F/v1/$app" "$F/v2/$app"

# A package of 2,000 files of 1 to 8 KiB of random bytes; the second
# version writes 200 of them anew, as a rebuild does.
bulk=bulkapp
for v in 1 2; do
  mkdir -p "$F/b$v" && cp -a "$package" "$F/b$v/$bulk" || exit 1
done
python3 - "$F/b1/$bulk/opt/$bulk" "$F/b2/$bulk/opt/$bulk" <<'PY' || exit 1
import os, random, sys
rng = random.Random(7)
for top in sys.argv[1:]:
    for d in range(20):
        os.makedirs(os.path.join(top, 'd%02d' % d))
for k in range(2000):
    data = rng.randbytes(rng.randint(1024, 8192))
    new = rng.randbytes(len(data)) if k % 10 == 3 else data
    paths = [os.path.join(top, 'd%02d' % (k % 20), '%04d' % k)
             for top in sys.argv[1:]]
    for path, content in zip(paths, (data, new)):
        with open(path, 'wb') as f:
            f.write(content)
    # Unchanged files keep their time, changed ones are a minute newer, as
    # rsync's quick check takes them.
    st = os.stat(paths[0])
    later = 0 if new is data else 60 * 10**9
    os.utime(paths[1], ns=(st.st_atime_ns, st.st_mtime_ns + later))
PY
tar -C "$F/b1" -czf "$F/$bulk-1.tar.gz" "$bulk" &&
  tar -C "$F/b2" -czf "$F/$bulk-2.tar.gz" "$bulk" || exit 1
play bulk_install --tags present --limit h1 -e "archive=$F/$bulk-1.tar.gz"
check "measure: h1 installs the 2,000-file package" \
  [ "$(played_rc bulk_install)" = 0 ]
traffic bulk_update play bulk_update --tags present --limit h1 \
  -e "archive=$F/$bulk-2.tar.gz"
check "measure: h1 updates the 2,000-file package" \
  [ "$(played_rc bulk_update)" = 0 ]
check "measure: h1 was sent the 200 changed files" \
  grep -q "transfer h1 200 files" "$F/bulk_update.out"
check "measure: h1 holds the second version" \
  cmp -s "$F/b2/$bulk/opt/$bulk/d03/0003" "$(root_of 1)/opt/$bulk/d03/0003"
compare "$bulk" "200 of 2,000 files changed" bulk_update "$F/b1/$bulk" \
  "$F/b2/$bulk"

if ((failures)); then
  for name in install rerun rolling rollback check absent absent_again \
    purge purge_again ping noop bulk_install bulk_update; do
    echo "=== ansible-playbook: $name (status $(played_rc "$name" 2>/dev/null))"
    tail -40 "$F/$name.out" 2>/dev/null
  done
  exit 1
fi
