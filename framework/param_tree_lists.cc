// The fixed parameter tree, second half: display, keyboard and mouse, boot, floppy and
// ATA drives, the disk menus, the lists devices fill, "misc", "log" and the run-time
// menu.
#include <cstdio>
#include <cstring>

#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/param_tree.h"
#include "framework/param_tree_helpers.h"
#include "framework/siminterface.h"
#include "host/host_file.h"

using namespace kv_tree;

namespace {

// Builds half of the emulator's parameter tree: each builder hangs one named list under the `root`
// it is given and fills it with typed parameters, their initial values and the entries they switch
// on or off. The disk and run-time menus create no settings of their own; they look up nodes by
// path and reference them, so the lists they point at and the "menu" list must already exist. The
// two make_ functions fill in parameters for a network or USB device, the USB one under the
// "ports" branch built here. While the emulator runs its setup, choosing a floppy medium comes
// back through kv_param_handler, which can detect the medium from the image size and adjust the
// drive type beside it.
const char* display_library_choices[] = {"win32", "rfb", "nogui", nullptr};
const char* keyboard_type_choices[] = {"xt", "at", "mf", nullptr};
const char* mouse_type_choices[] = {"none", "ps2", "imps2", "serial", "serial_wheel", "serial_msys", nullptr};
const char* mouse_toggle_choices[] = {"ctrl+mbutton", "ctrl+f10", "ctrl+alt", "f12", nullptr};
// Has no "none" entry, so the first boot drive must name a device. Its parameter is built with
// base 1 to make up for the missing entry.
const char* first_boot_choices[] = {"floppy", "disk", "cdrom", "network", nullptr};
const char* boot_choices[] = {"none", "floppy", "disk", "cdrom", "network", nullptr};
const char* loader_choices[] = {"none", "linux", "nullkernel", nullptr};
// The DEVTYPE_ constants below are positions in this array: 2 is the 1.2M drive, 4 the 1.44M and 5
// the 2.88M. Reordering it means changing them too.
const char* floppy_devtype_choices[] = {"none",        "5.25\" 360K", "5.25\" 1.2M", "3.5\" 720K",
                                        "3.5\" 1.44M", "3.5\" 2.88M", nullptr};
// Values are counted from KV_FLOPPY_NONE and compared with the KV_FLOPPY_ constants in
// kv_param_handler, so the order here must match the order of those constants.
const char* floppy_media_choices[] = {"none", "1.2M", "1.44M", "2.88M", "720K", "360K",
                                      "160K", "180K", "320K",  "auto",  nullptr};
const char* media_status_choices[] = {"ejected", "inserted", nullptr};
const char* ata_type_choices[] = {"none", "disk", "cdrom", nullptr};
// build_ata_device refers to these modes by position when it attaches the journal file, so a new
// mode belongs at the end unless the numbers there are changed as well.
const char* ata_mode_choices[] = {"flat",     "concat",  "external", "dll",   "sparse", "vmware3", "vmware4",
                                  "undoable", "growing", "volatile", "vvfat", "vpc",    nullptr};
const char* biosdetect_choices[] = {"none", "auto", "cmos", nullptr};
const char* translation_choices[] = {"none", "lba", "large", "rechs", "auto", nullptr};
const char* ethmod_choices[] = {"null", "win32", "vnet", nullptr};

// Floppy drive types, the values of "floppy.N.devtype".
enum { DEVTYPE_525_12M = 2, DEVTYPE_35_144M = 4, DEVTYPE_35_288M = 5 };

}  // namespace

// The display library is first created with choice 0 and then moved to the build's default by
// name, because its position in the choices array is not known here.
void build_display_list(kv_list_c* root) {
  kv_list_c* display = list(root, "display", "Kelvo Display & Interface Options", KV_LIST_MENU_RETURN);
  kv_enum_param_c* library = choice(display, "display_library", "VGA Display Library",
                                    "Select VGA Display Library", display_library_choices, 0);
  // The prompt formats are filled in with the current value, so the conversion has to suit the
  // kind of parameter: %s for choices, flags and texts, %d or %x for numbers.
  library->set_prompt_format("Choose which library to use for the Kelvo display: [%s] ");
  // The build names its default display; without a window system it is the headless one.
  library->select_by_name(KV_DEFAULT_DISPLAY_LIBRARY);
  library->set_initial(library->get_value64());  // a reset keeps the build's default
  text(display, "displaylib_options", "Display Library options", "Options passed to Display Library", "",
       512);
  flag(display, "private_colormap", "Use a private colormap",
       "Request that the GUI create and use it's own non-shared colormap. This colormap will "
       "be used when in the kelvo window. If not enabled, a shared colormap scheme may be "
       "used. Not implemented on all GUI's.",
       0);
  number(display, "vga_update_frequency", "VGA Update Frequency", "Number of VGA updates per emulated second",
         1, 60, 5)
      ->set_prompt_format("Type a new value for VGA update frequency: [%d] ");
  text(display, "vga_extension", "VGA Extension", "Name of the VGA extension", "none", 512)
      ->set_initial_text("vbe");
}

