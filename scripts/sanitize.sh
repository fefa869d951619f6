#!/usr/bin/env bash
# Builds the library and the C++ tests with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/, same sources) and runs the C++
# tests and the Python host tests against them. Any sanitizer report fails.
#   scripts/sanitize.sh                      every C++ test and tests/host
#   scripts/sanitize.sh REGEX [PYTEST ARGS]  the C++ tests matching REGEX, and
#                                            pytest with those arguments (none: no
#                                            Python tests)
# -O1 with line tables: instrumented -O2 with full debug information takes
# twice as long to compile for the same reports.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

mlx_dir="$(.venv/bin/python -m mlx --cmake-dir)"
jobs="${KORVANE_BUILD_JOBS:-$(nproc)}"
san="-fsanitize=address,undefined -fno-sanitize-recover=all"
cmake -S . -B build-asan -G Ninja -DMLX_DIR="$mlx_dir/share/cmake/MLX" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS="$san -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="$san" -DCMAKE_SHARED_LINKER_FLAGS="$san" >/dev/null
cmake --build build-asan -j "$jobs" --target korvane_ep korvane_unit_tests quillet_tests

log="$(mktemp -d)"
trap 'rm -rf "$log"' EXIT
# Reports go to files as well as stderr, so one caught inside a child process
# or swallowed by a test still fails the job.
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$log/ubsan"
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:log_path=$log/asan"
# Handles made on purpose for the life of the process (see the file).
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"

filter=()
python_args=(tests/host)
if [ $# -gt 0 ]; then
  filter=(-R "$1")
  shift
  python_args=("$@")
fi

status=0
echo "== sanitized C++ tests" >&2
ctest --test-dir build-asan --output-on-failure -j "$jobs" "${filter[@]}" || status=1

if [ ${#python_args[@]} -gt 0 ]; then
  echo "== Python host tests on the sanitized library" >&2
  # The interpreter is not built with the sanitizers: the runtime is preloaded,
  # and its own allocations at exit are not the provider's leaks.
  preload="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
  ASAN_OPTIONS="abort_on_error=1:detect_leaks=0:log_path=$log/asan" LD_PRELOAD="$preload" \
    KORVANE_EP_LIB="$root/build-asan/libkorvane_ep.so" \
    .venv/bin/python -m pytest -q -p no:cacheprovider "${python_args[@]}" || status=1
fi

if compgen -G "$log/*" >/dev/null; then
  cat "$log"/* >&2
  echo "sanitize: sanitizer reports above" >&2
  status=1
fi
[ "$status" -eq 0 ] && echo "sanitize: no sanitizer reports, every test passed" >&2
exit "$status"
