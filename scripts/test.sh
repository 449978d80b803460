#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite. With
# KORVANE_SANITIZE=1 it then builds the suite once more with AddressSanitizer
# and UBSan (build-asan/) and runs it again.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build
(cd build && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$(nproc)")
[ "${KORVANE_SANITIZE:-0}" = 1 ] || exit 0

scripts/build.sh build-asan RelWithDebInfo -DKORVANE_SANITIZE=ON
# Leaks: only those inside Qt's offscreen platform plugin and D-Bus are
# suppressed (see the file); any other leak, memory error or undefined
# behaviour fails the test that shows it.
export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd build-asan
QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$(nproc)"