// The keyboard and the mouse each have a "type" parameter; the sublists keep their paths apart, as
// "keyboard_mouse.keyboard.type" and "keyboard_mouse.mouse.type".
void build_keyboard_mouse_list(kv_list_c* root) {
  kv_list_c* km = list(root, "keyboard_mouse", "Keyboard & Mouse Options", KV_LIST_MENU_RETURN);
  kv_list_c* keyboard = list(km, "keyboard", "Keyboard Options", KV_LIST_MENU_RETURN);
  kv_list_c* mouse = list(km, "mouse", "Mouse Options", KV_LIST_MENU_RETURN);

  choice(keyboard, "type", "Keyboard type", "Keyboard type reported by the 'identify keyboard' command",
         keyboard_type_choices, 2)
      ->set_prompt_format("Enter keyboard type: [%s] ");
  // The upper bound is the largest unsigned 32-bit value, which does not fit a signed 32-bit int;
  // the number parameters take s64 limits for such ranges.
  number(keyboard, "serial_delay", "Keyboard serial delay",
         "Approximate time in microseconds that it takes one character to be transferred from "
         "the keyboard to controller over the serial path.",
         5, 4294967295LL, 250);
  number(keyboard, "paste_delay", "Keyboard paste delay",
         "Approximate time in microseconds between attemps to paste characters to the "
         "keyboard controller.",
         1000, 4294967295LL, 100000);
  kv_bool_param_c* use_mapping = flag(keyboard, "use_mapping", "Use keyboard mapping",
                                      "Controls whether to use the keyboard mapping feature", 0);
  // The hidden bit is added to the options already set instead of replacing them.
  use_mapping->set_options(use_mapping->get_options() | KV_PARAM_HIDDEN);
  kv_filename_param_c* keymap =
      file(keyboard, "keymap", "Keymap filename", "Pathname of the keymap file used", "");
  text(keyboard, "user_shortcut", "Userbutton shortcut",
       "Defines the keyboard shortcut to be sent when you press the 'user' button in the "
       "headerbar.",
       "none", 20)
      ->set_runtime_changeable(1);
  // The keymap path matters only while mapping is on, so it is the single dependent. It has to
  // exist before it can be referenced, which is why this comes after the keymap is made.
  use_mapping->set_dependents(refs({keymap}));

  choice(mouse, "type", "Mouse type",
         "The mouse type can be one of these: 'none', 'ps2', 'imps2', 'serial', "
         "'serial_wheel'",
         mouse_type_choices, 1)
      ->set_prompt_format("Choose the type of mouse [%s] ");
  flag(mouse, "enabled", "Enable mouse capture",
       "Controls whether the mouse sends events to the guest. The hardware emulation is "
       "always enabled.",
       0);
  choice(mouse, "toggle", "Mouse toggle method",
         "The mouse toggle method can be one of these: 'ctrl+mbutton', 'ctrl+f10', 'ctrl+alt'",
         mouse_toggle_choices, 0)
      ->set_prompt_format("Choose the mouse toggle method [%s] ");
}

