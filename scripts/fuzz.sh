#!/bin/bash
# Builds the libFuzzer targets in fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) into build-fuzz/ and runs each for SECONDS
# (default 30), the two side by side:
#   lines_fuzz  the list-line reader (NextLine, ReadLines) and TrimSpace
#   paths_fuzz  CleanPath, JoinPath, DirPart and LastElement
# Each starts from a fresh copy of its seed corpus fuzz/corpus/<name>/ in
# build-fuzz/corpus/; the checked-in corpus is only read. A broken property
# or a sanitizer report stops the target, its input is saved under
# build-fuzz/artifacts/ and the script exits non-zero. Logs are in
# build-fuzz/<target>.log.
#   scripts/fuzz.sh        the short run of the test command
#   scripts/fuzz.sh 600    a longer search
# To replay a saved input: build-fuzz/lines_fuzz build-fuzz/artifacts/<file>
# When an input shows a fault, keep it as a regression seed in the corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS]" >&2
  exit 2
fi
scripts/deps.sh

build=build-fuzz
compiler=$(command -v clang++ || command -v clang++-14)
cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER="$compiler" >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

mkdir -p "$build/artifacts"
declare -A pids
for target in lines paths; do
  corpus="$build/corpus/$target"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  cp fuzz/corpus/"$target"/* "$corpus"/
  # Inputs up to 10000 bytes hold lines of two and three pieces.
  "$build/${target}_fuzz" -max_total_time="$seconds" -max_len=10000 \
    -timeout=20 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/${target}-" "$corpus" \
    >"$build/${target}_fuzz.log" 2>&1 &
  pids[$target]=$!
done

failed=0
for target in lines paths; do
  log="$build/${target}_fuzz.log"
  if wait "${pids[$target]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "${target}_fuzz: no fault in ${runs:-?} inputs over ${seconds} s"
  else
    failed=1
    echo "${target}_fuzz: FAULT (log $log)"
    tail -n 40 "$log"
  fi
done
exit "$failed"
