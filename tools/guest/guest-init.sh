#!/bin/sh
# The /init of kelvo's Linux test guest (busybox, no C library).
#
# It reports what the guest sees in lines that start with KELVO-, on the console and
# always on the first serial port too, then powers off through ACPI:
#   KELVO-GUEST-BOOTED arch=... kernel=... uptime=...
#   KELVO-CPU (model name, then flags), KELVO-UNAME, KELVO-CMDLINE
#   with a module list (/etc/kelvo-modules, /etc/kelvo-modules-extra): the modules
#     loaded, then KELVO-PCI, KELVO-BLK, KELVO-NET, KELVO-USB, KELVO-SND lines and
#     KELVO-PROBE-DONE
#   with an executable /extra/run: KELVO-EXTRA-START, what it prints, KELVO-EXTRA-DONE
#   KELVO-GUEST-POWEROFF (or, with "kelvo.shell" on the command line, KELVO-SHELL and a
#     shell on the console and one on the first serial port instead of the power-off)
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
mount -t proc proc /proc 2>/dev/null || /bin/busybox mount -t proc proc /proc
# An archive made where the guest's busybox could not run holds no applet links yet.
[ -x /bin/mount ] || /bin/busybox --install -s
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null
# Without a console at start the kernel gave us no standard files.
[ -t 1 ] || exec </dev/console >/dev/console 2>&1

# The console is the last console= device; when that is not the serial port, every
# report goes there as well, so that a test reading the serial line sees it.
mirror=yes
read -r consoles </sys/class/tty/console/active 2>/dev/null
case " $consoles" in *" ttyS0") mirror=no ;; esac

report() {
    echo "$*"
    if [ $mirror = yes ]; then echo "$*" 2>/dev/null >/dev/ttyS0; fi
    return 0
}
uptime_now() { read -r seconds _ </proc/uptime; echo "$seconds"; }
sysfs_name() { basename "$(readlink "$1")"; }

report "KELVO-GUEST-BOOTED arch=$(uname -m) kernel=$(uname -r) uptime=$(uptime_now)"
report "KELVO-CPU $(grep -m1 '^model name' /proc/cpuinfo)"
report "KELVO-CPU $(grep -m1 '^flags' /proc/cpuinfo)"
report "KELVO-UNAME $(uname -a)"
report "KELVO-CMDLINE $(cat /proc/cmdline)"

load_modules() {  # each line: a module's path below the kernel's folder, then its parameters
    while read -r module params; do
        [ -n "$module" ] || continue
        # shellcheck disable=SC2086  # the parameters are separate words
        insmod "/lib/modules/$(uname -r)/$module" $params 2>/dev/null \
            || report "KELVO-PROBE insmod failed: ${module##*/}"
    done <"$1"
}

list_devices() {
    for dev in /sys/bus/pci/devices/*; do
        [ -e "$dev/vendor" ] || continue
        driver=-
        [ -e "$dev/driver" ] && driver=$(sysfs_name "$dev/driver")
        read -r vendor <"$dev/vendor"
        read -r device <"$dev/device"
        read -r class <"$dev/class"
        report "KELVO-PCI ${dev##*/} ${vendor#0x}:${device#0x} class=${class#0x} driver=$driver"
    done
    for blk in /sys/block/*; do
        name=${blk##*/}
        case $name in loop* | ram*) continue ;; esac
        # The first 64 KB, to compare with the image: head -c 65536 IMAGE | md5sum
        sum=$(timeout 20 dd if="/dev/$name" bs=2048 count=32 2>/dev/null | md5sum)
        report "KELVO-BLK $name sectors=$(cat "$blk/size") first64k-md5=${sum%% *}"
    done
    for net in /sys/class/net/*; do
        [ "${net##*/}" != lo ] && [ -e "$net/address" ] || continue
        driver=-
        [ -e "$net/device/driver" ] && driver=$(sysfs_name "$net/device/driver")
        report "KELVO-NET ${net##*/} mac=$(cat "$net/address") driver=$driver"
    done
    for usb in /sys/bus/usb/devices/*; do
        [ -e "$usb/idVendor" ] || continue
        report "KELVO-USB ${usb##*/} $(cat "$usb/idVendor"):$(cat "$usb/idProduct") $(cat "$usb/product" 2>/dev/null)"
    done
    if [ -e /proc/asound/cards ]; then
        while read -r line; do report "KELVO-SND $line"; done </proc/asound/cards
    fi
}

probe=no
for list in /etc/kelvo-modules /etc/kelvo-modules-extra; do
    [ -f $list ] || continue
    load_modules $list
    probe=yes
done
if [ $probe = yes ]; then
    sleep 2   # disks, CD drives and USB devices are found a little after their driver loads
    list_devices
    report "KELVO-PROBE-DONE uptime=$(uptime_now)"
fi

if [ -x /extra/run ]; then
    report "KELVO-EXTRA-START uptime=$(uptime_now)"
    (cd /extra && ./run) 2>&1 | while IFS= read -r line; do report "$line"; done
    report "KELVO-EXTRA-DONE uptime=$(uptime_now)"
fi

if grep -q 'kelvo\.shell' /proc/cmdline; then
    report "KELVO-SHELL"
    # A shell on the serial line as well, when the console is the screen: each one is
    # its session's leader, so that the terminal it opens is its own (Ctrl-C works).
    if [ $mirror = yes ]; then
        (while :; do setsid sh -c 'exec sh -i <>/dev/ttyS0 >&0 2>&0'; sleep 1; done) &
    fi
    exec setsid cttyhack sh
fi
report "KELVO-GUEST-POWEROFF uptime=$(uptime_now)"
sync
poweroff -f
report "KELVO-GUEST-POWEROFF-FAILED"
while :; do sleep 3600; done