// Builds three boot drive choices, of which only the first is mandatory, and a nested list for
// loading a 32-bit OS directly, whose file names depend on the chosen loader.
void build_boot_params_list(kv_list_c* root) {
  kv_list_c* boot = list(root, "boot_params", "Boot Options", KV_LIST_MENU_RETURN);
  for (int i = 1; i <= 3; i++) {
    // These buffers last for one pass of the loop, so this code relies on the parameter keeping
    // its own copy of the name, label and description.
    char name[16], label[32], description[64];
    snprintf(name, sizeof(name), "boot_drive%d", i);
    snprintf(label, sizeof(label), "Boot drive #%d", i);
    snprintf(description, sizeof(description), "Name of drive #%d in boot sequence (A, C or CD)", i);
    // Base 1 gives drive 1 the same numbers as the other two, whose list starts with "none" at 0:
    // floppy is 1, disk 2, cdrom 3 and network 4 in both arrays. The initial value 1 therefore
    // means floppy for drive 1, while drives 2 and 3 start at "none".
    kv_enum_param_c* drive = (i == 1) ? choice(boot, name, label, description, first_boot_choices, 1, 1)
                                      : choice(boot, name, label, description, boot_choices, 0);
    drive->set_prompt_format("Boot from floppy drive, hard drive or cdrom ? [%s] ");
  }
  // By its label the parameter is a skip switch: 1 turns the signature check off, and the initial
  // 0 leaves it on.
  flag(boot, "floppy_sig_check", "Skip Floppy Boot Signature Check",
       "Skips check for the 0xaa55 signature on floppy boot device.", 0);

  kv_list_c* loader = list(boot, "load32bitos", "32-bit OS Loader Hack", KV_LIST_SERIES);
  kv_enum_param_c* which =
      choice(loader, "which", "Which operating system?", "Which OS to boot", loader_choices, 0);
  which->set_prompt_format("Enter OS to load: [%s] ");
  file(loader, "path", "Pathname of OS to load", "Pathname of the 32-bit OS to load", "")
      ->set_prompt_format("Enter pathname of OS: [%s]");
  file(loader, "iolog", "Pathname of I/O log file", "I/O logfile used for initializing the hardware", "")
      ->set_prompt_format("Enter pathname of I/O log: [%s] ");
  file(loader, "initrd", "Pathname of initrd", "Pathname of the initial ramdisk", "")
      ->set_prompt_format("Enter pathname of initrd: [%s] ");
  // The duplicate is taken once the path, I/O log and initrd entries are in the list, so that they
  // can all be dependents of the choice.
  which->set_choice_dependent_list(loader->duplicate(), 1);
  // An empty mask for choice 0 means that "none" selects no entries. The value is stored again
  // afterwards, with the dependents already in place.
  which->set_choice_dependents(0, 0);
  which->set_value(0);
}

// Both drives get the same five parameters under "floppy.0" and "floppy.1". These paths are
// spelled out in kv_param_handler, so a renamed list or "type" entry would end in its panic
// branch.
void build_floppy_list(kv_list_c* root) {
  kv_list_c* floppy = list(root, "floppy", "Floppy Options", KV_LIST_MENU_RETURN);
  for (int d = 0; d < 2; d++) {
    kv_list_c* drive = list(floppy, d ? "1" : "0", d ? "Second Floppy Drive" : "First Floppy Drive",
                            KV_LIST_BOX_TITLE | KV_LIST_SERIES);
    kv_enum_param_c* devtype =
        choice(drive, "devtype", "Type of floppy drive", nullptr, floppy_devtype_choices, 0);
    devtype->set_prompt_format("What type of floppy drive? [%s] ");
    kv_filename_param_c* path =
        file(drive, "path", d ? "Second floppy image/device" : "First floppy image/device",
             d ? "Pathname of second floppy image file or device."
               : "Pathname of first floppy image file or device.  If you're booting from floppy, "
                 "this should be a bootable floppy.",
             "none");
    path->set_prompt_format("Enter new filename, or 'none' for no disk: [%s] ");
    kv_enum_param_c* type = choice(drive, "type", "Type of floppy media", nullptr, floppy_media_choices,
                                   KV_FLOPPY_NONE, KV_FLOPPY_NONE);
    type->set_prompt_format("What type of floppy media? (auto=detect) [%s] ");
    // The hook turns "auto" into a real medium and, during setup, picks a drive that fits. It
    // finds "path" and "devtype" by name in the same list, so those names must not change alone.
    type->set_value_hook(kv_param_handler);
    type->set_runtime_changeable(1);
    kv_bool_param_c* readonly =
        flag(drive, "readonly", "Write Protection", "Floppy media write protection", 0);
    readonly->set_prompt_format("Is media write protected? [%s] ");
    kv_enum_param_c* status = choice(drive, "status", "Status", "Floppy media status (inserted / ejected)",
                                     media_status_choices, 1);
    status->set_prompt_format("Is the device inserted or ejected? [%s] ");

    // The dependency has two stages: the drive type governs the path, and the path governs the
    // medium, write protection and status. With devtype 0, "none", the mask is empty and the path
    // is not selected.
    devtype->set_choice_dependent_list(refs({path}), 1);
    devtype->set_choice_dependents(0, 0);
    path->set_dependents(refs({type, readonly, status}));
  }
}

