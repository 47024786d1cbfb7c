#!/bin/bash
# Installs the Debian 12 packages that one use of the project needs (root):
#   scripts/deps.sh demo   build the installer and the sandbox, run the demo
#   scripts/deps.sh test   the above, and what the tests, the doc checks and
#                          the Debian package's checks need
#   scripts/deps.sh fuzz   clang and libFuzzer for the fuzz targets
# Prints one line when it has anything to install and nothing otherwise;
# apt's own output is shown only when it fails.
set -euo pipefail
# The installer's MD5 comes from Nettle, linked in statically (nettle-dev),
# and the package maker's Ed25519 from Nettle's hogweed, which is built on
# GMP (libgmp-dev, for its static library); the installer reads the saved
# configuration back with libarchive and bzip2's library, static too
# (libarchive-dev, libbz2-dev). Building the installer and the package
# maker's tool needs no more than cmake, make, g++ and those four.
# The sandbox is a target of tests/, whose configure step needs GoogleTest;
# the installer needs tar and bzip2 for a back list and pidof for a kill list.
# appctl reads the progress documents with nlohmann's JSON (header only).
demo=(cmake g++ make nettle-dev libgmp-dev libarchive-dev libbz2-dev
      libgtest-dev libgmock-dev tar bzip2
      sysvinit-utils nlohmann-json3-dev)
case ${1:-} in
  demo) packages=("${demo[@]}") ;;
  # tmux gives "appctl watch" a real terminal in the system tests; lintian
  # checks the Debian package, which man-db's "man -w" finds installed;
  # ansible-core runs the Ansible module's playbooks; the fleet test gives
  # each of its hosts an sshd of its own (openssh-server, whose ssh-keygen
  # makes the keys; the machine's own sshd need not run) in network
  # namespaces that iproute2's ip makes. The power-cut test's file system
  # is served with libfuse3 (libfuse3-dev; without it that test is skipped).
  # The fleet test measures the module's traffic against rsync's.
  test) packages=("${demo[@]}" procps util-linux file mandoc tmux lintian
                  man-db ansible-core openssh-server openssh-client
                  iproute2 libfuse3-dev rsync) ;;
  fuzz) packages=(cmake make g++ clang libclang-rt-14-dev) ;;
  *)
    echo "usage: scripts/deps.sh demo|test|fuzz" >&2
    exit 2
    ;;
esac
profile=$1

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' ||
    missing+=("$p")
done
((${#missing[@]})) || exit 0

echo "$profile: installing ${missing[*]}"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { apt-get update -q &&
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"; } \
  >"$log" 2>&1; then
  echo "$profile: installing the packages failed; apt's output:" >&2
  cat "$log" >&2
  exit 1
fi
