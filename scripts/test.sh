#!/bin/bash
# Installs what it needs, builds, and runs every test: the manual pages'
# lint, the fuzz targets for a bounded time, the unit and system tests (the
# Debian package and the Ansible module among them) and the package's
# lintian, then the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the tests of the tree mirror (which runs on
# several threads, and which a stop signal may end) under ThreadSanitizer. Each
# sanitizer build compiles only the programs and test files whose tests it
# runs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
jobs=$(nproc)

# Any warning or error in a manual page fails the run.
for page in doc/installapp.1 doc/appctl.1 doc/installapp-pack.1; do
  if [[ -f $page ]]; then
    if ! mandoc -T lint -W warning "$page"; then
      echo "test: $page has mandoc warnings (above)" >&2
      exit 1
    fi
    echo "test: $page lints clean"
  fi
done

scripts/fuzz.sh 30

# The build that ships: Release, warnings as errors.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

# The Debian package that the build made (and the system tests installed):
# any error that lintian finds fails the run.
deb=(build/installapp_*.deb)
if ! lintian --fail-on error "${deb[@]}" 2>/dev/null; then
  echo "test: lintian finds errors in ${deb[*]} (above)" >&2
  exit 1
fi
echo "test: ${deb[*]} passes lintian"

cmake -S . -B build-sanitize -DSANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-sanitize -j"$jobs" --target unit_tests
ctest --test-dir build-sanitize --output-on-failure -j"$jobs" -R '^unit\.'

# A data race makes the installer exit 66, which the system tests report.
cmake -S . -B build-tsan -DSANITIZE=thread -DCMAKE_BUILD_TYPE=Debug \
  -DTESTS_ONLY='^(temps|mirror|full_disk|records|signals|quick_check|helper_threads)$' >/dev/null
cmake --build build-tsan -j"$jobs" --target system_tests unit_tests
ctest --test-dir build-tsan --output-on-failure -j"$jobs" \
  -R '^(unit\.(TempsTest|HelperThreads)|system\.(MirrorTest|FullDiskTest|RecordsTest|SignalTest|QuickCheckTest))\.'
