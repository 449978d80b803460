#!/usr/bin/env bash
# Fuzzes with libFuzzer: scripts/fuzz.sh [TARGET|all] [SECONDS]
# Targets: wavefile hdf5 capture usbtmc screen port_config analysis valuefiles math_expr (all by default), each for
# SECONDS (default 60). Builds build-fuzz/ with clang, starts from the seed
# corpus in tests/fuzz/corpus/TARGET and keeps what it finds new in
# build-fuzz/corpus/TARGET. A crashing input lands in build-fuzz/findings/;
# copy it into tests/fuzz/corpus/TARGET once it is mended, and the test run
# replays it from then on.
set -euo pipefail
cd "$(dirname "$0")/.."
all=(wavefile hdf5 capture usbtmc screen port_config analysis valuefiles math_expr)
targets=("${all[@]}")
if [ $# -ge 1 ] && [ "$1" != all ]; then targets=("$1"); fi
seconds=${2:-60}

scripts/install-deps.sh
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_FUZZ=ON \
  "${launcher[@]}" >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
mkdir -p build-fuzz/findings
status=0
summary=()
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t"
  log="build-fuzz/fuzz-$t.log"
  echo "== $t: ${seconds} s"
  if build-fuzz/tests/fuzz/"fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="build-fuzz/findings/$t-" "build-fuzz/corpus/$t" "tests/fuzz/corpus/$t" >"$log" 2>&1; then
    result="no finding"
  else
    result="FINDING (see $log and build-fuzz/findings/)"
    status=1
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  summary+=("$t: $runs runs in ${seconds} s, $result")
done
printf '%s\n' "${summary[@]}"
exit $status
