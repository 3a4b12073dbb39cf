#!/usr/bin/env bash
# Boot benchmark (not a test): Debian's amd64 Linux from the GRUB CD to its power-off, in
# kelvodbg and in qemu-system-x86_64 (TCG, the same SeaBIOS and VGA BIOS), several runs
# each. Prints each run's wall time, the medians and their ratio.
#   tools/bench-boot-amd64.sh [--runs N] [build folder]     (defaults: 3 runs, build)
# The CPU model of kelvodbg is KELVO_CPU_MODEL (default corei5_lynnfield_750; with
# corei7_sandy_bridge_2600k the guest has AVX). The images are those of
# `build-guests.sh --amd64`, in <build folder>/guest-images-amd64 (the amd64 boot test
# makes them).
source "$(dirname "$0")/bench-common.sh"
images="$build/guest-images-amd64"
model="${KELVO_CPU_MODEL:-corei5_lynnfield_750}"
if [ ! -f "$images/linux-amd64-grub.iso" ]; then
  echo "no amd64 guest images in $images: run ctest -R guest_boot_images_amd64 once first" >&2
  exit 1
fi
if ! command -v qemu-system-x86_64 >/dev/null; then
  echo "qemu-system-x86_64 is not installed (Debian package qemu-system-x86)" >&2
  exit 1
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cat >"$work/boot.rc" <<RC
romimage: file=$images/firmware/bios.bin
vgaromimage: file=$images/firmware/vgabios-stdvga.bin
megs: 128
vga: extension=vbe
pci: enabled=1, chipset=i440fx, slot1=pcivga
display_library: nogui
cpu: model=$model, ips=75000000
ata0-slave: type=cdrom, path=$images/linux-amd64-grub.iso, status=inserted
boot: cdrom
com1: enabled=1, mode=file, dev=kelvo-com1.txt
RC

seconds() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", b - a}'; }

kelvo_times=()
for ((r = 1; r <= runs; r++)); do
  t0=$EPOCHREALTIME
  (cd "$work" && "$build/kelvodbg" -q -f boot.rc -log kelvo.log </dev/null >/dev/null 2>&1)
  t1=$EPOCHREALTIME
  grep -aq KELVO-GUEST-POWEROFF "$work/kelvo-com1.txt" || { echo "kelvodbg run $r did not reach the power-off" >&2; exit 1; }
  s=$(seconds "$t0" "$t1")
  echo "kelvodbg ($model) run $r: $s s"
  kelvo_times+=("$s")
done

qemu_times=()
for ((r = 1; r <= runs; r++)); do
  t0=$EPOCHREALTIME
  qemu-system-x86_64 -accel tcg -bios "$images/firmware/bios.bin" -L "$images/firmware" -vga std -m 128 \
    -display none -no-reboot -nic none -serial "file:$work/qemu-com1.txt" \
    -drive "file=$images/linux-amd64-grub.iso,format=raw,if=ide,index=2,media=cdrom,readonly=on" \
    -boot d </dev/null >/dev/null 2>&1
  t1=$EPOCHREALTIME
  grep -aq KELVO-GUEST-POWEROFF "$work/qemu-com1.txt" || { echo "qemu run $r did not reach the power-off" >&2; exit 1; }
  s=$(seconds "$t0" "$t1")
  echo "qemu run $r: $s s"
  qemu_times+=("$s")
done

k=$(printf '%s\n' "${kelvo_times[@]}" | median)
q=$(printf '%s\n' "${qemu_times[@]}" | median)
echo "median wall time to power-off: kelvodbg $k s, qemu-system-x86_64 (TCG) $q s, ratio kelvodbg/qemu $(awk -v k="$k" -v q="$q" 'BEGIN {printf "%.1f", k / q}')"
