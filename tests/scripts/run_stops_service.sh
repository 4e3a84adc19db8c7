#!/usr/bin/env bash
# scripts/run ends the test service it started and waits until it has gone, so that the next run
# finds its state folder and port free: one that takes a moment to stop is waited for, one that
# does not stop when told is killed within a few seconds. The set-up, the build and the built
# programs are stand-ins; works in a temporary copy, the checkout is never written to.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

if (exec 3<>/dev/tcp/127.0.0.1/28400) 2>/dev/null; then
  echo "run stops service test: something listens on 28400, so run starts no test service; skipped"
  exit 0
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vardel-run-stop.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
copy=$scratch/checkout
mkdir -p "$copy/scripts" "$copy/build" "$scratch/home"
cp "$root/scripts/run" "$copy/scripts/"
printf '#!/usr/bin/env bash\nexit 0\n' >"$copy/scripts/setup"
cp "$copy/scripts/setup" "$copy/scripts/build"
export MARKS=$scratch/marks
mkdir -p "$MARKS"

fail() {
  echo "run stops service test: $*" >&2
  for f in "$MARKS"/* "$scratch"/*.out; do [ -f "$f" ] && { echo "  $f:" >&2; sed 's/^/  | /' "$f" >&2; }; done
  exit 1
}

# The program's stand-in ends once the service has said it runs.
printf '#!/usr/bin/env bash\nfor i in $(seq 600); do [ -e "$MARKS/started" ] && exit 0; sleep 0.05; done\nexit 1\n' \
  >"$copy/build/vardel-driver"
chmod +x "$copy/scripts/setup" "$copy/scripts/build" "$copy/build/vardel-driver"

# $1: what the service's stand-in does on SIGTERM.
run_with() {
  rm -f "$MARKS"/*
  printf '#!/usr/bin/env bash\necho $$ >"$MARKS/pid"\ntrap %q TERM\ntouch "$MARKS/started"\nwhile :; do sleep 0.05; done\n' \
    "$1" >"$copy/build/vardel-devservice"
  chmod +x "$copy/build/vardel-devservice"
  (cd "$copy" && env -u DISPLAY HOME="$scratch/home" ./scripts/run </dev/null >"$scratch/run.out" 2>&1) ||
    fail "run failed"
}

# A service that takes a second to end after SIGTERM: run returns once it has.
run_with 'sleep 1; touch "$MARKS/ended"; exit 0'
[ -e "$MARKS/ended" ] || fail "run returned before the test service had ended"

# A service that does not end when told: run kills it and returns.
start=$SECONDS
run_with ''
[ $((SECONDS - start)) -le 20 ] || fail "run took $((SECONDS - start)) s over a service that ignores SIGTERM"
pid=$(cat "$MARKS/pid")
if kill -0 "$pid" 2>/dev/null; then
  kill -KILL "$pid"
  fail "the test service that ignored SIGTERM still runs after run returned"
fi
echo "run stops service test: run waits for the test service to end"
