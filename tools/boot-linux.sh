#!/usr/bin/env bash
# Boots Debian's i386 Linux from a GRUB CD in kelvo, headless, and shows the guest's
# console as it arrives; ends when the guest powers off.
#   tools/boot-linux.sh [build folder]     (default: build)
# The guest images are made from Debian's packages by the shared guest builder, once,
# into <build folder>/guest-images.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$top/build}" && pwd)"
images="$build/guest-images"
if [ ! -f "$images/SHA256SUMS" ]; then
  builder=""
  for candidate in "$top/../shared/guests/build-guests.sh" /work/shared/guests/build-guests.sh; do
    if [ -z "$builder" ] && [ -f "$candidate" ]; then builder="$candidate"; fi
  done
  if [ -z "$builder" ]; then
    echo "boot-linux: the guest image builder (shared/guests/build-guests.sh) is not on this machine" >&2
    exit 1
  fi
  sudo_cmd=""
  if [ "$(id -u)" != 0 ]; then sudo_cmd="sudo"; fi
  $sudo_cmd bash "$builder" "$images" >&2
fi
cd "$build"
KELVO_GUEST_IMAGES="$images" exec ./kelvo -q -f "$top/tools/linux-cd.rc" -log kelvo-linux.log
