#!/usr/bin/env bash
# The release archive carries the programs without their debug information.
#
#   package_stripped.sh BUILD_DIR
#
# Packages the build tree with scripts/package (no key: the archive alone) and reads the section
# table of every program in the archive: none may hold a .debug_* section, and the window's two
# programs must be there.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?usage: package_stripped.sh BUILD_DIR}

fail() {
  echo "package stripped test: $*" >&2
  exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$root/scripts/package" --version 0.0.1 --build "$build" --out "$work/out" >/dev/null
mkdir "$work/app"
tar -C "$work/app" -xzf "$work/out/vardel-recorder-0.0.1-linux-x86_64.tar.gz"

for program in vardel-recorder vardel-recorder-host; do
  [ -f "$work/app/$program" ] || fail "the archive holds no $program"
done
programs=0
while IFS= read -r -d '' file; do
  [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ] || continue
  programs=$((programs + 1))
  sections=$(readelf -SW "$file") || fail "readelf cannot read $file"
  debug=$(grep -oE '\.debug_[a-z_]+' <<<"$sections" | sort -u | tr '\n' ' ' || true)
  [ -z "$debug" ] || fail "${file#"$work/app/"} carries debug information ($debug), $(stat -c %s "$file") bytes"
done < <(find "$work/app" -type f -print0)
echo "package stripped test: $programs programs, none with debug information"
