#!/usr/bin/env bash
# What scripts/setup, scripts/build and scripts/run do before the program starts, with the tools
# they call (dpkg-query, apt-get, node, cmake, the built programs) replaced by stand-ins that
# write down how they were called:
# - setup asks dpkg once for the whole package list and installs exactly what is missing;
# - setup refuses a Node.js too old for the page's build, saying which one is needed;
# - build configures only when the settings changed or the last configure did not finish;
# - run gives the test service the state folder the program itself uses.
# Works in a temporary copy of the scripts; the checkout is never written to.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vardel-scripts.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
copy=$scratch/checkout
stubs=$scratch/stubs
calls=$scratch/calls
mkdir -p "$copy/scripts" "$stubs" "$calls"
cp "$root/scripts/setup" "$root/scripts/build" "$root/scripts/run" "$root/scripts/apt-packages.txt" "$copy/scripts/"

fail() {
  echo "scripts test: $*" >&2
  for f in "$calls"/* "$scratch"/*.out; do [ -f "$f" ] && { echo "  $f:" >&2; sed 's/^/  | /' "$f" >&2; }; done
  exit 1
}

stub() {
  printf '#!/usr/bin/env bash\n%s\n' "$2" >"$stubs/$1"
  chmod +x "$stubs/$1"
}
# dpkg-query answers "installed" for every package named except those in $NOT_INSTALLED.
stub dpkg-query 'echo "$*" >>"$CALLS/dpkg-query"
shift 2
for p in "$@"; do
  case " $NOT_INSTALLED " in
    *" $p "*) ;;
    *) echo "$p install ok installed" ;;
  esac
done'
stub apt-get 'echo "$*" >>"$CALLS/apt-get"'
stub sudo 'exec "$@"'
stub node 'echo "$NODE_VERSION"'
stub npm 'echo "$*" >>"$CALLS/npm"'
# cmake writes a cache on a configure that succeeds; $CMAKE_FAILS makes the configure fail.
stub cmake 'if [ "$1" = "-S" ]; then
  echo "$*" >>"$CALLS/cmake-configure"
  [ -n "${CMAKE_FAILS:-}" ] && exit 1
  mkdir -p build && touch build/CMakeCache.txt
else
  echo "$*" >>"$CALLS/cmake-build"
fi'
stub ccache ':'
stub ninja ':'

export PATH="$stubs:$PATH" CALLS=$calls NOT_INSTALLED="" NODE_VERSION=v22.12.0
unset CMAKE_BUILD_TYPE VARDEL_BUILD_TARGETS CMAKE_FAILS

count() { [ -f "$calls/$1" ] && wc -l <"$calls/$1" || echo 0; }
reset_calls() { rm -f "$calls"/*; }

# --- setup: one question to dpkg, and the missing packages installed ------------------------
packages=$(grep -cv '^[[:space:]]*$' "$copy/scripts/apt-packages.txt")
[ "$packages" -gt 2 ] || fail "the package list is unexpectedly short"
NOT_INSTALLED="xvfb pipewire" "$copy/scripts/setup" >"$scratch/setup.out" 2>&1 || fail "setup failed"
[ "$(count dpkg-query)" -eq 1 ] || fail "setup asked dpkg $(count dpkg-query) times for $packages packages"
grep -q '^install ' "$calls/apt-get" || fail "setup installed nothing though two packages are missing"
installed=$(sed -n 's/^install //p' "$calls/apt-get" | tr ' ' '\n' | grep -v '^-' | sort | tr '\n' ' ')
[ "$installed" = "pipewire xvfb " ] || fail "setup installed \"$installed\", not the two missing packages"

reset_calls
"$copy/scripts/setup" >"$scratch/setup.out" 2>&1 || fail "setup failed with everything installed"
[ "$(count apt-get)" -eq 0 ] || fail "setup ran apt-get with everything installed"

# --- setup: the Node.js version ---------------------------------------------------------------
for case in v18.19.0:refused v20.18.1:refused v20.19.0:accepted v21.7.3:refused v22.11.0:refused \
            v22.12.0:accepted v24.1.0:accepted unknown:refused; do
  version=${case%%:*} expected=${case##*:}
  if NODE_VERSION=$version "$copy/scripts/setup" >"$scratch/node.out" 2>&1; then got=accepted; else got=refused; fi
  [ "$got" = "$expected" ] || fail "setup $got Node.js $version"
  if [ "$got" = refused ]; then
    grep -q "needs Node.js 20.19 or newer" "$scratch/node.out" || fail "the refusal of $version does not say what is needed"
    grep -q "nodejs.org" "$scratch/node.out" || fail "the refusal of $version does not say where to get it"
  fi
done

# --- build: configure only when something changed ---------------------------------------------
reset_calls
(cd "$copy" && ./scripts/build >"$scratch/build.out" 2>&1) || fail "the first build failed"
[ "$(count cmake-configure)" -eq 1 ] || fail "the first build did not configure"
(cd "$copy" && ./scripts/build >"$scratch/build.out" 2>&1) || fail "the second build failed"
[ "$(count cmake-configure)" -eq 1 ] || fail "a build with nothing changed configured again"
[ "$(count cmake-build)" -eq 2 ] || fail "a build did not run the build step"
(cd "$copy" && CMAKE_BUILD_TYPE=Release ./scripts/build >"$scratch/build.out" 2>&1) || fail "the Release build failed"
[ "$(count cmake-configure)" -eq 2 ] || fail "a build with another build type did not configure"
(cd "$copy" && ./scripts/build -DVARDEL_X=1 >"$scratch/build.out" 2>&1) || fail "a build with a setting failed"
[ "$(count cmake-configure)" -eq 3 ] || fail "a build with a new setting did not configure"
(cd "$copy" && CMAKE_FAILS=1 ./scripts/build >"$scratch/build.out" 2>&1) && fail "a build whose configure failed succeeded"
(cd "$copy" && CMAKE_FAILS=1 ./scripts/build >"$scratch/build.out" 2>&1) && fail "a build whose configure failed succeeded"
[ "$(count cmake-configure)" -eq 5 ] || fail "a configure that failed was not tried again"
(cd "$copy" && ./scripts/build >"$scratch/build.out" 2>&1) || fail "the build after a failed configure failed"
[ "$(count cmake-configure)" -eq 6 ] || fail "the build after a failed configure did not configure"

# --- run: the test service's state folder -----------------------------------------------------
if (exec 3<>/dev/tcp/127.0.0.1/28400) 2>/dev/null; then
  echo "scripts test: something listens on 28400, so the state folder of the test service is not checked"
else
  printf '#!/usr/bin/env bash\necho "$*" >"$CALLS/devservice"\nexec sleep 60\n' >"$copy/build/vardel-devservice"
  # The program's stand-in ends once the service has been started with its arguments.
  printf '#!/usr/bin/env bash\nfor i in $(seq 600); do [ -s "$CALLS/devservice" ] && exit 0; sleep 0.05; done\nexit 1\n' \
    >"$copy/build/vardel-driver"
  chmod +x "$copy/build/vardel-devservice" "$copy/build/vardel-driver"
  home=$scratch/home
  for xdg in relative/state "" "$scratch/abs-state"; do
    reset_calls
    case "$xdg" in
      /*) expected="$xdg/io.vardel.recorder/devservice" ;;
      *) expected="$home/.local/state/io.vardel.recorder/devservice" ;;
    esac
    (cd "$copy" && env -u DISPLAY HOME="$home" XDG_STATE_HOME="$xdg" ./scripts/run </dev/null >"$scratch/run.out" 2>&1) ||
      fail "run failed with XDG_STATE_HOME=\"$xdg\""
    [[ " $(cat "$calls/devservice") " == *" --state $expected "* ]] ||
      fail "with XDG_STATE_HOME=\"$xdg\" the test service's state is not $expected"
  done
  [ -e "$copy/relative" ] && fail "run made a state folder from a relative XDG_STATE_HOME"
fi
echo "scripts test: setup, build and run ask only what they need"
