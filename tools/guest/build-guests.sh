#!/usr/bin/env bash
# build-guests.sh - the guest images of kelvo's boot tests, made from Debian's packages.
#
# Usage: build-guests.sh [--amd64] [--no-install] [OUTDIR]
#   OUTDIR        the folder of the images (default: guest-images in the current folder)
#   --amd64       the 64-bit Linux guest too (Debian's amd64 kernel with busybox)
#   --no-install  install nothing; stop when a tool is missing
#
# The guests are Debian's own software: SeaBIOS, GRUB, SYSLINUX/ISOLINUX, the i386 (686)
# and amd64 kernels, busybox-static, memtest86+ and the iPXE option ROMs. The tools that
# make the images are installed with apt-get; the guests' packages are fetched with
# `apt-get download` into OUTDIR/.cache/debs and unpacked in a scratch folder, so nothing
# of them is installed on this machine. The same packages give the same bytes (see
# OUTDIR/MANIFEST.txt and OUTDIR/SHA256SUMS, written last: a folder without SHA256SUMS is
# unfinished). Runs as root, or as a user once the tools are installed and apt knows the
# i386 architecture (status 3 when something only root can do is missing). Several runs
# at once are safe: they take turns at apt, and two runs for one folder take turns at it.
set -euo pipefail
GUEST_ME=build-guests
# shellcheck source=tools/guest/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

arches=(i386)
install=yes
out=
while (($#)); do
    case $1 in
        --amd64) arches=(i386 amd64) ;;
        --no-install) install=no ;;
        -h | --help) sed -n '2,/^set -e/{/^set -e/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
        -*) die "unknown option $1 (see --help)" ;;
        *) out=$1 ;;
    esac
    shift
done
out=${out:-$PWD/guest-images}
mkdir -p "$out"
out=$(cd "$out" && pwd)
cache=$out/.cache/debs
mkdir -p "$cache"
[[ -e $out/.gitignore ]] || echo '*' >"$out/.gitignore"   # images are never committed

# take_lock FD FILE: waits for the lock on FILE. The file is opened for reading, which
# is all a lock needs, so a user and root can share one that the other made.
take_lock() {
    [[ -e $2 ]] || (umask 0 && : >>"$2") 2>/dev/null || true
    eval "exec $1<\"\$2\""
    flock "$1"
}

# One run at a time for a folder.
take_lock 8 "$out/.lock"
rm -f "$out/SHA256SUMS"
work=$(mktemp -d -t kelvo-guests.XXXXXX)
trap 'rm -rf "$work"' EXIT
: >"$work/versions"

# Fixed identities of the file systems and disks.
VOLUME_ID=4B454C56                     # "KELV"
DISK_ID=0x4b454c56
FLOPPY_MARKER=KELVO-FLOPPY-BOOTED      # the SYSLINUX floppy's menu title
# The hard disk: 32 cylinders of 16 heads and 63 sectors, one active FAT16 partition
# from sector 2048 to the end.
DISK_C=32 DISK_H=16 DISK_S=63
DISK_SECTORS=$((DISK_C * DISK_H * DISK_S))
PART_START=2048
# The device probe's modules (what they need comes along) and the parameters of those
# that cannot find their device: the ISA Sound Blaster 16 at 0x220, IRQ 5, DMA 1 and 5.
PROBE_MODULES="ata_piix sd_mod sr_mod floppy e1000 ne2k-pci uhci-hcd xhci-pci snd-ens1370 snd-sb16"
declare -A MODULE_PARAMS=([snd-sb16]="port=0x220 irq=5 dma8=1 dma16=5 isapnp=0")

# ------------------------------------------------------------------ the packages
TOOL_PACKAGES=(seabios grub-pc-bin grub-common xorriso mtools dosfstools syslinux syslinux-common
               isolinux fdisk kmod gzip faketime python3 util-linux)

