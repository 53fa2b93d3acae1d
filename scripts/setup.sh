#!/usr/bin/env bash
# Installs every package the build and the tests need on Debian 12. Idempotent: apt is touched only when
# something is missing. Usage: setup.sh [group ...]   groups: base (default), fuzz, bench
set -euo pipefail

base=(
  build-essential cmake ninja-build pkg-config git ccache
  lld  # links the sanitizer build's test executables
  libssl-dev libboost1.81-dev libboost-url1.81-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev
  libssh-dev
  openssh-client
  acl
  libacl1-dev
  procps
  sqlite3
  libicu-dev
  iproute2
  libsystemd-dev
  dbus-daemon
  openssl
  libglib2.0-dev libnice-dev libusrsctp-dev
  libzxing-dev libpng-dev libturbojpeg0-dev libzip-dev
  libxcb1-dev libxcb-randr0-dev libxcb-shm0-dev libxcb-render0-dev libxcb-composite0-dev
  libxcb-res0-dev libxcb-xfixes0-dev libxcb-damage0-dev libxcb-xtest0-dev libcairo2-dev
  fonts-dejavu-core fonts-wqy-microhei xvfb openbox coturn chromium
  libx264-dev
  libswscale-dev
  golang-go
  golang-github-hashicorp-yamux-dev
  ffmpeg
  libxcb-screensaver0-dev
  xdg-utils  # the URL-scheme registration and opening a browser
  libcurl4-openssl-dev  # the update check
  clang-16 libc++-16-dev libc++abi-16-dev  # the lock check (cmake/CadremThreadSafety.cmake)
)
bench=(openssh-server)
bench+=(linux-perf)  # profiling the benchmarks (perf record -g)
bench+=(rsync socat)  # the file-transfer benchmark's baselines
# The data-channel benchmark's baseline peer stack, built offline in GOPATH mode from Debian's
# Go sources (bench/rtc/CMakeLists.txt).
bench+=(golang-go golang-github-pion-webrtc.v3-dev)
fuzz=(clang-16 llvm-16 libfuzzer-16-dev libclang-rt-16-dev libc++-16-dev libc++abi-16-dev)
# The desktop window and its page. gstreamer1.0-libav is only a Recommends of WebKitGTK but decodes
# H.264; x11-utils gives the window tests xwininfo.
base+=(libwebkit2gtk-4.1-dev libgtk-3-dev gstreamer1.0-libav gstreamer1.0-plugins-good x11-utils)
# GNOME Wayland: mutter's ScreenCast and RemoteDesktop with frames through PipeWire; a headless
# mutter with pipewire and wireplumber (without it no frame arrives) runs the Wayland tests, whose
# test client is built from the xdg-shell protocol.
base+=(mutter pipewire pipewire-bin wireplumber libpipewire-0.3-dev libwayland-dev wayland-protocols libwayland-bin)
# A single window on GNOME goes through the ScreenCast portal and its GNOME back-end's dialog.
base+=(xdg-desktop-portal xdg-desktop-portal-gnome)

groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(base)
want=()
for g in "${groups[@]}"; do
  case "$g" in
    base) want+=("${base[@]}") ;;
    fuzz) want+=("${fuzz[@]}") ;;
    bench) want+=("${bench[@]}") ;;
    *) echo "setup.sh: unknown group $g" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup.sh: missing packages (${missing[*]}); run as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # Packages that bring a daemon (sshd for the benchmarks) must not start it.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  apt-get install -y -q --no-install-recommends "${missing[@]}"
  # The default Boost (1.74) must never come in beside 1.81.
  if dpkg-query -W -f='${Status}' libboost-dev 2>/dev/null | grep -q 'install ok installed'; then
    echo "setup.sh: libboost-dev (1.74) is installed and conflicts with Boost 1.81" >&2
    exit 1
  fi
fi

# The page (web/) builds with Node 20.19 or later and the npm that comes with it (the machine's
# nodejs package bundles npm 11). Debian's own nodejs 18 is too old, and Debian's npm package must
# not be installed beside the bundled one.
if [[ " ${groups[*]} " == *" base "* ]]; then
  if ! command -v node >/dev/null || ! command -v npm >/dev/null ||
     ! node -e 'const [a,b]=process.versions.node.split(".").map(Number);process.exit(a>20||(a===20&&b>=19)?0:1)'; then
    echo "setup.sh: the page needs Node.js 20.19 or later with its bundled npm (found: $(node --version 2>/dev/null || echo none))" >&2
    exit 1
  fi
  if dpkg-query -W -f='${Status}' npm 2>/dev/null | grep -q 'install ok installed'; then
    echo "setup.sh: Debian's npm package is installed beside the npm of nodejs; remove it" >&2
    exit 1
  fi
  # npm ci again only when the lock changed since the last install.
  web="$(cd "$(dirname "$0")/.." && pwd)/web"
  stamp="$web/node_modules/.cadrem-lock.sha256"
  want_sum="$(sha256sum "$web/package-lock.json" | cut -d' ' -f1)"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want_sum" ]; then
    (cd "$web" && npm ci --no-audit --no-fund)
    echo "$want_sum" > "$stamp"
  fi
fi
