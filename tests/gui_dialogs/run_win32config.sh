#!/usr/bin/env bash
# Runs the "win32config" configuration interface as a user would.
#   run_win32config.sh PROGRAM CASE WORKDIR
# start_dialog_saves: on a virtual X display the start dialog opens; the memory size is
#   changed in the Memory dialog and the configuration saved through the file chooser;
#   read back by another run, it saves to the same text.
# disk_and_memory: an emptied Memory field is refused in the dialog, which says why and
#   shows the value again, and the run goes on; on the Disk & Boot page's nested
#   notebooks (the ATA channels, their drives) a CD is attached to ata0-master, and the
#   saved configuration has it.
# usb_and_network: the "Network card" page shows the network cards' parameters and the
#   USB page (on "Serial / Parallel / USB") the USB controllers'; the NE2000 and the UHCI
#   controller enabled there are in the saved configuration.
# save_state_new_folder: a machine (ROM, a guest that spins) started from the start menu
#   in its window; the header bar's save asks for the folder in a chooser that starts
#   here and takes a typed new name; the state is saved into that new folder.
# no_display: without DISPLAY and WAYLAND_DISPLAY the run ends with one clear line.
set -u
prog=$1 case=$2 work=$3 rom=${4:-}
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
fail() { echo "FAIL: $*" >&2; [ -f out.txt ] && tail -20 out.txt >&2; exit 1; }

cat > t.rc <<'RC'
config_interface: win32config
display_library: nogui
memory: guest=48, host=48
RC
if [ "$case" = save_state_new_folder ]; then
  printf 'config_interface: win32config\ndisplay_library: win32\nmegs: 16\nromimage: file="%s", address=0xf0000\n' \
    "$rom" > t.rc
fi

if [ "$case" = no_display ]; then
  env -u DISPLAY -u WAYLAND_DISPLAY "$prog" -f t.rc > out.txt 2>&1 < /dev/null
  code=$?
  [ $code -eq 1 ] || fail "exit code $code, expected 1"
  grep -q "^Kelvo is exiting: the configuration interface 'win32config' cannot open its dialogs: there is no desktop display (neither DISPLAY nor WAYLAND_DISPLAY is set)\.$" out.txt ||
    fail "no one-line message"
  exit 0
fi

if [ -z "${KV_IN_XVFB:-}" ]; then
  for tool in xvfb-run xdotool; do
    command -v $tool > /dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
  done
  KV_IN_XVFB=1 exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$@"
fi

# No desktop services in the virtual display: settings stay in memory.
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
"$prog" -f t.rc > out.txt 2>&1 < /dev/null &
pid=$!

# Waits until a window of that title exists (or, with "gone", no longer exists).
wait_window() {
  for _ in $(seq 1 300); do
    kill -0 $pid 2> /dev/null || fail "the program ended while waiting for '$1'"
    ids=$(xdotool search --name "^$1\$" 2> /dev/null)
    if [ "${2:-}" = gone ]; then [ -z "$ids" ] && return 0; else [ -n "$ids" ] && { echo "$ids" | tail -1; return 0; }; fi
    sleep 0.1
  done
  fail "window '$1' ${2:-did not appear}"
}
focus() { xdotool windowfocus --sync "$1" && sleep 0.2; }

menu=$(wait_window "Kelvo Start Menu")
focus $menu
if [ "$case" = save_state_new_folder ]; then
  xdotool key alt+r
  for _ in $(seq 1 300); do
    win=$(xdotool search --onlyvisible --pid $pid 2> /dev/null | head -1)
    [ -n "$win" ] && break
    sleep 0.1
  done
  [ -n "$win" ] || fail "no window of the machine"
  sleep 1
  eval "$(xdotool getwindowgeometry --shell "$win")"
  # The save button is the second from the header bar's right end.
  xdotool mousemove $((X + WIDTH - 2 * 32 + 10)) $((Y + 10)) click 1
  chooser=$(wait_window "Save Kelvo state to folder...")
  focus $chooser
  xdotool type --delay 20 "state1" && sleep 0.3 && xdotool key Return
  box=$(wait_window "WARNING")
  focus $box
  # "No" (the default): the run ends as the power button ends it.
  xdotool key Return
  for _ in $(seq 1 300); do kill -0 $pid 2> /dev/null || break; sleep 0.1; done
  kill -0 $pid 2> /dev/null && { kill $pid; fail "the run did not end after the save"; }
  [ -f state1/config ] && [ -f state1/memory.ram ] || fail "no state in the new folder state1: $(ls)"
  exit 0
