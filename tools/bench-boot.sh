#!/usr/bin/env bash
# Boot benchmark (not a test): Debian's Linux from the GRUB CD to its power-off, in one of
# our programs and in QEMU with TCG (the same SeaBIOS and VGA BIOS), several runs each.
# Runs ours and QEMU's in turn and prints each run's wall time with each pair's ratio,
# the medians, their ratio and our guest instructions per second.
#   tools/bench-boot.sh [--amd64] [--clocks] [--cpus N] [--runs N] [build folder]
#                                                              (defaults: 1 CPU, 3 runs, build)
# By default kelvo boots the i386 CD against qemu-system-i386. With --amd64, kelvodbg
# boots the amd64 CD against qemu-system-x86_64, with the CPU model KELVO_CPU_MODEL
# (default corei5_lynnfield_750; with corei7_sandy_bridge_2600k the guest has AVX); its
# images are those of `tools/guest/build-guests.sh --amd64` in <build folder>/guest-images-amd64,
# which the amd64 boot test makes.
# With --clocks, QEMU stays out: ours boots under the clock the Linux CD ships with
# (tools/linux-cd.rc, the guest's time following the host's) and under "sync=none" in
# turn, and the ratio says what keeping the host's time costs.
# --cpus N boots a machine of N CPUs (QEMU's too): its times against the one-CPU boot's
# say what the CPUs that wait cost.
amd64=0 clocks=0 cpus=1
args=()
while (($#)); do
  case $1 in
    --amd64) amd64=1 ;;
    --clocks) clocks=1 ;;
    --cpus) cpus=$2; shift ;;
    *) args+=("$1") ;;
  esac
  shift
done
set -- "${args[@]+"${args[@]}"}"
source "$(dirname "$0")/bench-common.sh"

if ((amd64)); then
  images="$build/guest-images-amd64" prog=kelvodbg qemu=qemu-system-x86_64 iso=linux-amd64-grub.iso
  model="${KELVO_CPU_MODEL:-corei5_lynnfield_750}"
  missing="run ctest -R guest_boot_images_amd64 once first"
else
  images="$build/guest-images" prog=kelvo qemu=qemu-system-i386 iso=linux-i386-grub.iso
  missing="run tools/boot-linux.sh once first"
fi
if [ ! -f "$images/$iso" ]; then
  echo "no guest images in $images: $missing" >&2
  exit 1
fi
if ((!clocks)) && ! command -v "$qemu" >/dev/null; then
  echo "$qemu is not installed (Debian package qemu-system-x86)" >&2
  exit 1
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if ((amd64)); then
  cat >"$work/boot.rc" <<RC
romimage: file=$images/firmware/bios.bin
vgaromimage: file=$images/firmware/vgabios-stdvga.bin
megs: 128
vga: extension=vbe
pci: enabled=1, chipset=i440fx, slot1=pcivga
display_library: nogui
cpu: model=$model, ips=75000000
ata0-slave: type=cdrom, path=$images/$iso, status=inserted
boot: cdrom
RC
else
  cp "$top/tools/linux-cd.rc" "$work/boot.rc"
fi

seconds() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", b - a}'; }

# One run of ours, then one of QEMU's, in turn: a host whose speed drifts during the
# benchmark then slows both alike, and each pair's ratio is printed beside the medians.
# The second argument, a configuration line, comes after the file's and wins.
run_ours() {
  local r=$1 t0 t1 s n ips
  rm -f "$work/kelvo-com1.txt"
  t0=$EPOCHREALTIME
  (cd "$work" && KELVO_GUEST_IMAGES="$images" "$build/$prog" -q -f boot.rc \
     -log kelvo.log "com1: enabled=1, mode=file, dev=kelvo-com1.txt" "cpu: count=$cpus" ${2:+"$2"} \
     </dev/null >/dev/null 2>&1)
  t1=$EPOCHREALTIME
  grep -aq KELVO-GUEST-POWEROFF "$work/kelvo-com1.txt" || { echo "$prog run $r did not reach the power-off" >&2; exit 1; }
  s=$(seconds "$t0" "$t1")
  n=$(awk '/CPU[0-9]+: [0-9]+ instructions/ {sum += $(NF - 1)} END {printf "%.0f", sum}' "$work/kelvo.log")
  ips=$(awk -v n="$n" -v s="$s" 'BEGIN {printf "%.1f", n / s / 1e6}')
  echo "$prog run $r ($cpus CPUs${2:+, $2}): $s s, $n instructions, $ips million instructions per second"
  kelvo_times+=("$s") kelvo_ips+=("$ips")
}

run_qemu() {
  local r=$1 t0 t1 s
  rm -f "$work/qemu-com1.txt"
  t0=$EPOCHREALTIME
  # No image lock: another QEMU reading the same CD (a test, a second benchmark) would
  # make this one refuse to start.
  "$qemu" -accel tcg -smp "$cpus" -bios "$images/firmware/bios.bin" -L "$images/firmware" -vga std -m 128 \
    -display none -no-reboot -nic none -serial "file:$work/qemu-com1.txt" \
    -drive "file=$images/$iso,format=raw,if=ide,index=2,media=cdrom,readonly=on,file.locking=off" \
    -boot d </dev/null >"$work/qemu-out.txt" 2>&1 || true
  t1=$EPOCHREALTIME
  if ! grep -aqs KELVO-GUEST-POWEROFF "$work/qemu-com1.txt"; then
    echo "qemu run $r did not reach the power-off:" >&2
    cat "$work/qemu-out.txt" >&2
    exit 1
  fi
  s=$(seconds "$t0" "$t1")
  echo "qemu run $r: $s s, ratio $prog/qemu $(awk -v k="${kelvo_times[-1]}" -v q="$s" 'BEGIN {printf "%.2f", k / q}')"
  qemu_times+=("$s")
}

kelvo_times=() kelvo_ips=() qemu_times=()
if ((clocks)); then
  shipped=$(grep -m1 '^clock:' "$top/tools/linux-cd.rc")
  shipped_times=() none_times=()
  for ((r = 1; r <= runs; r++)); do
    run_ours "$r" "$shipped"
    shipped_times+=("${kelvo_times[-1]}")
    run_ours "$r" "clock: sync=none"
    none_times+=("${kelvo_times[-1]}")
    echo "pair $r: ratio shipped/none $(awk -v a="${shipped_times[-1]}" -v b="${none_times[-1]}" 'BEGIN {printf "%.2f", a / b}')"
  done
  a=$(printf '%s\n' "${shipped_times[@]}" | median)
  b=$(printf '%s\n' "${none_times[@]}" | median)
  echo "median wall time to power-off: $prog $a s ($shipped), $b s (clock: sync=none), ratio $(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.2f", a / b}')"
  exit 0
fi
for ((r = 1; r <= runs; r++)); do
  run_ours "$r"
  run_qemu "$r"
done

k=$(printf '%s\n' "${kelvo_times[@]}" | median)
q=$(printf '%s\n' "${qemu_times[@]}" | median)
i=$(printf '%s\n' "${kelvo_ips[@]}" | median)
echo "median wall time to power-off: $prog $k s, $qemu (TCG) $q s, ratio $prog/qemu $(awk -v k="$k" -v q="$q" 'BEGIN {printf "%.1f", k / q}')"
echo "$prog: $i million guest instructions per second (median)"
