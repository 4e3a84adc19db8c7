#!/usr/bin/env bash
# What scripts/setup, scripts/build and scripts/run do before the program starts, with the tools
# they call (dpkg-query, apt-get, node, cmake, the built programs) replaced by stand-ins that
# write down how they were called:
# - setup asks dpkg once for the whole package list and installs exactly what is missing: for
#   the run the program's packages alone, none of the tests' rig; waits for another package
#   manager that holds apt's locks, and says so;
# - setup refuses a Node.js too old for the page's build (or one that does not answer, or a
#   missing npm), saying which one is needed;
# - build configures only when the settings changed or the last configure did not finish, and
#   again for the tests when the last one found no GoogleTest;
# - run asks for the program's packages alone and gives the test service the state folder the
#   program itself uses.
# Works in a temporary copy of the scripts; the checkout is never written to.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vardel-scripts.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
copy=$scratch/checkout
stubs=$scratch/stubs
calls=$scratch/calls
mkdir -p "$copy/scripts" "$stubs" "$calls"
cp "$root/scripts/setup" "$root/scripts/build" "$root/scripts/run" "$root"/scripts/apt-packages-*.txt "$copy/scripts/"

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
stub apt-get 'echo "$*" >>"$CALLS/apt-get"
echo "apt-get $*" >>"$CALLS/order"'
stub sudo 'exec "$@"'
# lslocks lists a lock of some other program, and for its first $LOCK_HELD_CALLS calls one of apt's,
# held by packagekitd.
stub lslocks 'echo "$*" >>"$CALLS/lslocks"
echo lslocks >>"$CALLS/order"
echo "/run/user/1000/some.lock gnome-shell 1200"
[ "$(wc -l <"$CALLS/lslocks")" -le "${LOCK_HELD_CALLS:-0}" ] && echo "/var/lib/apt/lists/lock packagekitd 4242"
exit 0'
# node prints $NODE_VERSION, or never answers when it is "hang".
stub node '[ "$NODE_VERSION" = hang ] && exec sleep 120
echo "$NODE_VERSION"'
stub npm 'echo "$*" >>"$CALLS/npm"'
# cmake writes a cache on a configure that succeeds, with the tests unless $CMAKE_NO_GTEST;
# $CMAKE_FAILS makes the configure fail.
stub cmake 'if [ "$1" = "-S" ]; then
  echo "$*" >>"$CALLS/cmake-configure"
  [ -n "${CMAKE_FAILS:-}" ] && exit 1
  mkdir -p build
  if [ -n "${CMAKE_NO_GTEST:-}" ]; then tests=OFF; else tests=ON; fi
  echo "VARDEL_TESTS:INTERNAL=$tests" >build/CMakeCache.txt
else
  echo "$*" >>"$CALLS/cmake-build"
fi'
stub ccache ':'
stub ninja ':'

export PATH="$stubs:$PATH" CALLS=$calls NOT_INSTALLED="" NODE_VERSION=v22.12.0
unset CMAKE_BUILD_TYPE VARDEL_BUILD_TARGETS VARDEL_BUILD_TESTS CMAKE_FAILS CMAKE_NO_GTEST LOCK_HELD_CALLS

count() { [ -f "$calls/$1" ] && wc -l <"$calls/$1" || echo 0; }
reset_calls() { rm -f "$calls"/*; }
# The packages apt-get was asked to install, sorted, one a line.
installed() { sed -nE 's/^(.* )?install //p' "$calls/apt-get" | tr ' ' '\n' | grep -v '^-' | grep . | sort; }
# A PATH of the stand-ins and the few system tools setup uses, without the command named.
path_without() {
  local dir=$scratch/path-without-$1 tool
  mkdir -p "$dir"
  for tool in bash dirname cat grep id awk sed timeout sleep cmp cp wc; do ln -sf "$(command -v "$tool")" "$dir/$tool"; done
  for tool in "$stubs"/*; do [ "${tool##*/}" = "$1" ] || ln -sf "$tool" "$dir/"; done
  echo "$dir"
}

