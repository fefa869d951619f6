#!/usr/bin/env bash
# Installs what is missing (Debian packages, the Python environment) and
# builds the provider. Quick when everything is already in place.
#   scripts/setup.sh            everything: the library, the unit tests, the benches
#   scripts/setup.sh --library  the library alone (no googletest needed)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

library_only=0
[ "${1:-}" = "--library" ] && library_only=1

debs=(cmake ninja-build g++ python3-venv libfmt-dev
      libspdlog-dev nlohmann-json3-dev libopenblas0-pthread pkg-config
      libspng-dev libturbojpeg0-dev libtiff-dev libwebp-dev libopenjp2-7-dev)
[ "$library_only" = 1 ] || debs+=(googletest libgtest-dev libgmock-dev clang-format)
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "setup: missing Debian packages; as root, run:" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

venv="$root/.venv"
stamp="$venv/.requirements.stamp"
if [ ! -x "$venv/bin/python" ]; then
  python3 -m venv "$venv"
fi
if [ ! -f "$stamp" ] || ! cmp -s requirements.txt "$stamp"; then
  echo "setup: installing Python packages" >&2
  "$venv/bin/pip" install -q --disable-pip-version-check -r requirements.txt
  cp requirements.txt "$stamp"
fi

mlx_dir="$("$venv/bin/python" -m mlx --cmake-dir)"
jobs="${KORVANE_BUILD_JOBS:-$(nproc)}"
config=(-S . -B build -G Ninja -DMLX_DIR="$mlx_dir/share/cmake/MLX" -DCMAKE_BUILD_TYPE=RelWithDebInfo)
# An up-to-date tree prints nothing: ninja's glob check and "no work" lines go.
quiet_when_done() {
  sed -u -e '/^ninja: no work to do\.$/d' -e '/^\[0\/[0-9]*\] Re-checking globbed directories/d'
}
if [ "$library_only" = 1 ]; then
  # A tree configured with the tests keeps them; only the library is built.
  [ -f build/CMakeCache.txt ] || config+=(-DKORVANE_BUILD_TESTS=OFF)
  cmake "${config[@]}" >/dev/null
  cmake --build build -j "$jobs" --target korvane_ep | quiet_when_done
else
  cmake "${config[@]}" -DKORVANE_BUILD_TESTS=ON >/dev/null
  cmake --build build -j "$jobs" | quiet_when_done
fi
