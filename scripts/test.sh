#!/bin/bash
# Installs what it needs, builds, and runs every test: the manual page's
# lint, the fuzz targets for a bounded time, the unit and system tests, then
# the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
jobs=$(nproc)

# Any warning or error in the manual page fails the run.
if [[ -f doc/installapp.1 ]]; then
  if ! mandoc -T lint -W warning doc/installapp.1; then
    echo "test: doc/installapp.1 has mandoc warnings (above)" >&2
    exit 1
  fi
  echo "test: doc/installapp.1 lints clean"
fi

scripts/fuzz.sh 30

# The build that ships: Release, warnings as errors.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-sanitize -DSANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-sanitize -j"$jobs" --target unit_tests
ctest --test-dir build-sanitize --output-on-failure -j"$jobs" -R '^unit\.'