# --- setup: one question to dpkg, and the missing packages installed ------------------------
run_list=$(grep -v '^[[:space:]]*$' "$copy/scripts/apt-packages-run.txt" | sort)
test_list=$(grep -hv '^[[:space:]]*$' "$copy/scripts/apt-packages-run.txt" "$copy/scripts/apt-packages-test.txt" | sort)
[ "$(wc -l <<<"$run_list")" -gt 2 ] || fail "the program's package list is unexpectedly short"
NOT_INSTALLED="xvfb pipewire" "$copy/scripts/setup" test >"$scratch/setup.out" 2>&1 || fail "setup failed"
[ "$(count dpkg-query)" -eq 1 ] || fail "setup asked dpkg $(count dpkg-query) times for $(wc -l <<<"$test_list") packages"
grep -qE '(^| )install ' "$calls/apt-get" || fail "setup installed nothing though two packages are missing"
[ "$(installed | tr '\n' ' ')" = "pipewire xvfb " ] || fail "setup installed \"$(installed | tr '\n' ' ')\", not the two missing packages"

reset_calls
"$copy/scripts/setup" test >"$scratch/setup.out" 2>&1 || fail "setup failed with everything installed"
[ "$(count apt-get)" -eq 0 ] || fail "setup ran apt-get with everything installed"
[ "$(count lslocks)" -eq 0 ] || fail "setup looked for apt's locks with nothing to install"

# --- setup: the run's packages on an empty machine hold none of the tests' rig ---------------
# Sound servers, a keyring, window managers, a notification daemon, a browser and its driver, a
# virtual display, GoogleTest: a desktop's own services, or what only the tests start.
rig="pulseaudio pipewire pipewire-pulse wireplumber gnome-keyring openbox dunst chromium webkit2gtk-driver
     xvfb xdotool libgtest-dev libgmock-dev dbus-x11 minisign"
for mode in run test; do
  reset_calls
  NOT_INSTALLED=$(tr '\n' ' ' <<<"$test_list") "$copy/scripts/setup" $mode >"$scratch/setup.out" 2>&1 ||
    fail "setup $mode failed on an empty machine"
  expected=$run_list
  [ "$mode" = test ] && expected=$test_list
  [ "$(installed)" = "$expected" ] || fail "setup $mode on an empty machine installed $(installed | tr '\n' ' ')"
  for pkg in $rig; do
    if grep -qx "$pkg" <(installed); then found=yes; else found=no; fi
    case "$mode:$found" in
      run:yes) fail "setup run installs $pkg, which only the tests need" ;;
      test:no) fail "setup test does not install $pkg, which the tests need" ;;
    esac
  done
done
grep -qx ffmpeg <<<"$run_list" || fail "the program's packages lack ffmpeg, which it records with"

# --- setup: another package manager holding apt's locks is waited for -----------------------
for held in 0 2; do
  reset_calls
  NOT_INSTALLED=xvfb LOCK_HELD_CALLS=$held "$copy/scripts/setup" test >"$scratch/lock.out" 2>&1 ||
    fail "setup failed with apt's lock held for $held looks"
  for step in update install; do
    grep -qE -- "^-o DPkg::Lock::Timeout=[1-9][0-9]+ $step " "$calls/apt-get" ||
      fail "apt-get $step was not told to wait for dpkg's lock"
  done
  if [ "$held" -eq 0 ]; then
    grep -q "waiting" "$scratch/lock.out" && fail "setup said it waits though no package manager holds a lock"
  else
    grep -q "setup: waiting for another package manager, packagekitd (process 4242), to finish" "$scratch/lock.out" ||
      fail "setup did not say it waits for the package manager that holds the lock"
    # Every look until the lock was free, then apt-get.
    [ "$(grep -c lslocks "$calls/order")" -eq $((held + 1)) ] || fail "setup looked $(count lslocks) times at a lock held for $held looks"
    [ "$(sed -n "$((held + 2))p" "$calls/order")" = "apt-get -o DPkg::Lock::Timeout=300 update -q" ] ||
      fail "apt-get update did not come once the lock was free"
  fi
done

