#!/usr/bin/env bash
# Fetches and unpacks Debian's own source package of Dear ImGui into a cache folder outside the
# clone, one folder per version, and prints that folder (scripts/debian-source.sh does the
# fetching). The window builds ImGui itself from these sources: Debian's compiled libimgui.a
# uses 16-bit characters and no FreeType builder, so it is never linked.
#
# Usage: scripts/imgui-source.sh            (prints the unpacked source folder)
# Environment: NIMBRA_CACHE (default /var/cache/nimbra, or ~/.cache/nimbra when not writable).
set -euo pipefail

version="1.86+ds-1"
src="$(bash "$(dirname "${BASH_SOURCE[0]}")/debian-source.sh" imgui "$version")"
[ -f "$src/imgui.h" ] || { echo "imgui-source: no ImGui sources in $src" >&2; exit 1; }
echo "$src"