apt_lock_file() {
    if [[ -w /run/lock ]]; then echo /run/lock/kelvo-guest-apt.lock; else echo "/tmp/kelvo-guest-apt-$(id -u).lock"; fi
}

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

# What this machine lacks and only root may add ends the run with status 3, which the
# tests report as a skip with this line's reason.
cannot() { printf '%s: %s\n' "$GUEST_ME" "$*" >&2; exit 3; }

apt_updated=no
apt_update() {
    [[ $apt_updated == no ]] || return 0
    [[ $(id -u) == 0 ]] || cannot "apt-get update is needed: run this once as root"
    say "apt-get update"
    apt-get update -qq >&2
    apt_updated=yes
}

install_tools() {
    local missing=() p
    for p in "${TOOL_PACKAGES[@]}"; do installed "$p" || missing+=("$p"); done
    ((${#missing[@]})) || return 0
    [[ $install == yes ]] || cannot "missing packages: ${missing[*]}"
    [[ $(id -u) == 0 ]] || cannot "missing packages (run this as root to install them): ${missing[*]}"
    [[ -d /var/lib/apt/lists && -n $(find /var/lib/apt/lists -name '*Packages*' -print -quit) ]] || apt_update
    say "apt-get install ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        -o DPkg::Lock::Timeout=900 "${missing[@]}" >&2
}

know_arch() {  # apt must know a foreign architecture to fetch its packages
    [[ $1 == "$(dpkg --print-architecture)" ]] && return 0
    dpkg --print-foreign-architectures | grep -qx "$1" && return 0
    [[ $(id -u) == 0 && $install == yes ]] || cannot "apt does not know the $1 architecture: run this once as root"
    say "dpkg --add-architecture $1"
    dpkg --add-architecture "$1"
    apt_updated=no
    apt_update
}

# Each apt-cache or apt-get call may rebuild apt's package cache (seconds where it is
# not kept), so the look-ups are made for every package at once.

# The versioned kernel package of each architecture ("i386 linux-image-6.1.0-NN-686:i386"),
# from the flavour's metapackage: 686 (no PAE) for i386, else 686-pae; amd64 for amd64.
kernel_packages() {
    local metas=() arch
    for arch in "${arches[@]}"; do
        case $arch in
            i386) metas+=(linux-image-686:i386 linux-image-686-pae:i386) ;;
            *) metas+=("linux-image-amd64:$arch") ;;
        esac
    done
    apt-cache depends "${metas[@]}" 2>/dev/null | awk -v native="$(dpkg --print-architecture)" '
        /^[^ ]/ { arch = $1; sub(/^[^:]*:?/, "", arch); if (arch == "") arch = native }
        $1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ && !(arch in done) {
            done[arch] = 1; name = $2; sub(/:.*/, "", name); print arch, name ":" arch }'
}

# The file name a package's .deb has in the cache: NAME_VERSION_ARCH.deb, the arch
# given or this machine's or "all".
deb_matches() {  # deb_matches FILE PACKAGE[:ARCH]
    local file=$1 name=${2%%:*} arch=
    [[ $2 == *:* ]] && arch=${2#*:}
    [[ $file == "${name}_"* ]] || return 1
    if [[ -n $arch ]]; then
        [[ $file == *"_$arch.deb" ]]
    else
        [[ $file == *"_$(dpkg --print-architecture).deb" || $file == *_all.deb ]]
    fi
}

# fetch PACKAGE...: fills debs[PACKAGE] with the cached .deb of the version apt would
# fetch now, downloading what is not cached (or is damaged). Without apt's lists or a
# network the newest cached .deb of each package serves.
declare -A debs
fetch() {
    local plan pkg line file size sum missing=()
    if ! plan=$(apt-get download --print-uris "$@" 2>/dev/null) || [[ -z $plan ]]; then
        local deb newest
        for pkg in "$@"; do
            newest=
            for deb in "$cache"/*.deb; do
                [[ -f $deb ]] && deb_matches "${deb##*/}" "$pkg" && newest=$deb
            done
            [[ -n $newest ]] || die "apt cannot fetch $pkg and no copy of it is cached"
            say "apt cannot tell the version of $pkg: using the cached ${newest##*/}"
            debs[$pkg]=$newest
        done
        return
    fi
    for pkg in "$@"; do
        line=
        while read -r _ file size sum; do
            if deb_matches "$file" "$pkg"; then line="$file $size ${sum#*:}"; break; fi
        done <<<"$plan"
        [[ -n $line ]] || die "apt does not say where $pkg comes from"
        read -r file size sum <<<"$line"
        debs[$pkg]=$cache/$file
        if ! [[ -f $cache/$file && $(stat -c %s "$cache/$file") == "$size" ]] \
            || ! sha256sum --status -c <<<"$sum  $cache/$file"; then
            rm -f "$cache/$file"
            missing+=("$pkg")
        fi
    done
    ((${#missing[@]})) || return 0
    say "apt-get download ${missing[*]}"
    # As root apt downloads as a user of its own, who may not write here.
    (cd "$cache" && apt-get download -qq -o APT::Sandbox::User=root "${missing[@]}" >&2) \
        || die "apt-get download ${missing[*]} failed"
    for pkg in "${missing[@]}"; do
        [[ -f ${debs[$pkg]} ]] || die "apt-get download left no ${debs[$pkg]##*/}"
    done
}

# unpack DEB FOLDER
unpack() {
    rm -rf "$2"
    mkdir -p "$2"
    dpkg-deb -x "$1" "$2"
}

# Installing, adding architectures and downloading take turns with other runs: apt and
# dpkg refuse a second user of their lists and database.
take_lock 9 "$(apt_lock_file)"
install_tools
need_commands grub-mkrescue xorriso mcopy mkfs.fat syslinux sfdisk depmod modprobe faketime python3 gzip
for arch in "${arches[@]}"; do know_arch "$arch"; done
declare -A kernel
kernels=$(kernel_packages)
if [[ -z $kernels ]] && [[ $(id -u) == 0 ]]; then
    apt_update
    kernels=$(kernel_packages)
fi
packages=(memtest86+ ipxe-qemu)
for arch in "${arches[@]}"; do
    kernel[$arch]=$(awk -v a="$arch" '$1 == a {print $2}' <<<"$kernels")
    if [[ -z ${kernel[$arch]} ]]; then   # offline: the kernel that is cached
        deb=$(ls "$cache"/linux-image-[0-9]*_"$arch".deb 2>/dev/null | tail -1) \
            || die "apt knows no Debian kernel for $arch and none is cached"
        deb=${deb##*/}
        kernel[$arch]=${deb%%_*}:$arch
    fi
    packages+=("${kernel[$arch]}" "busybox-static:$arch")
done
fetch "${packages[@]}"
flock -u 9
for pkg in "${packages[@]}"; do
    printf '%s %s\n' "$pkg" "$(dpkg-deb -f "${debs[$pkg]}" Version)" >>"$work/versions"
done
for arch in "${arches[@]}"; do
    unpack "${debs[${kernel[$arch]}]}" "$work/kernel-$arch"
    unpack "${debs[busybox-static:$arch]}" "$work/busybox-$arch"
done
unpack "${debs[memtest86+]}" "$work/memtest"
unpack "${debs[ipxe-qemu]}" "$work/ipxe"
for p in seabios grub-pc-bin syslinux isolinux xorriso mtools dosfstools; do
    printf '%s %s (tool)\n' "$p" "$(dpkg-query -W -f='${Version}' "$p")" >>"$work/versions"
done
MEMTEST=$work/memtest/boot/memtest86+ia32.bin
[[ -f $MEMTEST ]] || die "memtest86+ has no boot/memtest86+ia32.bin"

# ------------------------------------------------------------------ firmware
build_firmware() {
    local fw=$out/firmware rom
    rm -rf "$fw"
    mkdir -p "$fw"
    cp /usr/share/seabios/{bios.bin,bios-256k.bin,vgabios-stdvga.bin,vgabios-cirrus.bin} "$fw/"
    # iPXE: the e1000's legacy ROM (PCI id 8086:100e) and the NE2000 PCI's two, which
    # carry the id 0000:0000; the efi- one is the same x86 image followed by an EFI one.
    for rom in pxe-e1000.rom pxe-ne2k_pci.rom efi-ne2k_pci.rom; do
        cp "$work/ipxe/usr/lib/ipxe/qemu/$rom" "$fw/"
    done
}

# ------------------------------------------------------------------ Linux
# initramfs ARCH KVER DEST: DEST/initrd.gz (busybox and /init) and DEST/initrd-probe.gz
# (the same with the probe's modules and their list).
initramfs() {
    local arch=$1 kver=$2 dest=$3 root=$work/root-$arch tree=$work/kernel-$arch applet
    rm -rf "$root"
    mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,dev,proc,sys,etc,tmp,root}
    cp "$work/busybox-$arch/bin/busybox" "$root/bin/"
    ln -s busybox "$root/bin/sh"
    # The applets' links; where this machine cannot run the guest's busybox, /init makes
    # them at boot.
    for applet in $("$root/bin/busybox" --list-full 2>/dev/null || true); do
        [[ -e $root/$applet || -L $root/$applet ]] && continue
        mkdir -p "$root/$(dirname "$applet")"
        ln -s /bin/busybox "$root/$applet"
    done
    install -m 0755 "$GUEST_TOOLS/guest-init.sh" "$root/init"
    pack_initramfs "$root" "$dest/initrd.gz"

    depmod -b "$tree" "$kver"
    local module list=$root/etc/kelvo-modules
    : >"$list"
    for module in $PROBE_MODULES; do
        add_module "$tree" "$kver" "$module" "${MODULE_PARAMS[$module]:-}" "$root" "$list" \
            || say "no module $module in the $kver kernel"
    done
    pack_initramfs "$root" "$dest/initrd-probe.gz"
}

# The SYSLINUX menu of the ISOLINUX CD and of the hard disk: Linux, the device probe, a
# shell.
syslinux_cfg() {
    cat <<EOF
SERIAL 0 115200
PROMPT 0
TIMEOUT 0
DEFAULT linux
LABEL linux
  LINUX /vmlinuz
  INITRD /initrd.gz
  APPEND $GUEST_APPEND
LABEL probe
  LINUX /vmlinuz
  INITRD /initrd-probe.gz
  APPEND $GUEST_APPEND
LABEL shell
  LINUX /vmlinuz
  INITRD /initrd.gz
  APPEND $GUEST_APPEND kelvo.shell
EOF
}

# The boot media of one architecture's Linux, from the files in KDIR.
linux_media() {
    local arch=$1 kdir=$2 stage
    # A GRUB CD (El Torito, no emulation; GRUB's 32-bit "linux" boot).
    stage=$work/grub-$arch
    mkdir -p "$stage/boot/grub"
    cp "$kdir"/{vmlinuz,initrd.gz,initrd-probe.gz} "$stage/boot/"
    if [[ $arch == i386 ]]; then cp "$MEMTEST" "$stage/boot/memtest.bin"; fi
    {
        grub_head
        cat <<EOF
menuentry "kelvo guest: Linux $arch" {
    linux /boot/vmlinuz $GUEST_APPEND
    initrd /boot/initrd.gz
}
menuentry "kelvo guest: Linux $arch, device probe" {
    linux /boot/vmlinuz $GUEST_APPEND
    initrd /boot/initrd-probe.gz
}
menuentry "kelvo guest: Linux $arch, shell on tty0" {
    linux /boot/vmlinuz $GUEST_APPEND kelvo.shell
    initrd /boot/initrd.gz
}
EOF
        if [[ $arch == i386 ]]; then memtest_entry; fi
    } >"$stage/boot/grub/grub.cfg"
    grub_cd "$stage" "$out/linux-$arch-grub.iso"

    # A GRUB CD that starts the shell at once: a prompt on the screen and the serial line.
    stage=$work/shell-$arch
    mkdir -p "$stage/boot/grub"
    cp "$kdir"/{vmlinuz,initrd.gz} "$stage/boot/"
    {
        grub_head
        cat <<EOF
menuentry "kelvo guest: Linux $arch, shell" {
    linux /boot/vmlinuz $GUEST_APPEND kelvo.shell
    initrd /boot/initrd.gz
}
EOF
    } >"$stage/boot/grub/grub.cfg"
    grub_cd "$stage" "$out/linux-$arch-shell.iso"

    # An ISOLINUX CD (no emulation with a boot information table; the 16-bit boot).
    stage=$work/isolinux-$arch
    mkdir -p "$stage/isolinux"
    cp "$kdir"/{vmlinuz,initrd.gz,initrd-probe.gz} "$stage/"
    cp /usr/lib/ISOLINUX/isolinux.bin /usr/lib/syslinux/modules/bios/ldlinux.c32 "$stage/isolinux/"
    syslinux_cfg >"$stage/isolinux/isolinux.cfg"
    freeze_dates "$stage"
    xorriso -as mkisofs -quiet -o "$out/linux-$arch-isolinux.iso" -R -V KELVO_ISOLINUX \
        -b isolinux/isolinux.bin -c isolinux/boot.cat -no-emul-boot -boot-load-size 4 \
        -boot-info-table "$stage" 2>"$work/xorriso.log" || { cat "$work/xorriso.log" >&2; die "xorriso failed"; }

    # A hard disk: SYSLINUX's master boot record and one active FAT16 partition.
    local disk=$out/linux-$arch-hdd.img part=$work/partition-$arch.img
    local part_sectors=$((DISK_SECTORS - PART_START))
    rm -f "$disk" "$part"
    truncate -s $((DISK_SECTORS * 512)) "$disk"
    printf 'label: dos\nlabel-id: %s\nunit: sectors\nstart=%d, size=%d, type=6, bootable\n' \
        "$DISK_ID" "$PART_START" "$part_sectors" | sfdisk -q "$disk" >/dev/null
    dd if=/usr/lib/syslinux/mbr/mbr.bin of="$disk" bs=440 count=1 conv=notrunc status=none
    mkfs.fat -C -F 16 -g "$DISK_H/$DISK_S" -h "$PART_START" -i "$VOLUME_ID" -n KELVO-HDD --invariant \
        "$part" $((part_sectors / 2)) >/dev/null
    stage=$work/disk-$arch
    mkdir -p "$stage"
    cp "$kdir"/{vmlinuz,initrd.gz,initrd-probe.gz} "$stage/"
    syslinux_cfg >"$stage/syslinux.cfg"
    fat_install "$part" "$stage"
    dd if="$part" of="$disk" bs=512 seek="$PART_START" conv=notrunc status=none
}

memtest_entry() {
    cat <<'EOF'
menuentry "memtest86+ (serial console)" {
    linux16 /boot/memtest.bin console=ttyS0,115200
}
EOF
}

# fat_install IMAGE FOLDER: SYSLINUX on a FAT file system, then the folder's files.
fat_install() {
    syslinux --install "$1"
    freeze_dates "$2"
    MTOOLS_SKIP_CHECK=1 mcopy -m -i "$1" "$2"/* ::/
}

build_linux() {
    local arch=$1 tree=$work/kernel-$arch kver kdir=$out/linux-$arch
    kver=$(ls "$tree/lib/modules")
    [[ -f $tree/boot/vmlinuz-$kver ]] || die "${kernel[$arch]} has no boot/vmlinuz-$kver"
    rm -rf "$kdir"
    mkdir -p "$kdir"
    cp "$tree/boot/vmlinuz-$kver" "$kdir/vmlinuz"
    cp "$tree/boot/config-$kver" "$kdir/config"
    initramfs "$arch" "$kver" "$kdir"
    linux_media "$arch" "$kdir"
}

# ------------------------------------------------------------------ floppies, memtest86+
build_floppies() {
    # SYSLINUX with a menu whose title is the marker (the menu draws on the screen and the
    # serial line); after a second its default entry powers off through APM. The others
    # start memtest86+ and the first hard disk.
    local floppy=$out/floppy-syslinux.img stage=$work/floppy
    rm -f "$floppy"
    mkdir -p "$stage"
    mkfs.fat -C -i "$VOLUME_ID" -n KELVO-FD --invariant "$floppy" 1440 >/dev/null
    cp /usr/lib/syslinux/modules/bios/{menu,poweroff,chain,libcom32,libutil}.c32 "$stage/"
    cp "$MEMTEST" "$stage/memtest.bin"
    cat >"$stage/syslinux.cfg" <<EOF
SERIAL 0 115200
UI menu.c32
MENU TITLE $FLOPPY_MARKER syslinux floppy
PROMPT 0
TIMEOUT 10
DEFAULT poweroff
LABEL poweroff
  MENU LABEL Power off (APM)
  COM32 poweroff.c32
LABEL memtest
  MENU LABEL memtest86+ (serial console)
  LINUX memtest.bin
  APPEND console=ttyS0,115200
LABEL hd
  MENU LABEL Boot first hard disk
  COM32 chain.c32
  APPEND hd0
EOF
    fat_install "$floppy" "$stage"

    # memtest86+ starts with a floppy boot sector of its own.
    cp "$MEMTEST" "$out/floppy-memtest.img"
    truncate -s 1474560 "$out/floppy-memtest.img"
}

build_memtest_cds() {
    local stage=$work/grub-memtest
    mkdir -p "$stage/boot/grub"
    cp "$MEMTEST" "$stage/boot/memtest.bin"
    { grub_head; memtest_entry; } >"$stage/boot/grub/grub.cfg"
    grub_cd "$stage" "$out/memtest-grub.iso"
    # Debian's own CD: a 1.44 MB floppy image behind El Torito.
    cp "$work/memtest/usr/lib/memtest86+/memtest86+ia32.iso" "$out/"
}

# ------------------------------------------------------------------ the run
say "firmware"
build_firmware
for arch in "${arches[@]}"; do
    say "Linux $arch"
    build_linux "$arch"
done
say "floppies and memtest86+"
build_floppies
build_memtest_cds

{
    echo "# kelvo guest images, made by tools/guest/build-guests.sh"
    echo "# SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH"
    echo "# hard disk images: CHS $DISK_C/$DISK_H/$DISK_S, $DISK_SECTORS sectors, partition 1 at LBA $PART_START"
    echo "# Debian packages used:"
    sed 's/^/#   /' "$work/versions"
} >"$out/MANIFEST.txt"
(cd "$out" && find . -path ./.cache -prune -o -path ./qemu-logs -prune -o -type f ! -name '.*' \
    ! -name SHA256SUMS ! -name MANIFEST.txt -print | sed 's|^\./||' | sort | xargs sha256sum) >"$work/sums"
mv "$work/sums" "$out/SHA256SUMS"

echo "Guest images in $out:"
while read -r sum file; do
    printf '  %-34s %10s  %.16s\n' "$file" "$(stat -c %s "$out/$file")" "$sum"
done <"$out/SHA256SUMS"
echo "(sizes in bytes, sha256 abridged; package versions in MANIFEST.txt)"
