#!/usr/bin/env bash
# Runs the system on this machine: cadrem-service on loopback and two desktop instances that use
# it, each with its own data folder (build/run/a and build/run/b). With a display the instances
# open their windows; without one an Xvfb screen (with openbox) is started for screen capture and
# the two page addresses are printed for a browser. Ctrl+C ends everything the script started.
# `make run` and the two-instance test both start the system through this script.
#
#   scripts/run-desktop.sh [options]
#     --no-build      use the programs already in the build folder
#     --browser       browser mode even when a display is present
#     --build DIR     the build folder (default build/release, configured as a release)
#     --run DIR       where the data folders, logs and addresses go (default build/run)
#     --user NAME     the ordinary account the instances run as (root only)
#     --screen WxH    a private Xvfb screen (with openbox) of that size, also for windows
#                     (without it a private screen is 1920x1080 and made only for browser mode)
#     --own-home      give each instance its own home folder, <run>/<name>/home
#     --test-dialogs  a test build answers each instance's file dialogs from <run>/<name>/dialogs
#     --service URL   use the cadrem-service already running there instead of starting one
#     --names "A B"   the instances' names, one data folder each (default "a b")
#     --wayland       the first instance runs on a headless GNOME Wayland session of its own
#                     (mutter, PipeWire and WirePlumber on a private session bus, the --screen
#                     size, else 1280x720) instead of the X screen; the others as without it.
#                     Implies --browser. A build with the tests has a test client fill that
#                     screen in one colour: it takes commands ("colour RRGGBB") written to
#                     <run>/wayland-client.in and reports the input it gets in
#                     <run>/wayland-client.out
#
# The instances never run as root (the input driver refuses it): as root they run as --user,
# else $SUDO_USER, else the ordinary account "cadrem-run", made on first use the way the tests
# make theirs. The sanitizer settings (ASAN_OPTIONS, LSAN_OPTIONS, UBSAN_OPTIONS, TSAN_OPTIONS)
# reach the instances when set; nothing else of this environment does.
#
# What it prints on standard output, a line each: "screen for capture: DISPLAY=<display>" when it
# starts a screen, "wayland session for capture: XDG_RUNTIME_DIR=<folder> WAYLAND_DISPLAY=<name>"
# with --wayland, "cadrem-service on <origin> ..." when it starts the service, then per instance
# "instance <name>: open <address> ..." (browser mode) or "instance <name>: a window on ...", then
# "ready". The addresses also go to <run>/addresses, one line per instance.
# SIGHUP restarts the instances with the same data folders while the service and the screen
# stay: each stopped instance prints "instance <name> exited with status <n>", then the start
# lines and "ready" follow again.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/release
run=$root/build/run
do_build=1
browser=0
user=""
screen=""
own_home=0
test_dialogs=0
service=""
names=(a b)
wayland=0
while [ $# -gt 0 ]; do
  case $1 in
    --no-build) do_build=0 ;;
    --browser) browser=1 ;;
    --build) build=$(realpath -m "$2"); shift ;;
    --run) run=$(realpath -m "$2"); shift ;;
    --user) user=$2; shift ;;
    --screen) screen=$2; shift ;;
    --own-home) own_home=1 ;;
    --test-dialogs) test_dialogs=1 ;;
    --service) service=$2; shift ;;
    --names) read -r -a names <<<"$2"; shift ;;
    --wayland) wayland=1; browser=1 ;;
    *) echo "run-desktop.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
wl_size=${screen:-1280x720}
[ -z "$screen" ] || [[ $screen =~ ^[0-9]+x[0-9]+$ ]] || { echo "run-desktop.sh: --screen takes WIDTHxHEIGHT" >&2; exit 2; }
for name in "${names[@]}"; do
  [[ $name =~ ^[a-z0-9]+$ ]] || { echo "run-desktop.sh: an instance name is lower-case letters and digits" >&2; exit 2; }
