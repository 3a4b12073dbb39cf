#!/usr/bin/env bash
# make-guest-iso.sh - a GRUB CD of the Linux test guest with files and modules of your own.
#
# Usage: make-guest-iso.sh [--arch i386|amd64] [--probe] [--modules LIST] [--extra DIR]
#                          [--append WORDS] IMAGES OUT.iso
#   IMAGES       a folder made by build-guests.sh (linux-ARCH/ and .cache/debs/ in it)
#   --arch A     the guest's architecture: i386 (the default) or amd64 (build-guests.sh
#                --amd64 makes it)
#   --probe      start from the probe's initramfs: the driver modules loaded, then the
#                PCI, block, network, USB and sound devices listed
#   --modules L  more kernel modules, loaded (with what they depend on) before the
#                listing and /extra/run, taken from the cached kernel package: words
#                NAME or NAME:PARAM,PARAM, e.g. "ne:io=0x300,irq=9 kvm-intel usb-storage"
#   --extra DIR  DIR's files under /extra in the guest; an executable /extra/run runs
#                after the probe, each line it prints shown on the console and the serial
#                line between KELVO-EXTRA-START and KELVO-EXTRA-DONE. The guest has busybox
#                and no C library: build programs with gcc -static (-m32 for i386).
#   --append W   more words for the kernel's command line (e.g. kelvo.shell)
#
# The CD starts its one entry at once (no menu; GRUB on the screen and the serial port at
# 115200 baud), and the guest prints its KELVO- lines and powers off. What is added goes
# into a second archive behind the initramfs, which also carries this folder's /init, so
# that the guest behaves as this version of the tools describes.
set -euo pipefail
GUEST_ME=make-guest-iso
# shellcheck source=tools/guest/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

arch=i386 probe=no extra= append= modules= places=()
while (($#)); do
    case $1 in
        --arch | --extra | --append | --modules)
            (($# >= 2)) || die "$1 needs a value"
            case $1 in
                --arch) arch=$2 ;;
                --extra) extra=$2 ;;
                --append) append=$2 ;;
                --modules) modules=$2 ;;
            esac
            shift ;;
        --probe) probe=yes ;;
        -h | --help) sed -n '2,/^set -e/{/^set -e/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
        -*) die "unknown option $1 (see --help)" ;;
        *) places+=("$1") ;;
    esac
    shift
done
((${#places[@]} == 2)) || die "usage: make-guest-iso.sh [options] IMAGES OUT.iso (see --help)"
[[ $arch == i386 || $arch == amd64 ]] || die "--arch is i386 or amd64, not $arch"
images=$(cd "${places[0]}" 2>/dev/null && pwd) || die "no folder ${places[0]}"
out=${places[1]}
kdir=$images/linux-$arch
if [[ ! -f $kdir/vmlinuz ]]; then
    hint=""
    [[ $arch == amd64 ]] && hint=" --amd64"
    die "no $kdir/vmlinuz: make the images first (tools/guest/build-guests.sh$hint ${places[0]})"
fi
[[ -z $extra || -d $extra ]] || die "--extra: no folder $extra"
need_commands grub-mkrescue xorriso faketime python3 gzip
[[ -z $modules ]] || need_commands dpkg-deb depmod modprobe

work=$(mktemp -d -t kelvo-guest-iso.XXXXXX)
trap 'rm -rf "$work"' EXIT
stage=$work/cd overlay=$work/overlay
mkdir -p "$stage/boot/grub" "$overlay"
cp "$kdir/vmlinuz" "$stage/boot/"
install -m 0755 "$GUEST_TOOLS/guest-init.sh" "$overlay/init"
if [[ -n $extra ]]; then
    mkdir -p "$overlay/extra"
    cp -a "$extra/." "$overlay/extra/"
fi
base=$kdir/initrd.gz
[[ $probe == yes ]] && base=$kdir/initrd-probe.gz

# The named modules and what they need, less what the base archive's list loads already.
add_modules() {
    local deb tree=$work/kernel kver word name params list=$overlay/etc/kelvo-modules-extra
    deb=$(ls "$images"/.cache/debs/linux-image-*_"$arch".deb 2>/dev/null | tail -1) \
        || die "no kernel package in $images/.cache/debs (build-guests.sh keeps it there)"
    mkdir -p "$tree" "$overlay/etc"
    dpkg-deb -x "$deb" "$tree"
    kver=$(ls "$tree/lib/modules" | head -1)
    depmod -b "$tree" "$kver"
    # The plain initramfs has no list.
    GUEST_LOADED=$({ python3 "$GUEST_TOOLS/newc.py" cat "$base" etc/kelvo-modules || true; } | awk '{print $1}')
    GUEST_LOADED=${GUEST_LOADED//$'\n'/ }
    : >"$list"
    for word in $modules; do
        name=${word%%:*} params=
        if [[ $word == *:* ]]; then params=${word#*:}; params=${params//,/ }; fi
        add_module "$tree" "$kver" "$name" "$params" "$overlay" "$list" || die "no module $name in ${deb##*/}"
    done
}
[[ -z $modules ]] || add_modules

freeze_dates "$overlay"
pack_overlay "$overlay" "$work/overlay.gz"
cat "$base" "$work/overlay.gz" >"$stage/boot/initrd.gz"
{
    grub_head
    cat <<EOF
menuentry "kelvo guest: Linux $arch" {
    linux /boot/vmlinuz $GUEST_APPEND $append
    initrd /boot/initrd.gz
}
EOF
} >"$stage/boot/grub/grub.cfg"
grub_cd "$stage" "$out"
echo "$out"
