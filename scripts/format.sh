#!/usr/bin/env bash
# Formats the C++ sources (src/) with the root .clang-format. The unit tests
# keep their case tables one row per line, which the format would break up.
#   scripts/format.sh           rewrites the files in place
#   scripts/format.sh --check   changes nothing; lists the files the format
#                               would change and fails when there are any
#   scripts/format.sh [--check] FILE...   only the files named
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
clang_format="${CLANG_FORMAT:-clang-format}"
if ! command -v "$clang_format" >/dev/null; then
  echo "format: $clang_format not found (apt-get install clang-format)" >&2
  exit 2
fi

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(find src \( -name '*.cpp' -o -name '*.h' \) | sort)
fi

if [ "$check" = 0 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 32 "$clang_format" -i --style=file
  exit 0
fi
changed=0
for f in "${files[@]}"; do
  if ! "$clang_format" --style=file "$f" | cmp -s - "$f"; then
    echo "$f"
    changed=1
  fi
done
exit "$changed"
