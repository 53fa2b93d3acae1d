#!/usr/bin/env bash
# The launcher of `make run` as root: its run folder and the files it writes there (the pages'
# addresses with their tokens, the logs) belong to the instances' account and stay closed to every
# other account, also when an earlier run left them open; its screen has no screen saver.
#
#   tests/launcher_files_test.sh BUILD USERS_FILE X11_TOOL
set -euo pipefail
build=$1
users_file=$2
x11_tool=$3
source=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" = 0 ] || { echo "skipped: needs root"; exit 77; }
user=$(sed -n 's/^user \(\S*\)$/\1/p' "$users_file" 2>/dev/null | head -n 1)
[ -n "$user" ] || { echo "skipped: no ordinary user (the terminal_users fixture)"; exit 77; }
other=nobody

run=$(mktemp -d /tmp/cadrem-launcher-test.XXXXXX)
out=$run.out
launcher=""
finish() {
  if [ -n "$launcher" ]; then
    kill -TERM "$launcher" 2>/dev/null || true
    wait "$launcher" 2>/dev/null || true
  fi
  rm -rf "$run" "$out"
}
trap finish EXIT
failures=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok - $what"; else echo "not ok - $what"; failures=$((failures + 1)); fi
}

# What a launcher before this one left: a readable folder and addresses.
chmod 755 "$run"
mkdir "$run/a"
echo "http://127.0.0.1:1/#old-token" >"$run/addresses"
chmod 644 "$run/addresses"
chown -R "$user" "$run/a"

setpriv --pdeathsig TERM bash "$source/scripts/run-desktop.sh" --no-build --build "$build" \
  --run "$run" --browser --screen 640x480 --user "$user" --names a >"$out" 2>&1 &
launcher=$!
for _ in $(seq 1200); do
  grep -qx ready "$out" && break
  kill -0 "$launcher" 2>/dev/null || break
  sleep 0.1
done
grep -qx ready "$out" || { cat "$out"; echo "not ok - the launcher did not get ready"; exit 1; }
display=$(sed -n 's/^screen for capture: DISPLAY=//p' "$out")

as_other() { setpriv --reuid "$other" --regid "$(id -g "$other")" --clear-groups -- "$@"; }
as_user() { setpriv --reuid "$user" --regid "$(id -g "$user")" --init-groups -- "$@"; }
quietly() { "$@" >/dev/null 2>&1; }
not() { ! "$@"; }
mode_owner() { [ "$(stat -c '%a %U' "$1")" = "$2 $user" ]; }

check "the run folder is the account's, 0700" mode_owner "$run" 700
check "the instance's folder is the account's, 0700" mode_owner "$run/a" 700
for f in addresses service.out service.log xvfb.display xvfb.log openbox.log a/desktop.out a/desktop.log; do
  check "$f is the account's, 0600" mode_owner "$run/$f" 600
done
check "the addresses name the instance's page" grep -q '^http://127.0.0.1:[0-9]*/' "$run/addresses"
check "the account reads its addresses" quietly as_user cat "$run/addresses"
check "another account cannot read the addresses" not quietly as_other cat "$run/addresses"
check "another account cannot list the run folder" not quietly as_other ls "$run"
saver() { [ "$(DISPLAY=$display "$x11_tool" saver)" = 0 ]; }
check "the screen has no screen saver" saver

[ "$failures" = 0 ] || { echo "--- launcher output"; cat "$out"; exit 1; }
