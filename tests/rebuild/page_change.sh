#!/usr/bin/env bash
# A change to nothing but a page source reaches the built program, and an unchanged build does
# nothing.
#
# Works on a copy of the checkout's sources in a temporary folder (node_modules linked, not
# copied), built by the copy's own scripts/build into a scratch build of vardel-page-dump
# alone: that program embeds the page through the same step and the same generated source as
# the programs, and prints what it carries. The copy is built, built again (nothing may happen),
# then changed twice: a line in a module of src/ (the script's hashed name changes) and one in
# a file of public/ (same name, new content); after each build the new text must be in the
# program. The checkout itself is never written to, and the folder goes when the test ends.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vardel-page-change.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
copy=$scratch/checkout
mkdir "$copy"
tar -C "$root" --exclude=./.git --exclude=./build --exclude='./build-*' --exclude=./dist \
  --exclude=./node_modules --exclude=./test-results -cf - . | tar -C "$copy" -xf -
ln -s "$root/node_modules" "$copy/node_modules"

# Scratch builds from different folders share the compiler cache: paths relative to the copy,
# and no build folder in the key (nobody debugs this program).
export CCACHE_BASEDIR=$copy CCACHE_NOHASHDIR=1
export CMAKE_BUILD_TYPE=Release VARDEL_BUILD_TARGETS=vardel-page-dump

fail() {
  echo "page change test: $*" >&2
  [ -f "$scratch/build.log" ] && sed 's/^/  | /' "$scratch/build.log" >&2
  exit 1
}
build() {
  "$copy/scripts/build" >"$scratch/build.log" 2>&1 || fail "the build of the copy failed"
}
embedded() { "$copy/build/vardel-page-dump" >"$scratch/page.txt" || fail "vardel-page-dump failed"; }
expect_text() {
  embedded
  grep -qF "$1" "$scratch/page.txt" || fail "the built program lacks \"$1\" after $2"
}

marker="vardel-page-change-$$-$RANDOM"
build
embedded
grep -qF "$marker" "$scratch/page.txt" && fail "the marker is there before any change"

# What each step writes: the page, the embedded source, the program.
outputs() { stat -c '%n %y' "$copy/dist/index.html" "$copy/build/generated/embedded_data.cpp" "$copy/build/vardel-page-dump"; }
before=$(outputs)
build
[ "$(outputs)" = "$before" ] || fail "a build with nothing changed wrote $(diff <(echo "$before") <(outputs) | sed -n 's/^> \([^ ]*\).*/\1/p')"
if [ -f "$copy/build/build.ninja" ]; then
  grep -q "^ninja: no work to do" "$scratch/build.log" || fail "a build with nothing changed did some work"
fi

echo "console.debug(\"$marker-module\");" >>"$copy/src/main.tsx"
build
expect_text "$marker-module" "a change to src/main.tsx"

echo "// $marker-public" >>"$copy/public/theme-init.js"
build
expect_text "$marker-public" "a change to public/theme-init.js"
expect_text "$marker-module" "a change to public/theme-init.js"
echo "page change test: a changed page source reached the built program"
