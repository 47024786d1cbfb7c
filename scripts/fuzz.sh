#!/bin/bash
# Builds the libFuzzer targets in fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) into build-fuzz/ (or $BUILD_DIR) and runs
# each for SECONDS (default 30), the two side by side:
#   lines_fuzz  the list-line reader (NextLine, ReadLines) and TrimSpace
#   paths_fuzz  CleanPath, JoinPath, DirPart and LastElement
# Each starts from a fresh copy of its seed corpus fuzz/corpus/<name>/ in
# build-fuzz/corpus/; the checked-in corpus is only read. A broken property,
# a sanitizer report, an input slower than 20 s or one running out of memory
# stops the target and its input is saved under build-fuzz/artifacts/. Logs
# are in build-fuzz/<target>_fuzz.log.
#   scripts/fuzz.sh        the short run of the test command
#   scripts/fuzz.sh 600    a longer search
# Exit status: 0 no fault; 1 a fault (or a target that could not run);
# 130 interrupted (a target killed from outside, or this script stopped by
# SIGINT, SIGTERM or SIGHUP, which stops the targets too): no verdict.
# To replay a saved input: build-fuzz/lines_fuzz build-fuzz/artifacts/<file>
# When an input shows a fault, keep it as a regression seed in the corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS]" >&2
  exit 2
fi
scripts/deps.sh fuzz

build=${BUILD_DIR:-"build-fuzz"}
compiler=$(command -v clang++ || command -v clang++-14)
cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER="$compiler" >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

# libFuzzer's own exit statuses; any other ending (a signal, say) that left
# no new input behind came from outside.
readonly crash=77 sanitizer=1 timeout=70 oom=71 interrupted=72

declare -A pids before
artifacts_of() {
  find "$build/artifacts" -maxdepth 1 -type f -name "$1-*" -printf '%f\n' |
    sort
}

# This script stopped: stop the targets, wait for them, and give no verdict.
# shellcheck disable=SC2317  # called from the traps
on_signal() {
  trap '' INT TERM HUP
  local target
  for target in "${!pids[@]}"; do
    kill -TERM "${pids[$target]}" 2>/dev/null || true
  done
  for target in "${!pids[@]}"; do
    wait "${pids[$target]}" 2>/dev/null || true
    echo "${target}_fuzz: interrupted (the script got SIG$1), no verdict"
  done
  exit 130
}
trap 'on_signal INT' INT
trap 'on_signal TERM' TERM
trap 'on_signal HUP' HUP

mkdir -p "$build/artifacts"
for target in lines paths; do
  corpus="$build/corpus/$target"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  cp fuzz/corpus/"$target"/* "$corpus"/
  before[$target]=$(artifacts_of "$target")
  # Inputs up to 10000 bytes hold lines of two and three pieces.
  "$build/${target}_fuzz" -max_total_time="$seconds" -max_len=10000 \
    -timeout=20 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/${target}-" "$corpus" \
    >"$build/${target}_fuzz.log" 2>&1 &
  pids[$target]=$!
done

result=0
for target in lines paths; do
  log="$build/${target}_fuzz.log"
  status=0
  wait "${pids[$target]}" || status=$?
  unset "pids[$target]"
  new=$(comm -13 <(echo "${before[$target]}") <(artifacts_of "$target"))
  if [[ -z $new ]] && ((status == 0)); then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "${target}_fuzz: no fault in ${runs:-?} inputs over ${seconds} s"
  elif [[ -n $new ]] || ((status == crash || status == sanitizer ||
    status == timeout || status == oom)); then
    result=1
    input=$(sed -n 's/.*Test unit written to //p' "$log" | tail -n 1)
    echo "${target}_fuzz: FAULT (status $status; input ${input:-not saved};" \
      "log $log)"
    tail -n 40 "$log"
  elif ((status == interrupted || status > 128)); then
    ((result == 1)) || result=130
    how="libFuzzer stopped by a signal"
    ((status == interrupted)) ||
      how="killed by SIG$(kill -l $((status - 128)) 2>/dev/null || echo ?)"
    echo "${target}_fuzz: interrupted ($how), no verdict (log $log)"
  else
    result=1
    echo "${target}_fuzz: failed with status $status (log $log)"
    tail -n 40 "$log"
  fi
done
exit "$result"
