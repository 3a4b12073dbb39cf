#!/usr/bin/env bash
# Boot benchmark (not a test): Debian's i386 Linux from the GRUB CD to its power-off, in
# kelvo and in qemu-system-i386 (TCG, the same SeaBIOS and VGA BIOS), several runs each.
# Prints each run's wall time, the medians, their ratio and kelvo's guest instructions
# per second.
#   tools/bench-boot.sh [--runs N] [build folder]     (defaults: 3 runs, build)
source "$(dirname "$0")/bench-common.sh"
images="$build/guest-images"
if [ ! -f "$images/SHA256SUMS" ]; then
  echo "no guest images in $images: run tools/boot-linux.sh once first" >&2
  exit 1
fi
if ! command -v qemu-system-i386 >/dev/null; then
  echo "qemu-system-i386 is not installed (Debian package qemu-system-x86)" >&2
  exit 1
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

seconds() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", b - a}'; }

kelvo_times=() kelvo_ips=()
for ((r = 1; r <= runs; r++)); do
  t0=$EPOCHREALTIME
  (cd "$work" && KELVO_GUEST_IMAGES="$images" "$build/kelvo" -q -f "$top/tools/linux-cd.rc" \
     -log kelvo.log "com1: enabled=1, mode=file, dev=kelvo-com1.txt" </dev/null >/dev/null 2>&1)
  t1=$EPOCHREALTIME
  grep -aq KELVO-GUEST-POWEROFF "$work/kelvo-com1.txt" || { echo "kelvo run $r did not reach the power-off" >&2; exit 1; }
  s=$(seconds "$t0" "$t1")
  n=$(awk '/CPU[0-9]+: [0-9]+ instructions/ {sum += $(NF - 1)} END {printf "%.0f", sum}' "$work/kelvo.log")
  ips=$(awk -v n="$n" -v s="$s" 'BEGIN {printf "%.1f", n / s / 1e6}')
  echo "kelvo run $r: $s s, $n instructions, $ips million instructions per second"
  kelvo_times+=("$s") kelvo_ips+=("$ips")
done

qemu_times=()
for ((r = 1; r <= runs; r++)); do
  t0=$EPOCHREALTIME
  qemu-system-i386 -accel tcg -bios "$images/firmware/bios.bin" -L "$images/firmware" -vga std -m 128 \
    -display none -no-reboot -nic none -serial "file:$work/qemu-com1.txt" \
    -drive "file=$images/linux-i386-grub.iso,format=raw,if=ide,index=2,media=cdrom,readonly=on" \
    -boot d </dev/null >/dev/null 2>&1
  t1=$EPOCHREALTIME
  grep -aq KELVO-GUEST-POWEROFF "$work/qemu-com1.txt" || { echo "qemu run $r did not reach the power-off" >&2; exit 1; }
  s=$(seconds "$t0" "$t1")
  echo "qemu run $r: $s s"
  qemu_times+=("$s")
done

k=$(printf '%s\n' "${kelvo_times[@]}" | median)
q=$(printf '%s\n' "${qemu_times[@]}" | median)
i=$(printf '%s\n' "${kelvo_ips[@]}" | median)
echo "median wall time to power-off: kelvo $k s, qemu-system-i386 (TCG) $q s, ratio kelvo/qemu $(awk -v k="$k" -v q="$q" 'BEGIN {printf "%.1f", k / q}')"
echo "kelvo: $i million guest instructions per second (median)"