namespace {

// Fills one master or slave list. The order of the calls matters: the masks at the end count
// entries by the position in which they were added, so a parameter inserted in the middle shifts
// the meaning of each higher bit.
void build_ata_device(kv_list_c* device) {
  kv_enum_param_c* type =
      choice(device, "type", "Type of ATA device", "Type of ATA device (disk or cdrom)", ata_type_choices, 0);
  type->set_prompt_format("Enter type of ATA device, disk or cdrom: [%s] ");
  type->set_value_hook(kv_param_handler);
  file(device, "path", "Path or physical device name",
       "Pathname of the image or physical device (cdrom only)", "")
      ->set_prompt_format("Enter new filename: [%s] ");
  kv_enum_param_c* mode =
      choice(device, "mode", "Type of disk image", "Mode of the ATA harddisk", ata_mode_choices, 0);
  mode->set_prompt_format("Enter mode of ATA device, (flat, concat, etc.): [%s] ");
  choice(device, "status", "Status", "CD-ROM media status (inserted / ejected)", media_status_choices, 1);
  kv_filename_param_c* journal =
      file(device, "journal", "Path of journal file", "Pathname of the journal file", "");
  journal->set_prompt_format("Enter path of journal file: [%s]");
  number(device, "cylinders", "Cylinders", "Number of cylinders", 0, 262143, 0)
      ->set_prompt_format("Enter number of cylinders: [%d] ");
  number(device, "heads", "Heads", "Number of heads", 0, 16, 0)
      ->set_prompt_format("Enter number of heads: [%d] ");
  number(device, "spt", "Sectors per track", "Number of sectors per track", 0, 63, 0)
      ->set_prompt_format("Enter number of sectors per track: [%d] ");
  // The model field in ATA identify data is 40 characters long; the size of 41 is one more than
  // that.
  text(device, "model", "Model name", "String returned by the 'identify device' command", "Generic 1234", 41)
      ->set_prompt_format("Enter new model name: [%s]");
  choice(device, "biosdetect", "BIOS Detection", "Type of bios detection", biosdetect_choices, 1)
      ->set_prompt_format("Enter bios detection type: [%s]");
  choice(device, "translation", "Translation type", "How the ata-disk translation is done by the bios",
         translation_choices, 4)
      ->set_prompt_format("Enter translation type: [%s]");

  // Only the overlay modes keep a journal.
  mode->set_choice_dependent_list(refs({journal}), 0);
  mode->set_choice_dependents(7, 1);   // undoable
  mode->set_choice_dependents(9, 1);   // volatile
  mode->set_choice_dependents(10, 1);  // vvfat
  // Entries 0 "type" .. 10 "translation": a disk has geometry and an image mode, a
  // CD-ROM has a media status, nothing has anything.
  type->set_choice_dependent_list(device->duplicate(), 0);
  // Bit n stands for entry n. 0x7E6 has bits 1, 2 and 5 to 10 set: path, mode, cylinders, heads,
  // spt, model, biosdetect and translation. Bit 3, the media status, is clear, and so is bit 4,
  // since the journal is decided by the mode.
  type->set_choice_dependents(1, 0x7E6);
  // 0x30A has bits 1, 3, 8 and 9 set: path, status, model and biosdetect. Bit 0 is clear in both
  // masks, so the type is not made dependent on itself.
  type->set_choice_dependents(2, 0x30A);
}

}  // namespace

