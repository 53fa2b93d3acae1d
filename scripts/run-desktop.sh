#!/usr/bin/env bash
# Runs the system on this machine: cadrem-service on loopback and two desktop instances that use
# it, each with its own data folder (build/run/a and build/run/b). With a display the instances
# open their windows; without one an Xvfb screen (with openbox) is started for screen capture and
# the two page addresses are printed for a browser. Ctrl+C ends everything the script started.
#
#   scripts/run-desktop.sh [--no-build] [--browser] [--build DIR] [--run DIR]
#     --no-build   use the programs already in the build folder
#     --browser    browser mode even when a display is present
#     --build DIR  the build folder (default build/release, configured as a release)
#     --run DIR    where the data folders, logs and addresses go (default build/run)
#
# The instances never run as root (the input probe refuses it): as root they run as $SUDO_USER,
# else as the ordinary account "cadrem-run", made on first use. When the addresses are ready they
# are also written to <run>/addresses (one line per instance), for scripts that drive the pages.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/release
run=$root/build/run
do_build=1
browser=0
while [ $# -gt 0 ]; do
  case $1 in
    --no-build) do_build=0 ;;
    --browser) browser=1 ;;
    --build) build=$(realpath -m "$2"); shift ;;
    --run) run=$(realpath -m "$2"); shift ;;
    *) echo "run-desktop.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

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
user=$(id -un)
if [ "$(id -u)" -eq 0 ]; then
  if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
    user=$SUDO_USER
  else
    user=cadrem-run
    id "$user" >/dev/null 2>&1 || useradd -m -s /bin/bash "$user"
  fi
fi
as_user() {
  if [ "$(id -un)" = "$user" ]; then "$@"; else runuser -u "$user" -- "$@"; fi
}

mkdir -p "$run"
[ "$(id -un)" = "$user" ] || chown "$user" "$run"
# The account must reach the programs and its folders.
if [ "$(id -un)" != "$user" ]; then
  for dir in "$build/cmd/cadrem-desktop" "$build/cmd/cadrem-service" "$run"; do
    while [ "$dir" != / ]; do
      as_user test -x "$dir" || setfacl -m "u:$user:x" "$dir"
      dir=$(dirname "$dir")
    done
  done
fi

pids=()
cleanup() {
  trap - INT TERM EXIT
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits up to 60 s for a first line in a file; prints it.
first_line() {
  local i
  for i in $(seq 600); do
    if [ -s "$1" ]; then head -n 1 "$1"; return 0; fi
    sleep 0.1
  done
  return 1
}

# The display: the one given, usable by the account, or a private screen.
display=${DISPLAY:-}
if [ "$browser" = 0 ] && [ -n "$display" ]; then
  if [ "$(id -un)" != "$user" ] && command -v xhost >/dev/null; then
    xhost "+SI:localuser:$user" >/dev/null 2>&1 || true
  fi
  as_user env DISPLAY="$display" xdpyinfo >/dev/null 2>&1 || display=""
fi
if [ -z "$display" ] || [ "$browser" = 1 ]; then
  browser=1
  n=90
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  display=:$n
  Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >"$run/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  if command -v xhost >/dev/null; then
    DISPLAY=$display xhost "+SI:localuser:$user" >/dev/null 2>&1 || true
  fi
  DISPLAY=$display openbox >"$run/openbox.log" 2>&1 &
  pids+=($!)
fi

: >"$run/service.out"
"$service_bin" --listen 127.0.0.1 --port 0 >"$run/service.out" 2>"$run/service.log" &
pids+=($!)
port=$(first_line "$run/service.out") || { echo "run-desktop.sh: cadrem-service did not start" >&2; cat "$run/service.log" >&2; exit 1; }
origin=http://127.0.0.1:$port
echo "cadrem-service on $origin (log: $run/service.log)"

: >"$run/addresses"
for name in a b; do
  dir=$run/$name
  as_user mkdir -p "$dir/local" "$dir/data" "$dir/config"
  as_user chmod 700 "$dir"
  out=$dir/desktop.out
  : >"$out"
  [ "$(id -un)" = "$user" ] || chown "$user" "$out"
  extra=()
  [ "$browser" = 1 ] && extra+=(CADREM_DESKTOP_BROWSER=1)
  # runuser keeps this environment; the instance gets only what is named here.
  as_user env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$(getent passwd "$user" | cut -d: -f6)" \
    USER="$user" LANG="${LANG:-C.UTF-8}" DISPLAY="$display" LOCALAPPDATA="$dir/local" \
    XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" CADREM_SERVICE_ORIGIN="$origin" \
    "${extra[@]}" "$desktop_bin" >"$out" 2>"$dir/desktop.log" &
  pids+=($!)
  if [ "$browser" = 1 ]; then
    address=$(first_line "$out") || { echo "run-desktop.sh: instance $name did not start" >&2; cat "$dir/desktop.log" >&2; exit 1; }
    echo "$address" >>"$run/addresses"
    echo "instance $name: open $address (data: $dir/local/Cadrem/Desktop)"
  else
    echo "instance $name: a window on $display (data: $dir/local/Cadrem/Desktop)"
  fi
done
[ "$browser" = 1 ] && echo "screen for capture: DISPLAY=$display"
echo "Ctrl+C ends the service and both instances."
wait -n "${pids[@]}" || true
