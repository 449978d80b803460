#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite twice: as
# built (build/), then built again with AddressSanitizer and UBSan
# (build-asan/) where any sanitizer report fails the run. Prints how long each
# phase took as it ends, and all of them again at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

timings=()
# phase NAME COMMAND...: runs the command and notes its wall time.
phase() {
  local name=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  timings+=("phase: $name $((SECONDS - start)) s")
  echo "${timings[-1]}"
  return $status
}
summary() {
  [ ${#timings[@]} -eq 0 ] || printf '%s\n' "${timings[@]}"
}
trap summary EXIT

suite() {  # suite DIR CTEST-ARGS...
  (cd "$1" && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$(nproc)" "${@:2}")
}

phase packages scripts/install-deps.sh
phase "plain build" scripts/build.sh build
phase "plain suite" suite build

# The sanitizer run builds only what the suite runs, at -O1 with line tables:
# about as quick to build as the plain tree, and every report still names its
# lines. The package test is left to the plain tree (it packs that build).
KORVANE_TARGET=korvane_suite phase "sanitizer build" scripts/build.sh build-asan Debug -DKORVANE_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
# Reports go to files, so a report from a program a test starts (whose exit
# status the test may expect to be a failure) is not lost. Leaks: only those
# inside Qt's offscreen platform plugin, D-Bus and libhdf5 are suppressed (see the file).
reports=$PWD/build-asan/sanitizer-reports
rm -rf "$reports" && mkdir -p "$reports"
export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:log_path=$reports/asan
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan
status=0
phase "sanitizer suite" suite build-asan -E '^package_' || status=1
if compgen -G "$reports/*" >/dev/null; then
  for f in "$reports"/*; do
    echo "== $f"
    cat "$f"
  done
  echo "Sanitizer reports above: the run fails." >&2
  status=1
fi
exit $status
