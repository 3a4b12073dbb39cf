#!/usr/bin/env bash
# Builds kelvo and runs every test; the last line counts the tests that were skipped, by
# reason.
#   tools/run-tests.sh [--require-guests] [build folder] [-- more ctest options]
# --require-guests (CI): fail when a test that needs the guest images was skipped
# although the images are there, or when the images could not be made.
# KV_TEST_JOBS sets the number of tests run at once (default: the number of processors).
set -uo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
require=()
build="$top/build"
while [ $# -gt 0 ]; do
  case "$1" in
    --require-guests) require=(--require-guests "guest-images" "guest-images-amd64") ;;
    --) shift; break ;;
    -*) echo "run-tests: unknown option $1" >&2; exit 2 ;;
    *) build="$1" ;;
  esac
  shift
done
jobs="${KV_TEST_JOBS:-$(nproc)}"
cmake -S "$top" -B "$build" -G Ninja >/dev/null || exit 1
cmake --build "$build" || exit 1
build="$(cd "$build" && pwd)"
junit="$build/Testing/junit.xml"
rm -f "$junit"
ctest --test-dir "$build" --output-on-failure -j"$jobs" --output-junit "$junit" "$@"
status=$?
summary=(python3 "$top/tools/test-summary.py" "$junit")
if [ ${#require[@]} -gt 0 ]; then
  ctest --test-dir "$build" --show-only=json-v1 >"$build/Testing/tests.json"
  summary+=(--tests "$build/Testing/tests.json" --require-guests "$build/${require[1]}" "$build/${require[2]}")
fi
"${summary[@]}" || status=1
exit $status
