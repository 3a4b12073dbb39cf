#!/usr/bin/env bash
# Boots Debian's i386 Linux from a GRUB CD in kelvo, headless, and shows the guest's
# console as it arrives; ends when the guest powers off.
#   tools/boot-linux.sh [--shell] [build folder]     (default: build)
# With --shell the guest starts a shell instead, on the first serial port, which this
# script connects to the terminal (through a TCP port on 127.0.0.1); Ctrl-] ends the run.
# The guest images are made from Debian's packages by tools/guest/build-guests.sh, once,
# into <build folder>/guest-images (the tests use the same folder).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
shell=no
if [ "${1:-}" = --shell ]; then shell=yes; shift; fi
build="$(cd "${1:-$top/build}" && pwd)"
images="$build/guest-images"
builder="$top/tools/guest/build-guests.sh"
# A folder of an older builder lacks the newest image, the shell CD: it is made again.
if [ ! -f "$images/SHA256SUMS" ] || [ ! -f "$images/linux-i386-shell.iso" ]; then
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
if [ $shell = no ]; then
  KELVO_GUEST_IMAGES="$images" exec ./kelvo -q -f "$top/tools/linux-cd.rc" -log kelvo-linux.log
fi

# The shell: the serial port waits for this script on a free port of 127.0.0.1.
port=
for try in 1 2 3 4 5 6 7 8; do
  candidate=$((20000 + RANDOM % 20000))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
done
[ -n "$port" ] || { echo "boot-linux: no free TCP port found" >&2; exit 1; }
KELVO_GUEST_IMAGES="$images" ./kelvo -q -f "$top/tools/linux-cd.rc" -log kelvo-linux.log \
  "ata0-slave: type=cdrom, path=$images/linux-i386-shell.iso, status=inserted" \
  "com1: enabled=1, mode=socket-server, dev=127.0.0.1:$port" &
kelvo=$!
connected=no
for try in $(seq 1 100); do
  if exec 3<>"/dev/tcp/127.0.0.1/$port" 2>/dev/null; then connected=yes; break; fi
  kill -0 $kelvo 2>/dev/null || break
  sleep 0.1
done
if [ $connected = no ]; then
  kill $kelvo 2>/dev/null
  wait $kelvo
  exit 1
fi
echo "boot-linux: the guest's serial console; Ctrl-] ends the run" >&2
cat <&3 &
reader=$!
saved=$(stty -g 2>/dev/null || true)
[ -z "$saved" ] || stty raw -echo
# Each key goes to the guest as it is typed (Enter as a carriage return), until Ctrl-].
while IFS= read -r -s -n 1 key; do
  [ "$key" = $'\x1d' ] && break
  if [ -z "$key" ]; then printf '\r' >&3; else printf '%s' "$key" >&3; fi
done
[ -z "$saved" ] || stty "$saved"
exec 3>&-
kill $reader 2>/dev/null || true
kill -TERM $kelvo 2>/dev/null || true
wait $kelvo