// Builds four channels, each with a resources, a master and a slave list. The first two channels
// start enabled and the others disabled, but all four exist in the tree, so paths such as
// "ata.3.slave" can be looked up whatever the settings.
void build_ata_list(kv_list_c* root) {
  kv_list_c* ata = list(root, "ata", "ATA/ATAPI Options", KV_LIST_TABS);
  // One row per channel: whether it starts enabled, its command and control block addresses, and
  // its IRQ. Channel 1, for example, starts enabled at 0x170 and 0x370 with IRQ 15.
  static const struct {
    int enabled;
    s64 ioaddr1, ioaddr2, irq;
  } defaults[4] = {{1, 0x1F0, 0x3F0, 14}, {1, 0x170, 0x370, 15}, {0, 0x1E8, 0x3E0, 11}, {0, 0x168, 0x360, 9}};
  for (int c = 0; c < 4; c++) {
    char name[8], title[32], master_title[48], slave_title[48];
    snprintf(name, sizeof(name), "%d", c);
    snprintf(title, sizeof(title), "ATA channel %d", c);
    snprintf(master_title, sizeof(master_title), "First HD/CD on channel %d", c);
    snprintf(slave_title, sizeof(slave_title), "Second HD/CD on channel %d", c);
    kv_list_c* channel = list(ata, name, title, KV_LIST_TABS);
    kv_list_c* resources = list(channel, "resources", title, KV_LIST_SERIES);
    kv_list_c* master = list(channel, "master", master_title, KV_LIST_SERIES);
    kv_list_c* slave = list(channel, "slave", slave_title, KV_LIST_SERIES);

    // Created as 0 for every channel; the value from the table is stored at the end of the loop,
    // once the dependents are attached.
    kv_bool_param_c* enabled = flag(resources, "enabled", "Enable ATA channel",
                                    "Controls whether ata channel is installed or not", 0);
    enabled->set_prompt_format("Channel is enabled: [%s] ");
    hex_number(resources, "ioaddr1", "I/O Address 1", "IO adress of ata command block", 0, 65535,
               defaults[c].ioaddr1)
        ->set_prompt_format("Enter new ioaddr1: [0x%x] ");
    hex_number(resources, "ioaddr2", "I/O Address 2", "IO adress of ata control block", 0, 65535,
               defaults[c].ioaddr2)
        ->set_prompt_format("Enter new ioaddr2: [0x%x] ");
    kv_number_param_c* irq =
        number(resources, "irq", "IRQ", "IRQ used by this ata channel", 0, 15, defaults[c].irq);
    irq->set_prompt_format("Enter new IRQ: [%d] ");
    irq->set_options(irq->get_options() | KV_NUM_SPIN);

    build_ata_device(master);
    build_ata_device(slave);

    // The channel switch covers the resource entries and, for each device, its list and its
    // "type". The remaining device entries are left out because they depend on the type, through
    // the masks set in build_ata_device; this is also why both devices are built first.
    kv_list_c* deps = resources->duplicate();
    deps->add(master);
    deps->add(master->child_named("type"));
    deps->add(slave);
    deps->add(slave->child_named("type"));
    enabled->set_dependents(deps);
    // The initial value is set together with the current one, so that a reset returns to the
    // channel's default and not to the 0 given at creation.
    enabled->set_initial(defaults[c].enabled);
    enabled->set_value(defaults[c].enabled);
  }
}

// Collects the disk settings into two menus, one flat and one in tabs. Call it after the floppy,
// ATA and boot lists are built and "menu" exists, as the lookups are used without a check.
void build_disk_menus(kv_list_c* root) {
  kv_list_c* menu = static_cast<kv_list_c*>(kv_siminterface->lookup_param("menu", root));
  kv_list_c* disk = list(menu, "disk", "Kelvo Disk Options", KV_LIST_MENU_RETURN);
  // The menu holds references to the nodes of the tree, not new parameters, so a value changed
  // through either menu is the one found under its ordinary path.
  disk->add(kv_siminterface->lookup_param(KV_PARAM_FLOPPY_0, root));
  disk->add(kv_siminterface->lookup_param(KV_PARAM_FLOPPY_1, root));
  for (int c = 0; c < 4; c++) {
    for (const char* part : {"resources", "master", "slave"}) {
      char path[32];
      // Gives paths such as "ata.0.master". Four channels with three parts each add twelve entries
      // between the floppy drives and the boot options.
      snprintf(path, sizeof(path), "ata.%d.%s", c, part);
      disk->add(kv_siminterface->lookup_param(path, root));
    }
  }
  disk->add(kv_siminterface->lookup_param("boot_params", root));

  // The same settings by whole branch: six tabs, where an ATA tab holds its channel's resources,
  // master and slave lists together.
  kv_list_c* win32 = list(menu, "disk_win32", "Kelvo Disk Options", KV_LIST_TABS);
  for (const char* path : {"floppy", "ata.0", "ata.1", "ata.2", "ata.3", "boot_params"})
    win32->add(kv_siminterface->lookup_param(path, root));
}

