#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the shell needs.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev libfuzzer-14-dev clang-format
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libcurl4-openssl-dev nlohmann-json3-dev
  libbrotli-dev brotli libicu-dev libcairo2-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # desktop tests: display, window manager, X11 tools, private D-Bus with a secret service
  xvfb xauth openbox x11-utils xdotool dbus dbus-x11 gnome-keyring libsecret-tools
  # test platform: loopback HTTPS with a test CA, private namespaces
  openssl python3 python3-pytest util-linux iproute2 ca-certificates glib-networking
  # unit tests of the page script
  nodejs
  # packaging checks and measurements
  desktop-file-utils appstream lintian dpkg-dev fakeroot file time imagemagick
)

if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
