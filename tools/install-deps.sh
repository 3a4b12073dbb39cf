#!/usr/bin/env bash
# Installs the Debian packages that building and testing kelvo need. Quick when they
# are already present; run as root or through sudo.
set -euo pipefail
packages=(cmake ninja-build g++ libgtest-dev nasm seabios ccache python3 qemu-utils
          hdparm xorriso grub-pc-bin grub-common mtools dosfstools vncsnapshot libmpfr-dev
          binutils gcc-multilib)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