// Creates the lists empty. It has to run before make_usb_param_list, which looks up "ports.usb"
// and gives up if it is not there.
void build_device_lists(kv_list_c* root) {
  kv_list_c* ports =
      list(root, "ports", "Serial and Parallel Port Options", KV_LIST_TABS | KV_LIST_MENU_RETURN);
  list(ports, "parallel", "Parallel Port Options", KV_LIST_MENU_RETURN);
  list(ports, "serial", "Serial Port Options", KV_LIST_MENU_RETURN);
  list(ports, "usb", "USB Configuration", KV_LIST_TABS | KV_LIST_MENU_RETURN);
  list(root, "network", "Network Configuration", KV_LIST_TABS | KV_LIST_MENU_RETURN);
  list(root, "sound", "Sound Configuration", KV_LIST_TABS | KV_LIST_MENU_RETURN);
}

// Holds the port 0xE9 switch and a GDB section that is disabled both as a list and at its
// "enabled" flag.
void build_misc_list(kv_list_c* root) {
  kv_list_c* misc = list(root, "misc", "Configure Everything Else", KV_LIST_MENU_RETURN);
  flag(misc, "port_e9_hack", "Enable port 0xE9 hack",
       "Debug messages written to i/o port 0xE9 will be displayed on console", 0);
  // Kept for the menus' sake; no part of the emulator has a GDB stub.
  kv_list_c* gdbstub = list(misc, "gdbstub", "GDB Stub Options", KV_LIST_BOX_TITLE | KV_LIST_MENU_RETURN);
  gdbstub->enable(0);
  kv_bool_param_c* enabled = flag(gdbstub, "enabled", "Enable GDB stub", "", 0);
  enabled->enable(0);
  number(gdbstub, "port", "Port", "TCP/IP port for GDB stub", 0, 65535, 1234);
  number(gdbstub, "text_base", "Text base", "", 0, 4294967295LL, 0);
  number(gdbstub, "data_base", "Data base", "", 0, 4294967295LL, 0);
  number(gdbstub, "bss_base", "BSS base", "", 0, 4294967295LL, 0);
  // Taken after the port and the three base addresses are added, so that they can follow the flag.
  enabled->set_dependents(gdbstub->duplicate());
}

// Needs only `root`: these parameters have no dependents or hooks and refer to no other list.
void build_log_list(kv_list_c* root) {
  kv_list_c* log = list(root, "log", "Logfile Options", KV_LIST_MENU_RETURN);
  file(log, "filename", "Log filename", "Pathname of kelvo log file", "-")
      ->set_prompt_format("Enter log filename: [%s] ");
  text(log, "prefix", "Log output prefix", "Prefix prepended to log output", "%t%e%d", 512)
      ->set_prompt_format("Enter log prefix: [%s] ");
  file(log, "debugger_filename", "Debugger Log filename", "Pathname of debugger log file", "-")
      ->set_prompt_format("Enter debugger log filename: [%s] ");
}

// Gathers what can be adjusted while the emulator runs. The "cdrom" and "usb" lists are created
// empty, while "misc" refers to existing display, keyboard and mouse parameters, so
// build_display_list and build_keyboard_mouse_list must come first.
void build_runtime_menu(kv_list_c* root) {
  kv_list_c* menu = static_cast<kv_list_c*>(kv_siminterface->lookup_param("menu", root));
  kv_list_c* runtime = list(menu, "runtime", "Runtime options");
  list(runtime, "cdrom", "CD-ROM options", KV_LIST_MENU_RETURN);
  list(runtime, "usb", "USB options", KV_LIST_TABS | KV_LIST_MENU_RETURN);
  // This is "menu.runtime.misc", a different list from the "misc" that build_misc_list puts under
  // the root.
  kv_list_c* misc = list(runtime, "misc", "Misc options", KV_LIST_GROUP_PREFIX | KV_LIST_MENU_RETURN);
  for (const char* path :
       {KV_PARAM_DISPLAY_VGA_UPDATE_FREQUENCY, KV_PARAM_KEYBOARD_MOUSE_MOUSE_ENABLED,
        KV_PARAM_KEYBOARD_MOUSE_KEYBOARD_PASTE_DELAY, KV_PARAM_KEYBOARD_MOUSE_KEYBOARD_USER_SHORTCUT})
    misc->add(kv_siminterface->lookup_param(path, root));
}