done
[ -z "$service" ] || [[ $service =~ ^http://127\.0\.0\.1:[0-9]+$ ]] ||
  { echo "run-desktop.sh: --service takes http://127.0.0.1:PORT" >&2; exit 2; }

if [ "$do_build" = 1 ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCADREM_TESTS=OFF \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
  cmake --build "$build" -j "${JOBS:-$(nproc)}" --target cadrem-service cadrem-desktop
fi
service_bin=$build/cmd/cadrem-service/cadrem-service
desktop_bin=$build/cmd/cadrem-desktop/cadrem-desktop
for b in "$service_bin" "$desktop_bin"; do
  [ -x "$b" ] || { echo "run-desktop.sh: $b is missing (build first)" >&2; exit 1; }
done

# Who runs the instances.
me=$(id -un)
if [ "$(id -u)" -ne 0 ]; then
  [ -z "$user" ] || [ "$user" = "$me" ] || { echo "run-desktop.sh: --user needs root" >&2; exit 2; }
  user=$me
elif [ -z "$user" ]; then
  if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
    user=$SUDO_USER
  else
    user=cadrem-run
    if ! id "$user" >/dev/null 2>&1; then
      useradd -m -s /bin/bash "$user"
      echo "run-desktop.sh: made the ordinary account $user for the instances"
    fi
  fi
  echo "run-desktop.sh: running as root, so the instances run as $user"
fi
id "$user" >/dev/null 2>&1 || { echo "run-desktop.sh: no account $user" >&2; exit 1; }
[ "$(id -u "$user")" -ne 0 ] || { echo "run-desktop.sh: the instances never run as root" >&2; exit 1; }
# A command prefix that runs as the account by exec (no child left between), so the pid of a
# background start is the program's own and a signal by that pid reaches it.
as=()
[ "$me" = "$user" ] || as=(setpriv --reuid "$user" --regid "$(id -g "$user")" --init-groups --)
as_user() { "${as[@]}" "$@"; }

# What it writes holds the pages' addresses with their tokens and the instances' logs: the run
# folder and every file in it are owner-only (the account's, when it runs the instances). The
# programs it starts get the umask it was given.
umask_given=$(umask)
umask 077
mkdir -p "$run"
chmod 700 "$run"
[ "$me" = "$user" ] || chown "$user" "$run"
# Runs a program (by exec) with the umask the script was given: the screen's socket must stay
# open to the account.
given_umask() { umask "$umask_given"; exec "$@"; }
# Gives files to the account, owner-only also when an earlier run left them open to others;
# `fresh` empties them first (made when missing).
own() {
  chmod 600 "$@"
  [ "$me" = "$user" ] || chown "$user" "$@"
}
fresh() {
  local f
  for f; do : >"$f"; done
  own "$@"
}
# The account must reach the programs and its folders.
if [ "$me" != "$user" ]; then
  for dir in "$build/cmd/cadrem-desktop" "$build/cmd/cadrem-service" "$run"; do
    while [ "$dir" != / ]; do
      as_user test -x "$dir" || setfacl -m "u:$user:x" "$dir"
      dir=$(dirname "$dir")
    done
  done
fi

# Every process it starts runs in a session of its own (setsid, by exec, so its pid stays the one
# kept here): Ctrl+C reaches this script alone, which then ends the instances before the service
# and the screen they use.
infra=()               # the screen, its window manager and the service
declare -A what=()     # pid -> what it is, for the message when one ends
# Keeps the last background process as part of what the script runs.
started() { infra+=($!); what[$!]=$1; }
wl_dir=""              # the Wayland session's runtime folder, removed at the end
declare -A instance=() # name -> pid of a running instance

# Ends one instance by its pid: TERM, then KILL after 30 s; prints its exit status.
stop_instance() {
  local name=$1 pid=${instance[$1]:-} status=0 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 300); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || status=$?
  unset "instance[$name]"
  echo "instance $name exited with status $status" 2>/dev/null || true
}
cleanup() {
  # Whatever ends the script, the clean-up runs to its end: also when a second signal comes (a
  # stop while an instance's own end is being cleaned up) or the reader of its output has gone
  # (a killed test), which would otherwise end it at the next line it prints.
  trap - EXIT
  trap '' INT TERM HUP PIPE
  set +e
  local name pid
  for name in "${names[@]}"; do stop_instance "$name" || true; done
  for pid in "${infra[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${infra[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -z "$wl_dir" ] || rm -rf "$wl_dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
restart=0
trap 'restart=1' HUP

# Waits up to 60 s for a first line in a file; prints it.
first_line() {
  local i
  for i in $(seq 600); do
    if [ -s "$1" ]; then head -n 1 "$1"; return 0; fi
    sleep 0.1
  done
  return 1
}

# The display: a private screen when asked for, else the one given and usable by the account;
# without either, browser mode on a private screen.
display=${DISPLAY:-}
if [ -z "$screen" ] && [ "$browser" = 0 ] && [ -n "$display" ]; then
  if [ "$me" != "$user" ] && command -v xhost >/dev/null; then
    xhost "+SI:localuser:$user" >/dev/null 2>&1 || true
  fi
  as_user env DISPLAY="$display" xdpyinfo >/dev/null 2>&1 || display=""
fi
[ -n "$screen" ] || [ -n "$display" ] || browser=1
if [ -n "$screen" ] || [ "$browser" = 1 ]; then
  screen=${screen:-1920x1080}
  # Xvfb takes a free display number itself and says which once it accepts clients, so two
  # screens started at the same moment never share a number. Local clients only.
  fresh "$run/xvfb.display" "$run/xvfb.log" "$run/openbox.log"
  # No screen saver: a blanked screen would also blank what is shared.
  given_umask setsid Xvfb -displayfd 3 -screen 0 "${screen}x24" -s 0 -nolisten tcp \
    3>"$run/xvfb.display" >"$run/xvfb.log" 2>&1 &
  started "the screen"
  n=$(first_line "$run/xvfb.display") || { echo "run-desktop.sh: Xvfb did not start" >&2; cat "$run/xvfb.log" >&2; exit 1; }
  display=:$n
  if command -v xhost >/dev/null; then
    DISPLAY=$display xhost "+SI:localuser:$user" >/dev/null 2>&1 || true
  fi
  given_umask env DISPLAY="$display" setsid openbox >"$run/openbox.log" 2>&1 &
  started "its window manager"
  echo "screen for capture: DISPLAY=$display"
fi

# The first instance's Wayland session: a runtime folder of the account's own (short enough for
# the sockets in it), where the session's programs also keep their configuration and state; a
# private session bus, PipeWire, WirePlumber (without which no frame ever arrives) and a headless
# mutter with one virtual monitor.
wl_env=()
if [ "$wayland" = 1 ]; then
  for p in dbus-daemon pipewire wireplumber mutter dbus-send; do
    command -v "$p" >/dev/null || { echo "run-desktop.sh: --wayland needs $p (scripts/setup.sh)" >&2; exit 1; }
  done
  wl_dir=$(mktemp -d /tmp/cadrem-wayland-XXXXXX)
  [ "$me" = "$user" ] || chown "$user" "$wl_dir"
  chmod 700 "$wl_dir"
  as_user mkdir -p "$wl_dir/.config" "$wl_dir/.cache" "$wl_dir/.state" "$wl_dir/.local"
  wl_env=(XDG_RUNTIME_DIR="$wl_dir" DBUS_SESSION_BUS_ADDRESS="unix:path=$wl_dir/bus")
  wl_session() {
    given_umask setsid "${as[@]}" env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$wl_dir" \
      USER="$user" LOGNAME="$user" LANG="${LANG:-C.UTF-8}" "${wl_env[@]}" \
      XDG_CONFIG_HOME="$wl_dir/.config" XDG_CACHE_HOME="$wl_dir/.cache" \
      XDG_STATE_HOME="$wl_dir/.state" XDG_DATA_HOME="$wl_dir/.local" "$@"
  }
  fresh "$run/wayland.log"
  wl_session dbus-daemon --session --nofork --nopidfile --address="unix:path=$wl_dir/bus" \
    >>"$run/wayland.log" 2>&1 &
  started "the session bus"
  for i in $(seq 100); do [ -S "$wl_dir/bus" ] && break; sleep 0.05; done
  wl_session pipewire >>"$run/wayland.log" 2>&1 &
  started "PipeWire"
  # WirePlumber gives up (and so ends this script) when PipeWire is not listening yet.
  for i in $(seq 100); do [ -S "$wl_dir/pipewire-0" ] && break; sleep 0.05; done
  [ -S "$wl_dir/pipewire-0" ] || { echo "run-desktop.sh: PipeWire did not start" >&2; cat "$run/wayland.log" >&2; exit 1; }
  wl_session wireplumber >>"$run/wayland.log" 2>&1 &
  started "WirePlumber"
  wl_session mutter --headless --wayland --no-x11 --virtual-monitor "$wl_size" >>"$run/wayland.log" 2>&1 &
  started "mutter"
  wl_owned() {
    wl_session dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
      org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q "boolean true"
  }
  wl_up=0
  for i in $(seq 300); do
    if [ -S "$wl_dir/wayland-0" ] && wl_owned org.gnome.Mutter.ScreenCast && wl_owned org.gnome.Mutter.RemoteDesktop; then
      wl_up=1
      break
    fi
    sleep 0.1
  done
  [ "$wl_up" = 1 ] || { echo "run-desktop.sh: mutter did not start" >&2; cat "$run/wayland.log" >&2; exit 1; }
  wl_env+=(WAYLAND_DISPLAY=wayland-0 XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME)
  echo "wayland session for capture: XDG_RUNTIME_DIR=$wl_dir WAYLAND_DISPLAY=wayland-0"
  # The tests' client (built with them) fills the screen; it reads commands from the pipe, which
  # it also holds open for writing so that it never sees its end.
  client=$build/src/platform/wayland/cadrem_wayland_test_client
  if [ -x "$client" ]; then
    rm -f "$run/wayland-client.in"
    mkfifo -m 600 "$run/wayland-client.in"
    own "$run/wayland-client.in"
    fresh "$run/wayland-client.out"
    wl_session WAYLAND_DISPLAY=wayland-0 "$client" 3366cc <>"$run/wayland-client.in" \
      >"$run/wayland-client.out" 2>>"$run/wayland.log" &
    started "the Wayland test client"
    for i in $(seq 100); do grep -q "^ready" "$run/wayland-client.out" && break; sleep 0.1; done
    grep -q "^ready" "$run/wayland-client.out" ||
      { echo "run-desktop.sh: the Wayland test client did not draw" >&2; cat "$run/wayland.log" >&2; exit 1; }
    echo "wayland test client: commands to $run/wayland-client.in, input in $run/wayland-client.out"
  fi
fi

if [ -n "$service" ]; then
  origin=$service
else
  fresh "$run/service.out" "$run/service.log"
  given_umask setsid "$service_bin" --listen 127.0.0.1 --port 0 >"$run/service.out" 2>"$run/service.log" &
  started "cadrem-service"
  port=$(first_line "$run/service.out") || { echo "run-desktop.sh: cadrem-service did not start" >&2; cat "$run/service.log" >&2; exit 1; }
  origin=http://127.0.0.1:$port
  echo "cadrem-service on $origin (log: $run/service.log)"
fi

home=$(getent passwd "$user" | cut -d: -f6)
start_instances() {
  local name dir out address h
  fresh "$run/addresses"
  for name in "${names[@]}"; do
    dir=$run/$name
    as_user mkdir -p "$dir/local" "$dir/data" "$dir/config"
    as_user chmod 700 "$dir"
    h=$home
    if [ "$own_home" = 1 ]; then h=$dir/home; as_user mkdir -p "$h"; fi
    out=$dir/desktop.out
    fresh "$out"
    : >>"$dir/desktop.log"
    own "$dir/desktop.log"
    extra=()
    [ "$browser" = 1 ] && extra+=(CADREM_DESKTOP_BROWSER=1)
    [ "$test_dialogs" = 1 ] && extra+=(CADREM_TEST_DIALOGS="$dir/dialogs")
    local v
    for v in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
      [ -z "${!v:-}" ] || extra+=("$v=${!v}")
    done
    # The instance gets only what is named here; its standard error is kept across restarts.
    # The first instance on the Wayland session sees that session and no X screen.
    local screen_env=(DISPLAY="$display")
    [ -z "$wl_dir" ] || [ "$name" != "${names[0]}" ] || screen_env=("${wl_env[@]}")
    given_umask setsid "${as[@]}" env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$h" USER="$user" \
      LOGNAME="$user" LANG="${LANG:-C.UTF-8}" "${screen_env[@]}" LOCALAPPDATA="$dir/local" \
      XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" CADREM_SERVICE_ORIGIN="$origin" \
      "${extra[@]}" "$desktop_bin" >"$out" 2>>"$dir/desktop.log" &
    instance[$name]=$!
    if [ "$browser" = 1 ]; then
      address=$(first_line "$out") || { echo "run-desktop.sh: instance $name did not start" >&2; cat "$dir/desktop.log" >&2; exit 1; }
      echo "$address" >>"$run/addresses"
      echo "instance $name: open $address (data: $dir/local/Cadrem/Desktop)"
    else
      echo "instance $name: a window on $display (data: $dir/local/Cadrem/Desktop)"
    fi
  done
  echo "ready"
}
start_instances
echo "Ctrl+C ends everything this started."

# Runs until one of its processes ends (or a signal ends the script); SIGHUP restarts the instances.
while :; do
  ended=""
  wait -n -p ended "${infra[@]}" "${instance[@]}" || true
  if [ "$restart" = 1 ]; then
    restart=0
    for name in "${names[@]}"; do stop_instance "$name"; done
    start_instances
    continue
  fi
  if [ -n "$ended" ]; then
    for name in "${names[@]}"; do [ "${instance[$name]:-}" != "$ended" ] || what[$ended]="instance $name"; done
    echo "run-desktop.sh: ${what[$ended]:-process $ended} ended; ending everything" >&2
  fi
  break
done
