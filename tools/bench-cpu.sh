#!/usr/bin/env bash
# CPU benchmark (not a test): the mixed integer workload of tests/cpu_bench_mixed (about
# 1.1 billion guest instructions: CRC-32, quicksort, a hash table, string handling) as the
# system ROM of kelvo and kelvodbg, under qemu-system-i386 with TCG (when installed), and
# natively as a 32-bit host process: the same machine code each time. Prints each run's
# time, the million instructions per second of each and the ratios, medians of N runs.
#   tools/bench-cpu.sh [--runs N] [build folder]     (defaults: 3 runs, build)
source "$(dirname "$0")/bench-common.sh"
data="$build/tests/cpu_bench_mixed"
rom="$data/mixed_1280.bin"
native="$data/mixed_native"
if [ ! -f "$rom" ] || [ ! -x "$native" ]; then
  echo "the workload is not built: cmake --build $build --target kv_bench_mixed" >&2
  exit 1
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
printf 'romimage: file="%s", address=0xf0000\nmegs: 32\ndisplay_library: nogui\nport_e9_hack: enabled=1\nlog: log.txt\n' \
  "$rom" > "$work/mixed.rc"

seconds() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", b - a}'; }
mips() { awk -v n="$1" -v s="$2" 'BEGIN {printf "%.0f", n / s / 1e6}'; }

checksum=""
check() {  # the checksum every way must print
  local got
  got=$(grep -ao 'mixed workload checksum [0-9a-f]*' "$1" | head -1)
  [ -n "$got" ] || { echo "$2 printed no checksum" >&2; exit 1; }
  if [ -z "$checksum" ]; then checksum=$got; elif [ "$got" != "$checksum" ]; then
    echo "$2 printed '$got', expected '$checksum'" >&2; exit 1
  fi
}

count=""
declare -A median_s
for prog in kelvo kelvodbg; do
  times=()
  for ((r = 1; r <= runs; r++)); do
    rm -f "$work/log.txt"
    t0=$EPOCHREALTIME
    (cd "$work" && "$build/$prog" -q -f mixed.rc </dev/null >"$work/out.txt" 2>&1)
    t1=$EPOCHREALTIME
    check "$work/out.txt" "$prog"
    n=$(awk '/CPU[0-9]+: [0-9]+ instructions/ {sum += $(NF - 1)} END {printf "%.0f", sum}' "$work/log.txt")
    count=${count:-$n}
    s=$(seconds "$t0" "$t1")
    echo "$prog run $r: $s s, $n instructions"
    times+=("$s")
  done
  median_s[$prog]=$(printf '%s\n' "${times[@]}" | median)
done

times=()
for ((r = 1; r <= runs; r++)); do
  "$native" 1280 >"$work/native.txt"
  check "$work/native.txt" native
  s=$(awk '/native seconds/ {print $3}' "$work/native.txt")
  echo "native run $r: $s s"
  times+=("$s")
done
median_s[native]=$(printf '%s\n' "${times[@]}" | median)

if command -v qemu-system-i386 >/dev/null; then
  times=()
  for ((r = 1; r <= runs; r++)); do
    rm -f "$work/qemu.txt"
    t0=$EPOCHREALTIME
    # The ROM ends by writing to the exit device's port; QEMU then exits with status 1.
    qemu-system-i386 -accel tcg -bios "$rom" -m 32 -display none -nic none -no-reboot \
      -debugcon "file:$work/qemu.txt" -device isa-debug-exit,iobase=0xf4,iosize=4 </dev/null >/dev/null 2>&1 || true
    t1=$EPOCHREALTIME
    check "$work/qemu.txt" qemu
    s=$(seconds "$t0" "$t1")
    echo "qemu run $r: $s s"
    times+=("$s")
  done
  median_s[qemu]=$(printf '%s\n' "${times[@]}" | median)
else
  echo "qemu-system-i386 is not installed (Debian package qemu-system-x86): no QEMU figure"
fi

echo
echo "$count guest instructions each, $checksum; medians of $runs runs:"
for way in kelvo kelvodbg qemu native; do
  [ -n "${median_s[$way]:-}" ] || continue
  printf '%-9s %8s s  %6s million instructions per second\n' "$way" "${median_s[$way]}" \
    "$(mips "$count" "${median_s[$way]}")"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
echo "kelvodbg/kelvo time: $(ratio "${median_s[kelvodbg]}" "${median_s[kelvo]}")"
[ -n "${median_s[qemu]:-}" ] && echo "kelvo/qemu time: $(ratio "${median_s[kelvo]}" "${median_s[qemu]}")"
echo "kelvo/native time: $(ratio "${median_s[kelvo]}" "${median_s[native]}")"