// Adds the common network parameters to a list the caller owns and returns that same list, so the
// call can be nested. The argument `list` hides the helper of that name, which would need its
// kv_tree:: prefix inside this function.
kv_list_c* make_nic_param_list(const char* description, kv_list_c* list) {
  char text_buf[160];
  snprintf(text_buf, sizeof(text_buf),
           "MAC address of the %s device. Don't use an address of a machine on your net.", description);
  kv_string_param_c* mac = text(list, "mac", "MAC Address", text_buf, "", 6);
  // The address is six raw bytes, not text. The option and the separator are set before the
  // initial bytes, so those are stored with the parameter already in byte form.
  mac->set_options(KV_STR_RAW_BYTES);
  mac->set_separator(':');
  // In the first byte, 0xFE, bit 1 is set and bit 0 is clear, which marks a locally administered
  // address for a single station and so keeps it apart from vendor-assigned ones.
  mac->set_initial_text("\xFE\xFD\xDE\xAD\xBE\xEF");
  choice(list, "ethmod", "Ethernet module", "Module used for the connection to the real net.", ethmod_choices,
         0)
      ->set_prompt_format("Choose ethernet module for the device [%s] ");
  text(list, "ethdev", "Ethernet device",
       "Device used for the connection to the real net. This is only valid if an ethernet "
       "module other than 'null' is used.",
       "xl0", 512);
  file(list, "script", "Device configuration script",
       "Name of the script that is executed after Kelvo initializes the network interface "
       "(optional).",
       "none")
      ->set_prompt_format("Enter new script name, or 'none': [%s] ");
  file(list, "bootrom", "Boot ROM image", "Pathname of network boot ROM image to load", "")
      ->set_format("Name of boot ROM image: %s");
  return list;
}

// Creates a controller's list under "ports.usb" with an enable flag and a sublist for each port,
// numbered from 1. Returns the new list, or null without creating anything if "ports.usb" does not
// exist.
kv_list_c* make_usb_param_list(const char* description, const char* name, int ports) {
  kv_list_c* usb = static_cast<kv_list_c*>(kv_siminterface->lookup_param(KV_PARAM_PORTS_USB, nullptr));
  if (!usb) return nullptr;
  char buf[160];
  // `buf` is reused for one string after another, so each parameter must have taken its copy of
  // the text before the next snprintf.
  snprintf(buf, sizeof(buf), "%s Configuration", description);
  kv_list_c* controller = list(usb, name, buf, KV_LIST_MENU_RETURN);
  char label[160];
  snprintf(label, sizeof(label), "Enable %s emulation", description);
  snprintf(buf, sizeof(buf), "Enables the %s emulation", description);
  kv_bool_param_c* enabled = flag(controller, "enabled", label, buf, 0);
  // Starts empty and gains three entries per port, the sublist, the device and its options, so a
  // controller with two ports has six dependents. With `ports` at 0 it stays empty.
  kv_list_c* deps = refs({});
  for (int p = 1; p <= ports; p++) {
    char port_name[16], title[48];
    snprintf(port_name, sizeof(port_name), "port%d", p);
    snprintf(title, sizeof(title), "Port #%d Configuration", p);
    kv_list_c* port = list(controller, port_name, title, KV_LIST_BOX_TITLE | KV_LIST_SERIES);
    snprintf(buf, sizeof(buf), "USB %s", description);
    port->set_group_label(buf);
    snprintf(buf, sizeof(buf), "Device connected to %s port #%d", description, p);
    kv_string_param_c* device = text(port, "device", "Device", buf, "", 512);
    snprintf(buf, sizeof(buf), "Options for device connected to %s port #%d", description, p);
    kv_string_param_c* options = text(port, "options", "Options", buf, "", 512);
    deps->add(port);
    deps->add(device);
    deps->add(options);
  }
  enabled->set_dependents(deps);
  return controller;
}

// --- value hook of the floppy media and the ATA device types ---------------------------

