# Shared pieces of the guest-image tools (sourced by build-guests.sh and make-guest-iso.sh).
#
# Everything they write is dated SOURCE_DATE_EPOCH and carries fixed identities, so that a
# rebuild from the same Debian packages gives the same bytes.

export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-1704067200}   # 2024-01-01 00:00 UTC
export LC_ALL=C TZ=UTC
umask 022

GUEST_TOOLS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
GUEST_ME=${GUEST_ME:-$(basename "$0" .sh)}

# A command that fails where nothing tests it ends the run: say which one.
set -E
trap 'printf "%s: line %d failed: %s\n" "$GUEST_ME" "$LINENO" "$BASH_COMMAND" >&2' ERR

say() { printf '== %s\n' "$*" >&2; }
die() { printf '%s: %s\n' "$GUEST_ME" "$*" >&2; exit 1; }

# The kernel command line of every Linux guest: messages on the serial line and the screen.
# The serial console runs at GRUB's speed: at the kernel's default of 9600 baud each
# character holds the guest for a millisecond with interrupts off, so a boot spent a
# sixth of its instructions polling the line and lost timer ticks (the clock watchdog
# then called the TSC unstable).
GUEST_APPEND="console=ttyS0,115200 console=tty0"
# The modules GRUB needs to boot the guests from a CD (it resolves their own dependencies).
GRUB_CD_MODULES="linux linux16 normal iso9660 biosdisk serial terminal echo test configfile reboot halt"

# Sets every time stamp under a folder to the fixed date.
freeze_dates() {
    find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}

# pack_initramfs DIR OUT.gz: the folder as a compressed newc archive with /dev/console
# and /dev/null in it, which the kernel needs before /init runs.
pack_initramfs() {
    python3 "$GUEST_TOOLS/newc.py" pack "$1" --node dev/console:c:5:1:600 --node dev/null:c:1:3:666 \
        | gzip -n -9 >"$2"
}

# pack_overlay DIR OUT.gz: the folder as a second archive laid over an initramfs.
pack_overlay() {
    python3 "$GUEST_TOOLS/newc.py" pack "$1" | gzip -n -9 >"$2"
}

# The top of every GRUB configuration: the menu on the screen and the serial line, and
# no waiting.
grub_head() {
    printf '%s\n' "serial --unit=0 --speed=115200" "terminal_input console serial" \
        "terminal_output console serial" "set timeout=0" "set default=0"
}

# grub_cd STAGE OUT.iso: a BIOS-bootable GRUB CD of a staged tree whose
# boot/grub/grub.cfg is written. grub-mkrescue puts the current time into the image (its
# volume date and the identity GRUB searches its root by), so it runs on a stopped clock.
grub_cd() {
    local stage=$1 out=$2 log
    log=$(mktemp -t kelvo-grub.XXXXXX)
    freeze_dates "$stage"
    if ! faketime -f "$(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S')" \
        grub-mkrescue -d /usr/lib/grub/i386-pc -o "$out" --install-modules="$GRUB_CD_MODULES" \
        --fonts= --locales= --themes= "$stage" -volid KELVO_GUEST >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        die "grub-mkrescue failed"
    fi
    rm -f "$log"
}

# add_module TREE KVER NAME PARAMS ROOT LIST: the module NAME of the kernel unpacked in
# TREE, and the modules it needs, copied into ROOT/lib/modules/KVER, each with a line
# ("path below the kernel's module folder", then NAME's own PARAMS) appended to LIST in
# the order they load. What LIST or the words of $GUEST_LOADED name already is left out.
# Fails when the kernel has no module NAME.
add_module() {
    local tree=$1 kver=$2 name=$3 params=$4 root=$5 list=$6 deps path rel file
    deps=$(modprobe -d "$tree" -S "$kver" --show-depends "$name" 2>/dev/null | awk '$1 == "insmod" {print $2}' || true)
    [[ -n $deps ]] || return 1
    for path in $deps; do
        rel=${path#"$tree/lib/modules/$kver/"}
        [[ " ${GUEST_LOADED:-} " == *" $rel "* ]] && continue
        awk -v m="$rel" '$1 == m {found = 1} END {exit !found}' "$list" && continue
        mkdir -p "$root/lib/modules/$kver/$(dirname "$rel")"
        cp "$path" "$root/lib/modules/$kver/$rel"
        file=${rel##*/}
        file=${file%%.ko*}
        if [[ ${file//-/_} == "${name//-/_}" ]]; then echo "$rel${params:+ $params}"; else echo "$rel"; fi >>"$list"
    done
}

# need_commands NAME...: stops with the missing ones named.
need_commands() {
    local missing=() c
    for c in "$@"; do command -v "$c" >/dev/null || missing+=("$c"); done
    ((${#missing[@]} == 0)) || die "missing commands: ${missing[*]} (tools/guest/build-guests.sh installs them)"
}
