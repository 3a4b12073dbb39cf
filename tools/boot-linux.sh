#!/usr/bin/env bash
# Boots Debian's i386 Linux from a GRUB CD in kelvo, headless, and shows the guest's
# console as it arrives; ends when the guest powers off.
#   tools/boot-linux.sh [build folder]     (default: build)
# The guest images are made from Debian's packages by tools/guest/build-guests.sh, once,
# into <build folder>/guest-images (the tests use the same folder).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$top/build}" && pwd)"
images="$build/guest-images"
builder="$top/tools/guest/build-guests.sh"
if [ ! -f "$images/SHA256SUMS" ]; then
  # The builder installs its tools with apt-get: as root it runs as it is, otherwise
  # through sudo, and the images it makes are then handed back to the user.
  if [ "$(id -u)" -eq 0 ]; then
    bash "$builder" "$images" >&2
  elif command -v sudo >/dev/null; then
    sudo bash "$builder" "$images" >&2
    sudo chown -R "$(id -u):$(id -g)" "$images"
  else
    echo "boot-linux: making the guest images needs root (no sudo here); run it once as root" >&2
    exit 1
  fi
fi
cd "$build"
KELVO_GUEST_IMAGES="$images" exec ./kelvo -q -f "$top/tools/linux-cd.rc" -log kelvo-linux.log