# --- setup: the Node.js version ---------------------------------------------------------------
needed="needs Node.js 20.19 or newer on the 20 line, or 22.12 or newer"
for case in v18.19.0:refused v20.18.1:refused v20.19.0:accepted v21.7.3:refused v22.11.0:refused \
            v22.12.0:accepted v24.1.0:accepted unknown:refused v12345678901234567890.0.0:refused \
            v20.12345678901234567890.0:refused v22.99999999999999999999.1:refused; do
  version=${case%%:*} expected=${case##*:}
  if NODE_VERSION=$version "$copy/scripts/setup" >"$scratch/node.out" 2>&1; then got=accepted; else got=refused; fi
  [ "$got" = "$expected" ] || fail "setup $got Node.js $version"
  if [ "$got" = refused ]; then
    grep -qF "$needed" "$scratch/node.out" || fail "the refusal of $version does not say what is needed"
    grep -qF "is $version." "$scratch/node.out" || fail "the refusal of $version does not say which one there is"
    grep -q "nodejs.org" "$scratch/node.out" || fail "the refusal of $version does not say where to get it"
  fi
  grep -qE "integer expression|value too great|syntax error" "$scratch/node.out" && fail "setup's check of $version failed in bash"
done

# A node that never answers, a missing node, a missing npm: each refused, saying what to install.
started=$SECONDS
NODE_VERSION=hang "$copy/scripts/setup" >"$scratch/node.out" 2>&1 && fail "setup accepted a node that does not answer"
[ $((SECONDS - started)) -lt 60 ] || fail "setup waited $((SECONDS - started)) s for a node that does not answer"
grep -qF "node --version did not answer within 10 seconds" "$scratch/node.out" || fail "setup did not say node does not answer"
grep -qF "$needed" "$scratch/node.out" || fail "setup did not say which Node.js is needed when node does not answer"
PATH=$(path_without node) "$copy/scripts/setup" >"$scratch/node.out" 2>&1 && fail "setup accepted a PATH without node"
grep -qF "$needed, and there is no node on PATH" "$scratch/node.out" || fail "setup did not say node is missing"
PATH=$(path_without npm) "$copy/scripts/setup" >"$scratch/node.out" 2>&1 && fail "setup accepted a PATH without npm"
grep -q "command not found" "$scratch/node.out" && fail "setup let bash say npm is missing"
grep -qF "needs npm, and there is no npm on PATH" "$scratch/node.out" || fail "setup did not say npm is missing"
grep -q "nodejs.org" "$scratch/node.out" || fail "setup did not say where to get npm"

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

# --- build: the tests need a configure that found GoogleTest ------------------------------------
# A tree configured before GoogleTest was there (./scripts/run's), then built for the tests.
reset_calls
rm -rf "$copy/build"
(cd "$copy" && CMAKE_NO_GTEST=1 VARDEL_BUILD_TARGETS=vardel-run ./scripts/build >"$scratch/build.out" 2>&1) ||
  fail "a build without GoogleTest failed"
(cd "$copy" && VARDEL_BUILD_TARGETS=vardel-run ./scripts/build >"$scratch/build.out" 2>&1) || fail "the run's build failed"
[ "$(count cmake-configure)" -eq 1 ] || fail "the run's build configured again with nothing changed"
(cd "$copy" && VARDEL_BUILD_TESTS=1 ./scripts/build >"$scratch/build.out" 2>&1) || fail "the tests' build failed"
[ "$(count cmake-configure)" -eq 2 ] || fail "the tests' build did not configure again a tree without GoogleTest"
(cd "$copy" && VARDEL_BUILD_TESTS=1 ./scripts/build >"$scratch/build.out" 2>&1) || fail "the second tests' build failed"
[ "$(count cmake-configure)" -eq 2 ] || fail "the tests' build configured again a tree with its tests"
(cd "$copy" && CMAKE_NO_GTEST=1 ./scripts/build -DVARDEL_Y=1 >"$scratch/build.out" 2>&1) || fail "a build without GoogleTest failed"
(cd "$copy" && CMAKE_NO_GTEST=1 VARDEL_BUILD_TESTS=1 ./scripts/build -DVARDEL_Y=1 >"$scratch/build.out" 2>&1) &&
  fail "the tests' build succeeded though CMake found no GoogleTest"
grep -q "the tests need GoogleTest" "$scratch/build.out" || fail "the tests' build did not say GoogleTest is missing"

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
  # What run asked dpkg for: the program's packages, nothing of the tests'.
  [ "$(tr ' ' '\n' <"$calls/dpkg-query" | grep -v '^-' | grep -v '^\${' | grep . | sort)" = "$run_list" ] ||
    fail "run asked dpkg for other packages than the program's: $(cat "$calls/dpkg-query")"
  [ -e "$copy/relative" ] && fail "run made a state folder from a relative XDG_STATE_HOME"
fi
echo "scripts test: setup, build and run ask only what they need"
