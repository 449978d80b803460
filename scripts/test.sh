#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite twice: as
# built (build/), then built again with AddressSanitizer and UBSan
# (build-asan/) where any sanitizer report fails the run. Prints how long each
# phase took as it ends, and all of them again at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

timings=$(mktemp)
# phase NAME COMMAND...: runs the command and notes its wall time.
phase() {
  local name=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  echo "phase: $name $((SECONDS - start)) s" | tee -a "$timings"
  return $status
}
summary() {
  local total=$SECONDS
  cat "$timings"
  echo "in all: $total s"
  rm -f "$timings"
}
# tree PID: the process and all it started.
tree() {
  local child
  echo "$1"
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do tree "$child"; done
}
# Whatever still runs in the background when the script stops (a build, when
# the other failed) stops with it.
stop_background() {
  local job pids=()
  for job in $(jobs -p); do pids+=($(tree "$job")); done
  [ ${#pids[@]} -eq 0 ] || kill "${pids[@]}" 2>/dev/null || true
}
trap 'stop_background; summary' EXIT

suite() {  # suite DIR JOBS CTEST-ARGS...
  (cd "$1" && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$2" "${@:3}")
}

phase packages scripts/install-deps.sh

# Reports go to files, so a report from a program a test starts (whose exit
# status the test may expect to be a failure) is not lost. Leaks: only those
# inside Qt's offscreen platform plugin, D-Bus and libhdf5 are suppressed (see the file).
# The programs write their reports unsymbolized: matching Qt's leaks against
# the suppressions symbolized their stacks in every program started, a fifth
# of a second each and a third of the suite. The suppressions name modules,
# which need no symbols; a report's frames are named (function, file, line)
# below, before it is printed.
reports=$PWD/build-asan/sanitizer-reports
sanitizer_suite() {
  rm -rf "$reports" && mkdir -p "$reports"
  export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:symbolize=0:log_path=$reports/asan
  export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan
  # One test more than there are cores: the sanitized tests spend part of their
  # time waiting (on programs they start, on an instrument's time-outs).
  suite build-asan $(($(nproc) + 1)) -E '^package_'
}

# The two trees build at once, the sanitizer one at a lower priority: it takes
# the core that the plain tree's configure, last links and suite leave idle
# (cmake runs on one core; many tests wait on a simulated instrument, a
# time-out or a program they started), and the plain build and suite keep
# their pace. Each tree's suite starts as soon as that tree is built, so the
# two suites' waits overlap too. The output of each part is shown once it
# and those before it have ended.
#
# The sanitizer tree is built by clang, the plain one by GCC: clang compiles
# it in two thirds of GCC's time (the tests' own code in half) and its
# sanitizers are the reference ones, and the code is held to both compilers.
# Only what the suite runs is built, with line tables, so every report names
# its lines; -O1 here, which CMakeLists.txt keeps only where the suite's time
# hangs on it.
#
# The package test builds what users install the way scripts/package.sh does
# (a Release tree of its own, build-package/, with Debian's hardening flags)
# and checks that package; it runs beside both trees at the lowest priority,
# on what they leave idle, and in neither suite.
status=0
logs=$(mktemp -d)
rm -rf "$reports"  # an earlier run's, lest a failed build show them
phase "package test" nice -n 15 tests/package/package_test.sh >"$logs/package" 2>&1 &
package=$!
(
  KORVANE_TARGET=korvane_suite phase "sanitizer build" nice -n 10 scripts/build.sh build-asan Debug \
    -DCMAKE_CXX_COMPILER="$(command -v clang++)" -DKORVANE_SANITIZE=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
    >"$logs/sanitizer-build" 2>&1 || exit 1
  phase "sanitizer suite" sanitizer_suite >"$logs/sanitizer-suite" 2>&1
) &
sanitizer=$!
# The plain tree holds the benchmark programs too: its suite runs every
# benchmark once at a small size (bench_quick).
phase "plain build" scripts/build.sh build RelWithDebInfo -DKORVANE_BENCH=ON
phase "plain suite" suite build "$(nproc)" -E '^package_' >"$logs/plain-suite" 2>&1 || status=1
cat "$logs/plain-suite"
wait $sanitizer || status=1
cat "$logs/sanitizer-build"
[ ! -f "$logs/sanitizer-suite" ] || cat "$logs/sanitizer-suite"
wait $package || status=1
cat "$logs/package"
rm -rf "$logs"

# symbolized FILE: the report with each "#N 0xPC (module+0xOFFSET)" frame named.
symbolized() {
  local line frame module offset
  while IFS= read -r line; do
    if [[ $line =~ ^(\ *#([0-9]+)\ 0x[0-9a-f]+)\ +\((.+)\+(0x[0-9a-f]+)\)$ ]]; then
      frame=${BASH_REMATCH[2]} module=${BASH_REMATCH[3]} offset=${BASH_REMATCH[4]}
      # A caller's frame holds its return address: the call is the byte before.
      [ "$frame" -eq 0 ] || offset=$(printf '0x%x' $((offset - 1)))
      echo "${BASH_REMATCH[1]} in $(addr2line -Cfpi -e "$module" "$offset" 2>/dev/null | tr '\n' ' ')($module+${BASH_REMATCH[4]})"
    else
      printf '%s\n' "$line"
    fi
  done <"$1"
}
if compgen -G "$reports/*" >/dev/null; then
  for f in "$reports"/*; do
    echo "== $f"
    symbolized "$f"
  done
  echo "Sanitizer reports above: the run fails." >&2
  status=1
fi
exit $status
