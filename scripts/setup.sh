#!/usr/bin/env bash
# Installs the Debian packages the project needs (skipped when all are present),
# then configures and builds. Usage: scripts/setup.sh [BUILD_DIR] [extra cmake args...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
shift || true

mapfile -t pkgs < <(grep -vE '^\s*(#|$)' "$root/scripts/packages.txt")
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The window builds ImGui from Debian's source package, unpacked once into a cache folder; a
# build without the window needs none (and CMake would call the folder's setting unused).
imgui=()
if [[ " $* " != *" -DNIMBRA_UI=OFF "* ]]; then
  imgui=(-DNIMBRA_IMGUI_DIR="$(bash "$root/scripts/imgui-source.sh")")
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${NIMBRA_BUILD_TYPE:-RelWithDebInfo}" \
  "${imgui[@]}" "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
