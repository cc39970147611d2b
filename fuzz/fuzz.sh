#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target for the given number of seconds (default 60), each from
# its committed seed corpus plus what earlier runs here added (build/fuzz/corpus/<target>). Prints the
# executions, executions per second and findings of each target; exits 1 when any target found something.
# Findings (the inputs that crashed, leaked, hung or broke a property) are kept in build/fuzz/findings/.
#   fuzz/fuzz.sh [seconds-per-target] [target...]
set -uo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_http fuzz_relay fuzz_native fuzz_tokens fuzz_profile fuzz_proof)

export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
command -v ccache >/dev/null && export CMAKE_CXX_COMPILER_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}"
start=$(date +%s)
cmake --preset fuzz >/dev/null || exit 2
cmake --build --preset fuzz -j"${KORVELIN_JOBS:-2}" --target "${targets[@]}" || exit 2
echo "build: $(( $(date +%s) - start )) s"

build=build/fuzz
mkdir -p "$build/findings" "$build/logs"
failed=0
printf '%-14s %12s %10s  %s\n' target executions exec/s findings
for t in "${targets[@]}"; do
  name="${t#fuzz_}"
  work="$build/corpus/$name"
  mkdir -p "$work"
  options=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=16384 -print_final_stats=1
           -artifact_prefix="$build/findings/$name-")
  [ -f "fuzz/$name.dict" ] && options+=(-dict="fuzz/$name.dict")
  before=$(ls "$build/findings" | grep -c "^$name-" || true)
  log="$build/logs/$name.log"
  "$build/fuzz/$t" "${options[@]}" "$work" "fuzz/corpus/$name" >"$log" 2>&1
  status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  after=$(ls "$build/findings" | grep -c "^$name-" || true)
  if [ "$status" -ne 0 ] || [ "$after" -gt "$before" ]; then
    failed=1
    found="$(ls -t "$build/findings" | grep "^$name-" | head -1) (exit $status, log $log)"
    grep -m3 -E "ERROR: |runtime error|property failed|Assertion" "$log" | sed 's/^/    /'
  else
    found=none
  fi
  printf '%-14s %12s %10s  %s\n' "$t" "${runs:-?}" "${rate:-?}" "$found"
done
exit $failed