int floppy_media_of_image(const char* path) {
  // A "vvfat:" path does not name an image file whose size could be compared, so it is answered
  // before the file query.
  if (!strncmp(path, "vvfat:", 6)) return KV_FLOPPY_1_44;
  u64 size = 0;
  s64 mtime = 0;
  if (!host_file_info(path, &size, &mtime)) return KV_FLOPPY_NONE;
  switch (size) {
    case 1228800: return KV_FLOPPY_1_2;
    // Four sizes count as 1.44M media: 2880, 3360, 3444 and 3680 sectors of 512 bytes. The last
    // three hold more than the nominal capacity.
    case 1474560:
    case 1720320:
    case 1763328:
    case 1884160: return KV_FLOPPY_1_44;
    case 2949120: return KV_FLOPPY_2_88;
    case 737280: return KV_FLOPPY_720K;
    case 368640: return KV_FLOPPY_360K;
    case 163840: return KV_FLOPPY_160K;
    case 184320: return KV_FLOPPY_180K;
    case 327680: return KV_FLOPPY_320K;
    default: break;
  }
  // A whole number of sectors that is no medium's size (GRUB's rescue floppy, for one)
  // is read as the smallest medium that holds it, as a drive reads a disk with fewer
  // sectors: the missing ones are not found.
  static const struct {
    u64 bytes;
    int media;
  } ascending[] = {{163840, KV_FLOPPY_160K}, {184320, KV_FLOPPY_180K}, {327680, KV_FLOPPY_320K},
                   {368640, KV_FLOPPY_360K}, {737280, KV_FLOPPY_720K}, {1228800, KV_FLOPPY_1_2},
                   {1474560, KV_FLOPPY_1_44}, {2949120, KV_FLOPPY_2_88}};
  // Exact sizes have already returned, so a strict comparison is enough, and the rows must stay in
  // ascending order for the first match to be the smallest. An image of 1000 sectors, 512000
  // bytes, passes over the 360K row and gives 720K. An empty file, a partial sector or more than
  // 2949120 bytes falls through to unknown.
  if (size && size % 512 == 0)
    for (const auto& row : ascending)
      if (size < row.bytes) return row.media;
  return KV_FLOPPY_UNKNOWN;
}

// Hook for the "type" of the ATA devices and of the two floppy drives, told apart by their paths.
// The return value is the value to use; a parameter it does not know is reported by a panic and
// gives -1.
s64 kv_param_handler(kv_parameter_c* param, int set, s64 val) {
  char parent_path[512], path[512];
  kv_list_c* parent = param->get_parent();
  parent_path[0] = 0;
  if (parent) parent->full_path(parent_path, sizeof(parent_path));
  param->full_path(path, sizeof(path));

  // The parent's path decides the branch: for "ata.0.master.type" it is "ata.0.master". The value
  // is passed through unchanged, for reads and writes alike.
  if (!strncmp(parent_path, "ata.", 4)) {
    if (strcmp(param->get_name(), "type") != 0) {
      kv_general_log->log_panic("kv_param_handler called with unknown parameter '%s.%s'", parent_path,
                                param->get_name());
      return -1;
    }
    // A default extension for the image chooser: kv_filename_param_c takes its extension
    // from the initial text only, so there is nothing to change here yet.
    return val;
  }

  if (strcmp(path, "floppy.0.type") != 0 && strcmp(path, "floppy.1.type") != 0) {
    kv_general_log->log_panic("kv_param_handler called with unknown parameter '%s'", path);
    return -1;
  }
  // Reading has no side effects; detection and the drive adjustment below happen only on a write.
  if (!set) return val;
  if (val == KV_FLOPPY_AUTO) {
    // Uses the path stored at this moment, so the image path has to be set before "auto" is
    // chosen.
    int detected = floppy_media_of_image(kv_param_string("path", "", parent));
    // Stores the medium found, which runs this hook again with it.
    static_cast<kv_number_param_c*>(param)->set_value(detected);
    return detected;
  }
  // The drive follows the medium only during setup; once initialisation is finished, a disk change
  // leaves the drive type as it is. "none" does not touch it either.
  if (!kv_siminterface->init_finished() && val != KV_FLOPPY_NONE) {
    kv_enum_param_c* devtype = kv_siminterface->get_param_enum("devtype", parent);
    // The 5.25-inch 1.2M drive is the fallback for whatever the two tests below do not name. A
    // 720K medium gives the 1.44M drive and a 2.88M medium its own, while 360K, 160K or an unknown
    // size stays with the fallback. This replaces a drive type set earlier.
    int drive = DEVTYPE_525_12M;
    if (val == KV_FLOPPY_1_44 || val == KV_FLOPPY_720K) drive = DEVTYPE_35_144M;
    if (val == KV_FLOPPY_2_88) drive = DEVTYPE_35_288M;
    if (devtype) devtype->set_value(drive);
  }
  return val;
}
