#!/usr/bin/env bash
# ./scripts/run builds the programs it starts and no test program.
#
#   run_targets.sh BUILD_DIR
#
# Reads the targets scripts/run hands to scripts/build (VARDEL_BUILD_TARGETS; none means all) and
# asks ninja for every command that building them runs, in the configured build tree: no command
# may compile a test source or link a test program, and the window, the test service, the driver
# and the FFmpeg link must be among them, also in a tree configured without GoogleTest.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?usage: run_targets.sh BUILD_DIR}

fail() {
  echo "run targets test: $*" >&2
  exit 1
}
[ -f "$build/build.ninja" ] || { echo "run targets test: $build is not a Ninja build; skipped"; exit 0; }

targets=$(sed -n 's/^VARDEL_BUILD_TARGETS=\([^ ]*\) .*scripts\/build.*/\1/p' "$root/scripts/run" | tr -d '"')
[ -n "$targets" ] || targets=all
commands=$(ninja -C "$build" -t commands $targets) || fail "ninja cannot list the commands of $targets"

tests=$(grep -E '/native/tests/|vardel_[a-z]+_tests|vardel_test_support|vardel-driver-next|vardel-recorder-webdriver|vardel-bare-window' <<<"$commands" || true)
[ -z "$tests" ] || fail "building $targets runs test commands, for example: $(head -c 400 <<<"$tests")"

# links_programs COMMANDS WHERE: the programs scripts/run starts are among the commands.
links_programs() {
  local program
  for program in vardel-recorder vardel-recorder-host vardel-devservice vardel-driver; do
    grep -qE -- "-o $program( |\$)" <<<"$1" || fail "building $targets $2 does not link $program"
  done
  grep -q 'create_symlink .*vardel-ffmpeg' <<<"$1" || fail "building $targets $2 does not link vardel-ffmpeg"
}
links_programs "$commands" "in $build"

# Nor do they need GoogleTest, which ./scripts/test installs and ./scripts/run does not: a scratch
# tree configured as if it were not installed has them all.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vardel-run-targets.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cmake -S "$root/native" -B "$scratch" -G Ninja -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$scratch/configure.log" 2>&1 ||
  fail "the build does not configure without GoogleTest: $(tail -c 800 "$scratch/configure.log")"
bare=$(ninja -C "$scratch" -t commands $targets) || fail "without GoogleTest ninja cannot list the commands of $targets"
links_programs "$bare" "without GoogleTest"
echo "run targets test: $targets builds $(wc -l <<<"$commands") commands, none for a test, and needs no GoogleTest"
