#!/usr/bin/env bash
# Installs the Debian packages that building and testing kelvo need. Quick when they
# are already present. Run it as root (a fresh machine may have no sudo) or as a user who
# may use sudo: the script asks for root itself only when something is missing.
set -euo pipefail
packages=(cmake ninja-build g++ libgtest-dev nasm seabios ccache python3 qemu-utils
          hdparm xorriso grub-pc-bin grub-common mtools dosfstools vncsnapshot libmpfr-dev
          binutils gcc-multilib tshark xxd pkg-config libsdl2-dev libasound2-dev sox
          libpcap0.8 tcpdump dnsmasq-base iproute2 ethtool pulseaudio pulseaudio-utils
          xvfb xauth xdotool imagemagick libx11-dev libgtk-3-dev
          python3-gi gir1.2-atspi-2.0 at-spi2-core dbus clang libclang-rt-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps: missing packages (${missing[*]}); run this script as root" >&2
    exit 1
  fi
  as_root=(sudo env DEBIAN_FRONTEND=noninteractive)
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