fi
if [ "$case" = disk_and_memory ]; then
  : > cd.iso
  xdotool key shift+Tab && xdotool type --delay 30 Memory && xdotool key Return
  dlg=$(wait_window "Memory Options")
  focus $dlg
  # The focus starts in the memory size: emptied, it is refused by the dialog itself.
  xdotool key ctrl+a BackSpace Return
  box=$(wait_window "Invalid value")
  focus $box
  xdotool key Return
  wait_window "Invalid value" gone
  wait_window "Memory Options" > /dev/null
  focus $dlg
  xdotool key Escape
  wait_window "Memory Options" gone
  focus $menu
  # The focus is back in the section list.
  xdotool type --delay 30 Disk && xdotool key Return
  dlg=$(wait_window "Kelvo Disk Options")
  focus $dlg
  # The next page (ATA channel 0), into its own notebook, its next page (the master
  # drive) with the focus on the drive's type: cdrom, then its path.
  xdotool key ctrl+Page_Down && sleep 0.3 && xdotool key Tab && sleep 0.2 && xdotool key ctrl+Page_Down && sleep 0.3
  xdotool key Down && sleep 0.2 && xdotool key Down && sleep 0.2 && xdotool key Tab && sleep 0.2
  xdotool type --delay 20 "$work/cd.iso" && xdotool key Return
  wait_window "Kelvo Disk Options" gone
  focus $menu
fi
if [ "$case" = usb_and_network ]; then
  xdotool key shift+Tab && xdotool type --delay 30 Network && xdotool key Return
  dlg=$(wait_window "Network Configuration")
  focus $dlg && sleep 1
  # The focus starts on the first card's "enabled"; from the next field Return is "OK".
  xdotool key space && sleep 0.3 && xdotool key Tab && sleep 0.2 && xdotool key Return
  wait_window "Network Configuration" gone
  focus $menu
  xdotool type --delay 30 Serial && xdotool key Return
  dlg=$(wait_window "Serial and Parallel Port Options")
  focus $dlg && sleep 1
  # The third page (USB): the focus goes to its notebook (the UHCI controller's page),
  # then to its "enabled", then to the first port's device.
  xdotool key ctrl+Page_Down && sleep 0.3 && xdotool key ctrl+Page_Down && sleep 0.3
  xdotool key Tab && sleep 0.2 && xdotool key space && sleep 0.3 && xdotool key Tab && sleep 0.2
  xdotool key ctrl+a && xdotool type --delay 20 mouse && xdotool key Return
  wait_window "Serial and Parallel Port Options" gone
  focus $menu
fi
# The section list comes before the "Simulation" buttons; typing searches it.
if [ "$case" = start_dialog_saves ]; then
  xdotool key shift+Tab && xdotool type --delay 30 Memory && xdotool key Return
  dlg=$(wait_window "Memory Options")
  focus $dlg
  xdotool key ctrl+a && xdotool type --delay 30 64 && xdotool key Return
  wait_window "Memory Options" gone
  focus $menu
fi
xdotool key alt+s
chooser=$(wait_window "Save Kelvo Config File")
focus $chooser
xdotool key ctrl+a && xdotool type --delay 20 "$work/saved.kvrc" && xdotool key Return
wait_window "Save Kelvo Config File" gone
focus $menu
xdotool key alt+q
for _ in $(seq 1 300); do kill -0 $pid 2> /dev/null || break; sleep 0.1; done
kill -0 $pid 2> /dev/null && { kill $pid; fail "the program did not end after Quit"; }
wait $pid
code=$?
# Quit is the user's choice: no failure.
[ $code -eq 0 ] || fail "exit code $code after Quit, expected 0"
[ -f saved.kvrc ] || fail "no configuration saved"
if [ "$case" = usb_and_network ]; then
  grep -q "^ne2k: enabled=1, ioaddr=0x300, irq=9," saved.kvrc || fail "no NE2000: $(grep ne2k saved.kvrc)"
  grep -q '^usb_uhci: enabled=1, port1="mouse",' saved.kvrc || fail "no UHCI controller: $(grep usb_ saved.kvrc)"
  exit 0
fi
if [ "$case" = disk_and_memory ]; then
  grep -q "^memory: host=48, guest=48$" saved.kvrc || fail "the refused field changed the memory: $(grep memory: saved.kvrc)"
  grep -q "^ata0-master: type=cdrom, path=\"$work/cd.iso\"" saved.kvrc ||
    fail "no CD on ata0-master: $(grep ata0-master saved.kvrc)"
  exit 0
fi
grep -q "^memory: host=48, guest=64$" saved.kvrc || fail "the memory size was not changed: $(grep memory: saved.kvrc)"

# Read back by the text interface and saved again: the same configuration.
printf '4\nagain.kvrc\n7\n' | "$prog" -f saved.kvrc "config_interface: textconfig" > back.txt 2>&1
[ -f again.kvrc ] || { cat back.txt >&2; fail "the saved file did not read back"; }
diff <(grep -v '^config_interface:' saved.kvrc) <(grep -v '^config_interface:' again.kvrc) ||
  fail "the configuration read back differs"
exit 0
