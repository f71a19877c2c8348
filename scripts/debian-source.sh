#!/usr/bin/env bash
# Fetches and unpacks one Debian source package into a cache folder outside the clone, one folder
# per version, and prints the unpacked source folder. Skipped when the folder is already there.
#
# The machine's apt configuration is not changed: the source entries live in a private apt
# folder whose lists are derived from the machine's own "deb" entries, and apt is pointed at it
# with -o options for these calls only. The lists are refreshed once per run of a caller that
# fetches several packages (NIMBRA_APT_UPDATED=1 after the first).
#
# Usage: scripts/debian-source.sh PACKAGE VERSION [FOLDER_NAME]
#   FOLDER_NAME (default PACKAGE-VERSION) is the cache folder; the sources are in FOLDER_NAME/src.
# Environment: NIMBRA_CACHE (default /var/cache/nimbra, or ~/.cache/nimbra when not writable).
set -euo pipefail

pkg="$1"
version="$2"
name="${3:-$pkg-$version}"
cache="${NIMBRA_CACHE:-/var/cache/nimbra}"
if ! mkdir -p "$cache" 2>/dev/null || [ ! -w "$cache" ]; then
  cache="${XDG_CACHE_HOME:-$HOME/.cache}/nimbra"
  mkdir -p "$cache"
fi
dest="$cache/$name"
if [ -f "$dest/.unpacked" ]; then
  echo "$dest/src"
  exit 0
fi

apt_dir="$cache/apt"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/archives/partial"

# Source entries from the machine's binary ones: the same hosts, suites and components.
: >"$apt_dir/sources.list.d/src.sources"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  sed -e 's/^Types:.*$/Types: deb-src/' "$f" >>"$apt_dir/sources.list.d/src.sources"
  echo >>"$apt_dir/sources.list.d/src.sources"
done
: >"$apt_dir/sources.list.d/src.list"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  sed -n -e 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$apt_dir/sources.list.d/src.list"
done

apt_opts=(
  -o "Dir::Etc::SourceList=/dev/null"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache::Archives=$apt_dir/archives"
  -o "Dir::Cache::pkgcache="
  -o "Dir::Cache::srcpkgcache="
  -o "APT::Sandbox::User=root"
)
# apt's sandbox user cannot write into a root-owned private folder; as root we fetch as root.
[ "$(id -u)" -eq 0 ] || apt_opts=("${apt_opts[@]:0:6}")

[ "${NIMBRA_APT_UPDATED:-0}" = "1" ] || apt-get "${apt_opts[@]}" update -q >&2
work="$dest.partial"
rm -rf "$work"
mkdir -p "$work"
(cd "$work" && apt-get "${apt_opts[@]}" source -q "$pkg=$version" >&2)
src="$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1)"
[ -n "$src" ] || { echo "debian-source: no unpacked $pkg sources in $work" >&2; exit 1; }
rm -rf "$dest"
mkdir -p "$dest"
mv "$src" "$dest/src"
rm -rf "$work"
touch "$dest/.unpacked"
echo "$dest/src"
