#!/bin/bash
# Builds the installer and appctl and runs the installer on the sample
# package (sample/demo) inside a throw-away sandbox root, over a system that
# holds an older version of the application with a running daemon; then, in
# the same root, shows what appctl tells of the installation, updates it and
# rolls the update back with "appctl rollback" (the first version back byte
# for byte), and removes it again with "appctl remove", which keeps the
# administrator's configuration and removes the library's link that the run
# made; then the maker seals version 3 with a key the machine trusts, the
# system's own installer installs it, and refuses it once a byte of it
# changed. Prints the installer's output and exit status,
# appctl's answers, and every path that the install and the removal left
# changed. Besides the packages it needs (scripts/deps.sh demo) and the build
# directory (build/, or $BUILD_DIR), nothing on this machine changes outside
# the case directory, which is removed at the end. Run as root; exits with
# the installer's exit status (125 from the sandbox: the installer never
# started).
set -euo pipefail
cd "$(dirname "$0")/.."
if ((EUID != 0)); then
  echo "demo: run as root (the sandbox needs mount and pid namespaces)" >&2
  exit 1
fi
umask 022
build=${BUILD_DIR:-build}
scripts/deps.sh demo
# The build's output is shown only when the build fails.
echo "demo: building the installer, appctl and the sandbox in $build/"
build_log=$(mktemp)
if ! { cmake -S . -B "$build" &&
  cmake --build "$build" -j"$(nproc)" \
    --target installapp appctl installapp-pack sandbox; } \
  >"$build_log" 2>&1; then
  echo "demo: the build failed; its output:" >&2
  cat "$build_log" >&2
  rm -f "$build_log"
  exit 1
fi
rm -f "$build_log"

# The case directory must not lie on the root file system (the overlay's
# upper layer cannot sit inside its lower one); /dev/shm is a tmpfs.
case_dir=$(mktemp -d /dev/shm/installapp-demo-XXXXXX)
trap 'rm -rf --one-file-system "$case_dir"' EXIT
layer=$case_dir/layer

# The package, with the freshly built installer at its top, and appctl.
mkdir -p "$layer/opt/pkg" "$layer/usr/local/sbin" "$layer/usr/local/bin"
cp -R sample/demo "$layer/opt/pkg/demo"
install -m 0755 "$build/installapp" "$layer/opt/pkg/demo/installapp"
install -m 0755 "$build/appctl/appctl" "$layer/usr/local/sbin/appctl"
# The administrator's own copy of the installer, and the maker's tool.
install -m 0755 "$build/installapp" "$layer/usr/local/sbin/installapp"
install -m 0755 "$build/pack/installapp-pack" \
  "$layer/usr/local/bin/installapp-pack"

# The system as the previous version left it, installed by hand: its edited
# configuration, a tool the new version drops and its daemon. Nothing of the
# installer's own is there yet (no install records), as on a machine where
# it has never run.
mkdir -p "$layer/usr/local/bin" "$layer/etc/demo"
printf '# demo application settings (edited on this machine)\nport = 9090\n' \
  >"$layer/etc/demo/demo.conf"
cp sample/demo/etc/demo/VERSION "$layer/etc/demo/VERSION"
printf '#!/bin/sh\necho "obsolete demo tool"\n' >"$layer/usr/local/bin/demo-old"
chmod 0755 "$layer/usr/local/bin/demo-old"
cp /bin/sleep "$layer/usr/local/bin/demod"

# Inside the sandbox, before the installer: no staging directory left by the
# host, and the application's daemon running (the kill list names it).
pre='rm -rf /tmp/databack; /usr/local/bin/demod 3600 >/dev/null 2>&1 &'

# Inside the sandbox: the installer, then appctl's answers about what it
# installed, an update and its rollback, then the removal; each block headed by a "==" line. The
# installer's standard error is shown after all of it; appctl's goes with
# its output.
steps='
echo "== output of /opt/pkg/demo/installapp"
/opt/pkg/demo/installapp
status=$?
echo "== exit status: $status"
echo "== /etc/demo/demo.conf after the install (the saved configuration, restored)"
cat /etc/demo/demo.conf
appctl() {
  echo "== appctl $*"
  /usr/local/sbin/appctl "$@" 2>&1
  s=$?
  [ "$s" -eq 0 ] || echo "(exit status $s)"
}
appctl list
appctl verify demo /opt/pkg/demo
appctl files demo
echo "== an update: version 2 of the tool and its VERSION, installed over it"
sums() {
  while IFS= read -r p; do [ -f "$p" ] && md5sum "$p"; done \
    </usr/local/uninstall/demo
}
sums >/tmp/first.sums
echo 2.0 >/opt/pkg/demo/etc/demo/VERSION
printf "#!/bin/sh\necho demo-tool 2.0\n" >/opt/pkg/demo/usr/local/bin/demo-tool
/opt/pkg/demo/installapp >/dev/null 2>&1
echo "installapp exit status: $?"
appctl list
appctl rollback demo
echo "== the first version back, byte for byte"
md5sum -c /tmp/first.sums
echo "== the administrator edits the configuration again"
echo "log = /var/log/demo.log" >>/etc/demo/demo.conf
appctl verify demo
appctl remove demo
echo "== a sealed package: version 3, sealed with a key this machine trusts"
echo 3.0 >/opt/pkg/demo/etc/demo/VERSION
installapp-pack keygen /root/maker >/dev/null
mkdir -p /etc/installapp/trusted-keys
cp /root/maker.pub /etc/installapp/trusted-keys/maker.pub
installapp-pack seal /opt/pkg/demo --key /root/maker.key --version 3.0
/usr/local/sbin/installapp /opt/pkg/demo >/dev/null 2>&1
echo "installapp /opt/pkg/demo exit status: $?"
appctl list
echo "== one byte of it changed after the seal: refused, nothing changes"
printf x >>/opt/pkg/demo/usr/local/bin/demo-tool
/usr/local/sbin/installapp /opt/pkg/demo 2>&1 | cut -d" " -f3-
exit "$status"
'

echo "demo: running /opt/pkg/demo/installapp in a sandbox root over the" \
  "older version, demod running, then appctl"
set +e
"$build/tests/sandbox" --case "$case_dir" --pre "$pre" \
  --changes "$case_dir/changes" -- /bin/sh -c "$steps" \
  >"$case_dir/out" 2>"$case_dir/err"
status=$?
set -e

cat "$case_dir/out"
if [[ -s $case_dir/err ]]; then
  echo "== standard error"
  cat "$case_dir/err"
fi
if [[ -f $case_dir/changes ]]; then
  echo "== paths that the install and the removal left changed (A added," \
    "M modified, D deleted)"
  cat "$case_dir/changes"
fi
exit "$status"
