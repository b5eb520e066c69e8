#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run, or, given package names,
# just those (the benchmarks use this for the relays they compare with). Idempotent: when all
# packages are present it prints nothing and changes nothing.
set -euo pipefail

packages=(
  # build tools
  cmake ninja-build g++ make pkg-config git
  # Windows cross build and its test runner
  mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64
  # the Windows installer
  nsis
  # libraries (header-only ones also serve the Windows build)
  libasio-dev nlohmann-json3-dev libfmt-dev libcpp-httplib-dev libstb-dev
  libgcrypt20-dev libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev libcurl4-openssl-dev libx11-dev fonts-inter
  # sd-bus, for the Linux tray icon on the session bus
  libsystemd-dev
  # the window toolkit's X11 tests run on a virtual display; the desktop application's tests find
  # its window by title and run a private session bus for its tray icon
  xvfb xauth xdotool dbus-daemon dbus-bin
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # the local HTTPS server of the update and statistics tests, and its test authority
  python3 openssl
  # the end-to-end lab: network namespaces, veth pairs, counters, a wall clock to step (faketime)
  iproute2 iptables iputils-ping procps psmisc socat faketime
)
[[ $# -gt 0 ]] && packages=("$@")

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [[ "$status" == installed ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  if command -v sudo >/dev/null; then
    exec sudo --preserve-env=DEBIAN_FRONTEND "$0" "$@"
  fi
  echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! apt-get install -y -q --no-install-recommends "${missing[@]}" >/tmp/lanecaster-apt.log 2>&1; then
  apt-get update -q >>/tmp/lanecaster-apt.log 2>&1
  apt-get install -y -q --no-install-recommends "${missing[@]}" >>/tmp/lanecaster-apt.log 2>&1 || {
    tail -n 30 /tmp/lanecaster-apt.log >&2
    exit 1
  }
fi
