// Directive lines with the values they set and the messages they give.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "config_env.h"
#include "framework/config_checks.h"
#include "framework/config_directives.h"
#include "framework/debug_hooks.h"
#include "framework/param.h"
#include "framework/param_tree.h"
#include "framework/siminterface.h"

namespace {

// Adds what the tables below need: files of a chosen size, and parameters of different types read
// as one kind of text. The fixture's reset before each test is inherited.
class DirectiveTest : public ConfigTest {
 protected:
  // Seeks to the last byte and writes a single zero there, so the file gets its exact length
  // without the rest being written out; for 1474560 bytes the seek goes to 1474559. The size must
  // be at least 1, which is why the empty file is made with a bare fopen and fclose. Mode "wb"
  // cuts an existing file first, so tests may reuse each other's names.
  static void make_image(const char* name, long size) {
    FILE* fp = fopen(name, "wb");
    ASSERT_NE(fp, nullptr);
    fseek(fp, size - 1, SEEK_SET);
    fputc(0, fp);
    fclose(fp);
  }
  // The value of a parameter as the table writes it: choices by their text.
  static std::string value_of(const char* path) {
    kv_parameter_c* p = kv_siminterface->lookup_param(path, nullptr);
    // Records no failure of its own. The text differs from the expected value in the caller's
    // comparison, which then shows that the path was wrong.
    if (!p) return "<missing>";
    if (p->get_type() == KVT_ENUM) return static_cast<kv_enum_param_c*>(p)->get_selected();
    if (p->get_type() == KVT_STRING) return static_cast<kv_string_param_c*>(p)->get_text();
    // Whatever is neither a choice nor a string is taken for a number, so a path given here must
    // not name a list. Flags come out as "0" or "1" and addresses in decimal: the row with
    // address=0xfffe0000 expects "4294836224".
    return std::to_string(static_cast<kv_number_param_c*>(p)->get_value64());
  }
};

// One line of configuration with all that it should cause. The message is searched for inside the
// log, so a row may give just the start of a long text. A refused line can name a path as well, to
// show which value the parameter has after the refusal.
struct directive_case {
  const char* line;
  int result;
  // A text the log must hold, or "" for a line that logs nothing at all.
  const char* message;
  const char* path;  // a parameter the line sets, or null
  const char* value;
};

// Each row runs on a fresh tree, after the lines of `before` (a row of its own).
const directive_case cases[] = {
    {"boot: cdrom, cdrom", -1, "t:1: a boot drive appears twice in boot sequence.", nullptr, nullptr},
    {"boot: network", 0, "", "boot_params.boot_drive1", "network"},
    {"boot: c, cdrom, a", 0, "", "boot_params.boot_drive3", "floppy"},
    {"boot: none", -1, "t:1: first boot drive must be one of 'floppy', 'disk' or 'cdrom'.", nullptr, nullptr},
    {"boot: floppy, usb", -1,
     "t:1: boot directive with unknown boot drive 'usb'.  use 'floppy', 'disk', 'cdrom' or "
     "'network'.",
     nullptr, nullptr},
    {"boot: disk, floppy, cdrom, network", -1, "more than three", nullptr, nullptr},
    {"ata5-master: type=disk", -1, "t:1: ataX-master/slave directive malformed.", nullptr, nullptr},
    {"atapi: x", -1, "t:1: ataX-master/slave directive malformed.", nullptr, nullptr},
    {"ata4: enabled=1", -1, "t:1: ataX directive malformed.", nullptr, nullptr},
    {"ata1: ioaddr1=0x1e8, irq=11", 0, "", "ata.1.resources.irq", "11"},
    // A disk line names its image, and the image must be there to be opened.
    {"ata0-master: type=disk", -1, "t:1: ata0-master: type=disk needs path= (the disk image)", nullptr,
     nullptr},
    // Option names match in any case, the directive's own as the plain parameters do.
    {"ata0-master: typE=disk", -1, "t:1: ata0-master: type=disk needs path= (the disk image)", nullptr,
     nullptr},
    {"ata0-master: type=disk, PATH=c.img, HEADS=16x", -1,
     "t:1: ata0-master: heads: '16x' is not a number; it takes a whole number from 0 to 16", nullptr,
     nullptr},
    {"ata0-master: type=disk, path=c.img, heads=16x", -1,
     "t:1: ata0-master: heads: '16x' is not a number; it takes a whole number from 0 to 16", nullptr,
     nullptr},
    {"ata0-master: type=disk, path=c.img", 0,
     "t:1: ataX-master/slave CHS set to 0/0/0 - autodetection enabled", "ata.0.master.spt", "63"},
    {"floppyb: image=missing.img", 0, "", "floppy.1.type", "none"},
    {"floppya: image=vvfat:vdir", 0, "", "floppy.0.type", "1.44M"},
    {"ata0-master: cylinders=20, heads=16, spt=63", 0, "", "ata.0.master.heads", "0"},
    {"ata0-slave: type=disk, path=d.img, cylinders=20, heads=4, spt=17, translation=echs", 0, "",
     "ata.0.slave.translation", "large"},
    {"ata0-master: type=floppy", -1, "t:1: ataX-master/slave: unknown type 'floppy'", nullptr, nullptr},
    {"ata0-master: type=cdrom, speed=4", -1,
     "t:1: ata0-master: unknown parameter 'speed'; the parameters are: type,", nullptr, nullptr},
    {"memory: guest=64", -1, "t:1: memory directive malformed.", nullptr, nullptr},
    {"memory: guest=64, host=48", 0, "", "memory.standard.ram.host_size", "48"},
    {"megs: 64", 0, "", "memory.standard.ram.host_size", "64"},
    {"megs: 64, 32", -1, "t:1: megs directive: wrong # args.", nullptr, nullptr},
    {"romimage: file=bios.bin", 0, "", "memory.standard.rom.addr", "0"},
    {"romimage: file=bios.bin, address=0xfffe0000", 0, "", "memory.standard.rom.addr", "4294836224"},
    {"romimage: file=bios.bin, address=4294836224", 0, "", "memory.standard.rom.addr", "4294836224"},
    {"romimage: path=bios.bin", -1, "t:1: romimage directive malformed.", nullptr, nullptr},
    {"optromimage1: address=0xd0000, file=a.rom", 0, "", "memory.optrom.1.addr", "851968"},
    {"optromimage2: file=missing.rom, address=0xd0000", 0, "", "memory.optrom.2.path", "missing.rom"},
    {"optromimage5: file=a.rom, address=0xd0000", -1, "t:1: optromimage5: not supported", nullptr, nullptr},
    {"optramimage2: file=r.bin", -1, "t:1: optramimage2 directive: wrong # args.", nullptr, nullptr},
    {"optramimage3: file=r.bin, size=4", -1, "t:1: optramimage3 directive malformed.", nullptr, nullptr},
    {"pci: enabled=1", -1, "t:1: pci: chipset not specified", nullptr, nullptr},
    {"pci: enabled=1, chipset=i440fx, slot6=ne2k", 0, "t:1: unknown pci slot number ignored.", nullptr,
     nullptr},
    {"pci: enabled=1, chipset=i430fx, slot2=ne2k", 0, "", "pci.slot.2", "ne2k"},
    {"pci: enabled=1, chipset=i999", -1, "t:1: pci: unknown chipset 'i999'; the chipsets are i430fx, i440fx",
     nullptr, nullptr},
    // A card takes one slot; a slot takes a card.
    {"pci: enabled=1, chipset=i440fx, slot1=pcivga, slot2=pcivga", -1,
     "t:1: pci: slot2: 'pcivga' is in slot1 already; a card takes one slot", "pci.slot.2", ""},
    {"pci: enabled=1, chipset=i440fx, slot3=modem", -1,
     "t:1: pci: slot3: 'modem' is no card for a PCI slot; the cards are pcivga,", "pci.slot.3", ""},
    {"pci: enabled=0", 0, "", "pci.enabled", "0"},
    {"keyboard: keymap=none", 0, "", "keyboard_mouse.keyboard.use_mapping", "0"},
    {"keyboard: keymap=de.map, type=xt", 0, "", "keyboard_mouse.keyboard.use_mapping", "1"},
    {"keyboard: clicks=1", -1, "t:1: keyboard: unknown parameter 'clicks'", nullptr, nullptr},
    {"mouse: enabled=2", -1, "t:1: mouse: enabled: '2' is neither 0 nor 1", nullptr, nullptr},
    {"mouse: type=trackball", -1, "t:1: mouse: type: 'trackball' is none of the choices none, ps2, imps2,",
     nullptr, nullptr},
    {"mouse: toggle", -1, "t:1: mouse: 'toggle' is no name=value pair; the parameters are:", nullptr,
     nullptr},
    {"mouse: TYPE=imps2", 0, "", "keyboard_mouse.mouse.type", "imps2"},
    {"debug: action=fatal", -1, "t:1: event type 'debug' does not support log action 'fatal'.", nullptr,
     nullptr},
    {"info: action=ask", -1, "t:1: event type 'info' does not support log action 'ask'.", nullptr, nullptr},
    {"panic: action=ignore", -1, "t:1: event type 'panic' does not support log action 'ignore'.", nullptr,
     nullptr},
    {"error: action=explode", -1, "t:1: error directive malformed.", nullptr, nullptr},
    {"panic: action=report, cpu0=fatal", 0, "", "general.logfn.panic.cpu0", "3"},
    {"clock: sync=bogus", -1,
     "t:1: clock: sync: 'bogus' is none of the methods none, realtime, slowdown, both",
     "clock_cmos.clock_sync", "none"},
    {"clock: sync=slowdown, time0=938581955, rtc_sync=1", 0, "", "clock_cmos.time0", "938581955"},
    {"clock: time0=utc, speed=2", -1, "t:1: clock: unknown parameter 'speed=2'", "clock_cmos.time0", "2"},
    {"cmosimage: file=cmos.img, rtc_init=image", 0, "", "clock_cmos.cmosimage.enabled", "1"},
    {"foo: bar", -1, "t:1: directive 'foo' not understood", nullptr, nullptr},
    {"keyboard_paste_delay: 999", -1, "t:1: keyboard_paste_delay not big enough!",
     "keyboard_mouse.keyboard.paste_delay", "999"},
    {"keyboard_paste_delay: 1000", 0,
     "t:1: 'keyboard_paste_delay' will be replaced by new 'keyboard' option.", nullptr, nullptr},
    {"keyboard_serial_delay: 250, 1", -1, "t:1: keyboard_serial_delay directive: wrong # args.", nullptr,
     nullptr},
    {"keyboard_type: at", 0, "t:1: 'keyboard_type' will be replaced by new 'keyboard' option.",
     "keyboard_mouse.keyboard.type", "at"},
    {"keyboard_type: pc", -1, "t:1: keyboard_type directive: wrong arg 'pc'.", nullptr, nullptr},
    {"keyboardmapping: enabled=1, map=x.map", 0, "t:1: 'keyboardmapping' will be replaced",
     "keyboard_mouse.keyboard.keymap", "x.map"},
    {"user_shortcut: keys=ctrlaltdel", 0, "t:1: 'user_shortcut' will be replaced",
     "keyboard_mouse.keyboard.user_shortcut", "ctrlaltdel"},
    {"floppya: image=f144.img", 0, "", "floppy.0.type", "1.44M"},
    {"floppya: image=f1m.img", -1, "t:1: floppya: the image 'f1m.img' holds 1000000 bytes, which is no floppy's size",
     nullptr, nullptr},
    {"floppyb: type=2_88, 720k=b.img, status=ejected, write_protected=1", 0, "", "floppy.1.type", "720K"},
    // A medium picks a drive that takes it, unless the line names the drive (as the
    // writer does, before the medium).
    {"floppya: 1_44=a.img", 0, "", "floppy.0.devtype", "3.5\" 1.44M"},
    {"floppya: type=2_88, 1_44=a.img", 0, "", "floppy.0.devtype", "3.5\" 2.88M"},
    {"floppya: type=8inch", -1, "t:1: floppya: unknown type '8inch'.", nullptr, nullptr},
    {"floppya: color=red", -1, "t:1: floppya attribute 'color=red' not understood.", nullptr, nullptr},
    {"floppy_bootsig_check: disabled=1", 0, "", "boot_params.floppy_sig_check", "1"},
    {"floppy_bootsig_check: disabled=x", -1, "t:1: floppy_bootsig_check directive malformed.", nullptr,
     nullptr},
    {"cpu: count=2", 0, "", "cpu.n_processors", "2"},
    {"cpu: count=2:0", -1, "t:1: at least one CPU thread should be defined, cpu directive malformed", nullptr,
     nullptr},
    {"cpu: n_processors=4", 0, "t:1: ignoring hidden parameter 'n_processors'", "cpu.n_processors", "1"},
    {"cpu: ips=10000000, model=p3_katmai", 0, "", "cpu.model", "p3_katmai"},
    {"cpu: speed=3", -1, "t:1: cpu: unknown parameter 'speed'; the parameters are:", nullptr, nullptr},
    // A number is digits (or hexadecimal after 0x): a unit or a word is refused, not cut.
    {"cpu: ips=75M", -1,
     "t:1: cpu: ips: '75M' is not a number; it takes a whole number from 1000000 to 4294967295, written "
     "without a unit",
     "cpu.ips", "4000000"},
    {"cpu: ips=fast", -1, "t:1: cpu: ips: 'fast' is not a number", "cpu.ips", "4000000"},
    {"cpu: model=pentium", -1, "t:1: cpu: model: 'pentium' is none of the choices kv_generic, p2_klamath,",
     nullptr, nullptr},
    {"cpu: count=2:x", -1,
     "t:1: cpu: count: '2:x' is not processors[:cores[:threads]] written as whole numbers",
     "cpu.n_processors", "1"},
    {"megs: 1G", -1,
     "t:1: megs: '1G' for 'memory.standard.ram.size' is not a number; it takes a whole number from 1 to "
     "1048576, written without a unit",
     "memory.standard.ram.size", "32"},
    {"memory: guest=64M, host=64", -1, "t:1: memory: '64M' for 'memory.standard.ram.size' is not a number",
     "memory.standard.ram.size", "32"},
    {"vga: update_freq=abc", -1, "t:1: vga: 'abc' for 'display.vga_update_frequency' is not a number",
     "display.vga_update_frequency", "5"},
    // Numbers beyond 32 bits, with a sign, or outside the parameter's range are refused,
    // never cut down or wrapped to a value the line does not say.
    {"cpu: quantum=4294967304", -1,
     "t:1: cpu: quantum: 4294967304 is out of range; it takes a whole number from 1 to 32", "cpu.quantum",
     "16"},
    {"cpu: quantum=33", -1, "t:1: cpu: quantum: 33 is out of range", "cpu.quantum", "16"},
    {"cpu: ips=-1", -1, "t:1: cpu: ips: '-1' is not a number", "cpu.ips", "4000000"},
    // A channel's eight ports from its base must stay below 0x10000.
    {"ata0: ioaddr1=0xfff8", 0, "", "ata.0.resources.ioaddr1", "65528"},
    {"ata0: ioaddr1=0xffff", -1, "t:1: ata0: ioaddr1=0xffff leaves no room", nullptr, nullptr},
    {"ata1: ioaddr2=0xfffa", -1, "t:1: ata1: ioaddr2=0xfffa leaves no room", nullptr, nullptr},
    {"ata0: irq=4294967310", -1, "t:1: ata0: irq: 4294967310 is out of range", "ata.0.resources.irq", "14"},
    {"cpu: count=256", -1,
     "t:1: cpu: value 256 for 'cpu.n_processors' is out of range; it takes a whole number from 1 to 255",
     "cpu.n_processors", "1"},
    {"romimage: file=b.bin, address=0x1000e0000", -1,
     "t:1: romimage: value '0x1000e0000' for 'memory.standard.rom.addr' is out of range",
     "memory.standard.rom.addr", "0"},
    {"optromimage1: file=a.rom, address=99999999999999999999999", -1,
     "for 'memory.optrom.1.addr' is out of range", "memory.optrom.1.addr", "0"},
    {"megs: 4096", -1,
     "t:1: megs: value 4096 for 'memory.standard.ram.host_size' is out of range; it takes a whole number "
     "from 1 to 2048",
     "memory.standard.ram.host_size", "32"},
    {"memory: guest=0, host=16", -1, "for 'memory.standard.ram.size' is out of range",
     "memory.standard.ram.size", "32"},
    {"vga: update_freq=61", -1,
     "for 'display.vga_update_frequency' is out of range; it takes a whole number from 1 to 60",
     "display.vga_update_frequency", "5"},
    {"clock: time0=4294967296", -1, "t:1: clock: value '4294967296' for 'clock_cmos.time0' is out of range",
     "clock_cmos.time0", "1"},
    {"cpuid: family=15, vendor_string=AuthenticAMD", 0, "", "cpuid.vendor_string", "AuthenticAMD"},
    {"cpuid: bogus=1", -1, "t:1: cpuid: unknown parameter 'bogus'", nullptr, nullptr},
    {"vga: extension=vbe, update_freq=10", 0, "", "display.vga_update_frequency", "10"},
    {"vga: extension=none", 0, "", "display.vga_extension", "none"},
    // An extension without its card would leave the machine with no display adapter.
    {"vga: extension=cirrus", 0, "", "display.vga_extension", "cirrus"},
    // The 3D card sits beside the VGA in a PCI slot of its own: it is no extension.
    {"vga: extension=voodoo", -1,
     "t:1: vga: extension 'voodoo': the 3D card is no VGA extension; add it beside the VGA with "
     "'plugin_ctrl: "
     "voodoo=1'; the extensions are: none vbe cirrus",
     "display.vga_extension", "vbe"},
    {"vga: extension=s3", -1,
     "t:1: vga: extension 's3' is not part of this build; the extensions are: none vbe cirrus",
     "display.vga_extension", "vbe"},
    {"vga: mode=x", -1, "t:1: vga directive malformed.", nullptr, nullptr},
    {"display_library: nogui, options=\"a b\"", 0, "", "display.displaylib_options", "a b"},
    {"display_library: sdl", -1,
     "t:1: display library 'sdl' not available; the libraries are win32, rfb, nogui", nullptr, nullptr},
    {"config_interface: textconfig", 0, "", "general.config_interface", "textconfig"},
    {"config_interface: wx", -1,
     "t:1: config_interface 'wx' not available; the interfaces are win32config, textconfig", nullptr,
     nullptr},
    {"plugin_ctrl: speaker", -1, "t:1: plugin_ctrl directive malformed\n", nullptr, nullptr},
    {"load32bitOSImage: os=linux, path=vmlinux, iolog=io.log, initrd=initrd.img", 0, "",
     "boot_params.load32bitos.initrd", "initrd.img"},
    {"load32bitOSImage: os=dos, path=a, iolog=b", -1, "t:1: load32bitOSImage: unsupported OS.", nullptr,
     nullptr},
    {"load32bitOSImage: os=linux, iolog=b, path=a", -1, "t:1: load32bitOSImage: directive malformed.",
     "boot_params.load32bitos.which", "linux"},
    {"private_colormap: enabled=1", 0, "", "display.private_colormap", "1"},
    {"port_e9_hack: enabled=1", 0, "", "misc.port_e9_hack", "1"},
    {"port_e9_hack: enabled=1, x=2", -1, "t:1: port_e9_hack directive: wrong # args.", nullptr, nullptr},
    {"log: k.log", 0, "", "log.filename", "k.log"},
    {"log: a, b", -1, "t:1: log directive has wrong # args.", nullptr, nullptr},
    {"logprefix: %i", 0, "", "log.prefix", "%i"},
    {"text_snapshot_check: enable=1", -1, "t:1: the 'text_snapshot_check' feature has been removed.", nullptr,
     nullptr},
    {"fullscreen: enabled=1", 0, "", nullptr, nullptr},
    {"gdbstub: enabled=0", -1, "t:1: Kelvo is not compiled with gdbstub support", nullptr, nullptr},
    {"print_timestamps: enabled=7", -1, "t:1: print_timestamps directive malformed.", nullptr, nullptr},
    // A flag is its digit alone: what follows it is no part of an on or off.
    {"print_timestamps: enabled=10", -1, "t:1: print_timestamps directive malformed.", nullptr, nullptr},
    {"port_e9_hack: enabled=0x1", -1, "t:1: port_e9_hack directive malformed.", "misc.port_e9_hack", "0"},
    {"port_e9_hack: enabled=10", -1, "t:1: port_e9_hack directive malformed.", "misc.port_e9_hack", "0"},
    {"floppy_bootsig_check: disabled=1x", -1, "t:1: floppy_bootsig_check directive malformed.",
     "boot_params.floppy_sig_check", "0"},
    {"mouse: enabled=yes", -1, "t:1: mouse: enabled: 'yes' is neither 0 nor 1",
     "keyboard_mouse.mouse.enabled", "0"},
    {"cpu: reset_on_triple_fault=", -1, "t:1: cpu: reset_on_triple_fault: '' is neither 0 nor 1",
     "cpu.reset_on_triple_fault", "1"},
    {"plugin_ctrl: speaker=01", -1, "t:1: plugin_ctrl: speaker: '01' is neither 0 nor 1", nullptr, nullptr},
    {"clock: rtc_sync=yes", -1, "t:1: clock: rtc_sync: 'yes' is neither 0 nor 1", "clock_cmos.rtc_sync", "0"},
    {"pci: enabled=true, chipset=i440fx", -1, "t:1: pci: enabled: 'true' is neither 0 nor 1", "pci.enabled",
     "1"},
    {"floppya: 1_44=f144.img, write_protected=2", -1, "t:1: floppya: write_protected: '2' is neither 0 nor 1",
     "floppy.0.readonly", "0"},
};

// Runs the table above row by row. The files are made first because some rows depend on what is on
// disk: a floppy line without a type takes it from the size of the image, and a disk line looks at
// its image too.
TEST_F(DirectiveTest, LinesSetParametersAndReport) {
  // 2880 sectors of 512 bytes, from which "floppya: image=f144.img" derives the type 1.44M. The
  // next file's 1000000 bytes match no floppy, and its row expects the refusal to quote that
  // number.
  make_image("f144.img", 1474560);
  make_image("f1m.img", 1000000);
  make_image("a.rom", 512);
  make_image("r.bin", 512);
  make_image("bios.bin", 65536);
  make_image("b.bin", 65536);
  make_image("c.img", 1048576);
  // The size follows from the geometry in the ata0-slave row: 20 cylinders, 4 heads and 17 sectors
  // of 512 bytes make 696320 bytes.
  make_image("d.img", 20 * 4 * 17 * 512);
  make_image("de.map", 64);
  fclose(fopen("empty.rom", "wb"));
  // Backs the row "floppya: image=vvfat:vdir", where a folder takes the place of an image and the
  // type still comes out as 1.44M.
  mkdir("vdir", 0700);
  for (const auto& c : cases) {
    // Adds the configuration line to every failure in this round, since the source position is the
    // same for all rows.
    SCOPED_TRACE(c.line);
    // Without this a row would see its predecessors' values. Boot places, for one, outlive the
    // line that set them and would turn a later boot line into a duplicate. The log is emptied
    // after the reset, so that only the row's own messages are judged.
    reset_param_tree();
    take_log();
    EXPECT_EQ(line(c.line), c.result);
    // Taking the log empties it, so the text is kept for both the search and the failure message.
    std::string log = take_log();
    if (c.message[0]) {
      EXPECT_NE(log.find(c.message), std::string::npos) << log;
    } else {
      // An empty message is the strict case: a single warning fails the row. Debug messages do not
      // count, as the fixture ignores that level.
      EXPECT_EQ(log, "");
    }
    // Checked whatever the result was. "cpu: quantum=4294967304" is 2^32 + 8 and would pass as 8
    // if cut to 32 bits; the row expects a refusal with the default 16 still in place. The irq row
    // does the same with 2^32 + 14. A refusal does not always leave the old value, though:
    // "keyboard_paste_delay: 999" answers -1 and the parameter holds 999.
    if (c.path) {
      EXPECT_EQ(value_of(c.path), c.value);
    }
  }
  // The rows with log actions change the simulator interface, which outlives this test, so panics
  // are set back to being reported.
  kv_siminterface->change_default_action(LOG_LEVEL_PANIC, ACT_REPORT);
}

// The files a configuration names are looked at when the machine starts: each that
// cannot be used is one line with the place of the line that named it.
TEST_F(DirectiveTest, MachineCheckNamesTheLineOfAFileThatCannotBeUsed) {
  make_image("bios.bin", 65536);
  // Right for a 1.44M drive and wrong for a 720K one, so the same file serves a row that passes
  // and a row that is reported.
  make_image("f144.img", 1474560);
  make_image("f1m.img", 1000000);
  // With 16 heads and 63 sectors a cylinder holds 516096 bytes, so this file has room for 2 whole
  // cylinders with some bytes over. The row asking for 100 cylinders needs 51609600 bytes and is
  // reported. The row asking for 2 needs 1032192 and passes, so a geometry may leave a rest of the
  // image unused.
  make_image("c.img", 1048576);
  fclose(fopen("empty.rom", "wb"));
  // The result is not looked at: the folder may be there already from another test in the same
  // scratch folder, and that serves as well.
  mkdir("vdir", 0700);
  struct {
    const char* line;
    const char* message;  // empty: the machine can be built
    // Separate from the message, because a report does not have to stop the machine. In this table
    // just the three rows with an unusable system BIOS expect false; a missing disk, floppy,
    // keymap or VGA BIOS is reported and the machine can still run.
    bool can_run;
  } cases[] = {
      {"romimage: file=missing.bin", "t:1: romimage: the system BIOS image 'missing.bin' does not exist",
       false},
      {"romimage: file=empty.rom", "t:1: romimage: the system BIOS image 'empty.rom' is empty", false},
      {"romimage: file=vdir", "t:1: romimage: the system BIOS image 'vdir' is a folder, not a file", false},
      {"vgaromimage: file=missing.bin", "t:1: vgaromimage: the VGA BIOS image 'missing.bin' does not exist",
       true},
      {"optromimage2: file=missing.rom, address=0xd0000",
       "t:1: optromimage2: the image 'missing.rom' does not exist", true},
      {"ata0-master: type=disk, path=missing.img", "t:1: ata0-master: the image 'missing.img' does not exist",
       true},
      {"ata0-master: type=disk, path=vdir",
       "t:1: ata0-master: the image 'vdir' is a folder, not a file; a folder is shown as a disk with "
       "mode=vvfat",
       true},
      {"ata0-master: type=disk, path=vdir, mode=vvfat", "", true},
      {"ata0-master: type=disk, path=c.img, cylinders=100, heads=16, spt=63",
       "t:1: ata0-master: the geometry 100/16/63 (cylinders/heads/spt) holds 51609600 bytes, but the image "
       "'c.img' has 1048576 bytes (2 cylinders of 16/63)",
       true},
      {"ata0-master: type=disk, path=c.img, cylinders=2, heads=16, spt=63", "", true},
      {"ata1-slave: type=cdrom, path=missing.iso, status=inserted",
       "t:1: ata1-slave: the image 'missing.iso' does not exist", true},
      {"ata1-slave: type=cdrom, path=missing.iso, status=ejected", "", true},
      {"floppyb: image=missing.img", "t:1: floppyb: the image 'missing.img' does not exist", true},
      {"floppya: 1_44=f1m.img",
       "t:1: floppya: the image 'f1m.img' holds 1000000 bytes, but a 1.44M floppy holds 1474560 bytes", true},
      {"floppya: 720k=f144.img", "t:1: floppya: the image 'f144.img' holds 1474560 bytes, but a 720K floppy",
       true},
      {"floppya: 1_44=f144.img", "", true},
      {"floppya: 1_44=vdir",
       "t:1: floppya: the image 'vdir' is a folder, not a file; a folder is shown as a disk with "
       "'vvfat:vdir'",
       true},
      {"floppya: image=vvfat:missing", "t:1: floppya: the folder 'missing' does not exist", true},
      {"keyboard: keymap=missing.map", "t:1: keyboard: the keymap file 'missing.map' does not exist", true},
      {"cpu: msrs=missing.msrs", "t:1: cpu: the MSR file 'missing.msrs' does not exist", true},
      {"cpu: msrs=vdir", "t:1: cpu: the MSR file 'vdir' is a folder, not a file", true},
      {"debugger_log: vdir", "t:1: debugger_log: the output file 'vdir' is a folder", true},
      {"debugger_log: nofolder/dbg.txt",
       "t:1: debugger_log: the folder of the output file 'nofolder/dbg.txt' does not exist", true},
      {"debugger_log: dbg.txt", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    reset_param_tree();
    // The places of lines that named files are kept outside the parameter tree. Left over from an
    // earlier row, one could be put in front of a message about a file that this row's line did
    // not name.
    config_forget_device_lines();
    // Both ROM paths get a usable file, so that the file in the row is the one thing left to
    // complain about. This has to come before the line is parsed, or it would overwrite what the
    // romimage and vgaromimage rows set.
    set_str("memory.standard.rom.path", "bios.bin");
    set_str("memory.standard.vgarom.path", "bios.bin");
    // Even a line naming a missing file is accepted when parsed; the file is judged later, by the
    // machine check. If parsing fails, the check would look at some other configuration, so the
    // test stops here.
    ASSERT_EQ(line(c.line), 0);
    // Drops what parsing said, such as the note on geometry autodetection, so that the log holds
    // the check's messages alone.
    take_log();
    // Starts as true, so a row that expects false shows that the check itself wrote the answer.
    bool can_run = true;
    // The answer is true just when there is nothing to report, so the expected value follows from
    // the message being empty. It says nothing about can_run: most reported rows answer false here
    // and still leave can_run true.
    EXPECT_EQ(config_check_machine(&can_run), !c.message[0]);
    EXPECT_EQ(can_run, c.can_run);
    std::string log = take_log();
    if (c.message[0])
      EXPECT_NE(log.find(std::string(">>PANIC<< ") + c.message), std::string::npos) << log;
    else
      EXPECT_EQ(log, "");
  }
  // A file no line named is reported by its keyword alone.
  reset_param_tree();
  config_forget_device_lines();
  // Set through the parameter and not by a line, so no place is known for it. The expected text
  // therefore has the keyword directly after the panic mark, without "t:1:" in between. The VGA
  // BIOS path keeps its default here, which is why the log is searched and not compared whole.
  set_str("memory.standard.rom.path", "missing.bin");
  bool can_run = true;
  EXPECT_FALSE(config_check_machine(&can_run));
  EXPECT_NE(take_log().find(">>PANIC<< romimage: the system BIOS image 'missing.bin' does not exist"),
            std::string::npos);
}

// Both lines act on the same tree, with no reset between them. The first sets the places to cdrom
// and disk. The second rewrites the first place alone, which leaves disk and disk, and the check
// for duplicates looks at all places and not just at those the line gave.
TEST_F(DirectiveTest, BootPlacesKeepEarlierValues) {
  EXPECT_EQ(line("boot: cdrom, disk"), 0);
  EXPECT_EQ(line("boot: disk"), -1);  // the second place still holds "disk"
  EXPECT_NE(take_log().find("a boot drive appears twice"), std::string::npos);
}

// A typo names no plugin: the one message says which line holds the unknown keyword.
TEST_F(DirectiveTest, UnknownKeywordIsReportedOnceWithItsLine) {
  take_log();
  EXPECT_EQ(line("mges: 128"), -1);
  // Kept in a variable because two searches need the same text, and a second take_log would come
  // back empty.
  std::string log = take_log();
  EXPECT_NE(log.find("t:1: directive 'mges' not understood"), std::string::npos) << log;
  EXPECT_EQ(log.find("plugin"), std::string::npos) << log;
}

// Holds for builds with and without the internal debugger. Timestamps work in both, while the
// magic break depends on the build. Nothing is put back at the end, because SetUp clears both
// switches before each test.
TEST_F(DirectiveTest, DebuggerSwitches) {
  EXPECT_EQ(line("print_timestamps: enabled=1"), 0);
  EXPECT_EQ(kv_dbg.print_timestamps, 1u);
  // The answer is 0 in either build, so a configuration written for a debugger build still loads
  // elsewhere. The difference shows in the switch and in the message, which the branches below
  // compare.
  EXPECT_EQ(line("magic_break: enabled=1"), 0);
  std::string log = take_log();
  if (kv_build::debugger) {
    EXPECT_EQ(kv_dbg.magic_break_enabled, 1u);
    EXPECT_NE(log.find("Stopping on magic break points"), std::string::npos);
    // Two ways of being malformed: a digit with something after it, and a word that is no
    // name=value pair. The log is taken after each, so the second search cannot find the first
    // line's message.
    EXPECT_EQ(line("magic_break: enabled=1x"), -1);
    EXPECT_NE(take_log().find("t:1: magic_break directive malformed."), std::string::npos);
    EXPECT_EQ(line("magic_break: on"), -1);
    EXPECT_NE(take_log().find("t:1: magic_break directive malformed."), std::string::npos);
  } else {
    // Without the debugger the line is accepted but has no effect, and the log says so. The
    // debug_symbols line is passed over in silence instead.
    EXPECT_EQ(kv_dbg.magic_break_enabled, 0u);
    EXPECT_NE(log.find("t:1: Kelvo is not compiled with internal debugger support"), std::string::npos);
    EXPECT_EQ(line("debug_symbols: file=x.sym"), 0);
    EXPECT_EQ(take_log(), "");
  }
}

// Unlike the debug level, which refuses fatal in the table above, the error level takes it. The
// action is read back from the simulator interface, where the directive puts it.
TEST_F(DirectiveTest, ErrorDefaultAcceptsFatal) {
  EXPECT_EQ(line("error: action=fatal"), 0);
  EXPECT_EQ(kv_siminterface->query_default_action(LOG_LEVEL_ERROR), ACT_FATAL);
  // SetUp does not restore log actions. Left at fatal, the first error line that a later test
  // provokes would be handled as fatal instead of being logged.
  kv_siminterface->change_default_action(LOG_LEVEL_ERROR, ACT_REPORT);
}

// Calls the option parsers directly, on a network card and a USB controller whose parameter lists
// are made by hand. The tree is built once for the whole program and is only reset between tests,
// so both lists have to be taken out again at the end.
TEST_F(DirectiveTest, NetworkAndUsbOptionParsers) {
  kv_list_c* network = static_cast<kv_list_c*>(kv_siminterface->lookup_param("network", nullptr));
  // The inner list is attached to "network" under the name ne2k_t. The messages expected below use
  // that name for the card, and remove_child needs it later.
  kv_list_c* card = make_nic_param_list("NE2000", new kv_list_c(network, "ne2k_t", "NE2000"));
  new kv_bool_param_c(card, "enabled", "", "", 1);
  // The answer tells which option was handled and is more than success or failure: 4 for an
  // address, 0x80 for enabled=0, 0 for ethdev and -1 for a refusal. A caller must therefore test
  // for a negative result, not for a nonzero one.
  EXPECT_EQ(apply_nic_options("t:1", "mac=fe:fd:00:00:00:01", card), 4);
  char mac[64];
  kv_siminterface->get_param_string("mac", card)->format_value(mac, sizeof(mac), 0);
  EXPECT_STREQ(mac, "fe:fd:00:00:00:01");
  // The generic option parser takes a byte string in the writer's form only.
  EXPECT_EQ(apply_list_option("t:1", "mac=01:02:03:04:05:0a", card), 0);
  kv_siminterface->get_param_string("mac", card)->format_value(mac, sizeof(mac), 0);
  EXPECT_STREQ(mac, "01:02:03:04:05:0a");
  // One byte, seven bytes, digits that are not hexadecimal, and no value at all: the form asks for
  // exactly six bytes in hexadecimal.
  for (const char* bad : {"mac=01", "mac=01:02:03:04:05:06:07", "mac=zz:02:03:04:05:06", "mac="})
    EXPECT_EQ(apply_list_option("t:1", bad, card), -1) << bad;
  EXPECT_EQ(apply_nic_options("t:1", "mac=fe:fd:00:00:00:01", card), 4);
  EXPECT_EQ(apply_nic_options("t:1", "enabled=0", card), 0x80);
  EXPECT_EQ(apply_nic_options("t:1", "mac=fe:fd", card), -1);
  // Also empties the log before the next refusal, so each search below sees the message of its own
  // call.
  EXPECT_NE(take_log().find("t:1: 'ne2k_t' mac address malformed."), std::string::npos);
  EXPECT_EQ(apply_nic_options("t:1", "ethmod=slirp", card), -1);
  EXPECT_NE(take_log().find("t:1: ethernet module 'slirp' not available"), std::string::npos);
  EXPECT_EQ(apply_nic_options("t:1", "ethdev=eth0", card), 0);
  // A name the card does not have is refused, and the message lists the known ones in the order of
  // the list, beginning with mac and ethmod.
  EXPECT_EQ(apply_nic_options("t:1", "irq=5", card), -1);
  EXPECT_NE(take_log().find("t:1: ne2k_t: unknown parameter 'irq'; the parameters are: mac, ethmod"),
            std::string::npos);
  // Removes the card together with what the test stored in it. Otherwise the next test would find
  // a network card that the default tree does not have.
  network->remove_child("ne2k_t");

  // A controller with two ports, reached under "ports.usb.uhci". The port count is handed to the
  // parser again in each call below.
  kv_list_c* usb = make_usb_param_list("UHCI", "uhci", 2);
  // The number in the option's name picks the port, so this sets the second one and its value is
  // read back under port2. The options1 line works the same way for the first port's options.
  EXPECT_EQ(parse_usb_port_option("t:1", 0, "port2=mouse", 2, usb), 0);
  EXPECT_EQ(value_of("ports.usb.uhci.port2.device"), "mouse");
  EXPECT_EQ(parse_usb_port_option("t:1", 1, "options1=speed:full", 2, usb), 0);
  EXPECT_EQ(value_of("ports.usb.uhci.port1.options"), "speed:full");
  // One past the last port has a message of its own, "out of range", which differs from the one
  // for a malformed name.
  EXPECT_EQ(parse_usb_port_option("t:1", 0, "port3=mouse", 2, usb), -1);
  EXPECT_NE(take_log().find("t:1: usb_uhci: port number out of range."), std::string::npos);
  // Ports count from 1, so port0 is treated as a malformed name and not as a number out of range.
  // The other text has no equals sign between the port and the device.
  for (const char* bad : {"port0=mouse", "port1mouse"}) {
    EXPECT_EQ(parse_usb_port_option("t:1", 0, bad, 2, usb), -1) << bad;
    EXPECT_NE(take_log().find("t:1: usb_uhci: portX / optionsX parameter malformed."), std::string::npos);
  }
  static_cast<kv_list_c*>(kv_siminterface->lookup_param("ports.usb", nullptr))->remove_child("uhci");
}

}  // namespace

namespace {

// Every keyword with parameters of odd shapes: each line is answered, none crashes or
// reads beyond its texts (the sanitizer build runs this too).
TEST_F(DirectiveTest, MalformedParametersOfEveryKeywordAreAnswered) {
  // Not all of these are good keywords. "ata", "ata9-slave" and "optromimage" lack the number or
  // have one too large, so the code that reads a number out of the keyword meets odd input as
  // well.
  const char* keywords[] = {"floppya",
                            "floppyb",
                            "ata0",
                            "ata3",
                            "ata0-master",
                            "ata1-slave",
                            "ata9-slave",
                            "ata",
                            "boot",
                            "floppy_bootsig_check",
                            "log",
                            "logprefix",
                            "debugger_log",
                            "panic",
                            "error",
                            "info",
                            "debug",
                            "cpu",
                            "cpuid",
                            "megs",
                            "memory",
                            "romimage",
                            "vgaromimage",
                            "optromimage1",
                            "optramimage4",
                            "optromimage",
                            "vga",
                            "keyboard",
                            "keyboard_serial_delay",
                            "keyboard_paste_delay",
                            "text_snapshot_check",
                            "mouse",
                            "private_colormap",
                            "fullscreen",
                            "screenmode",
                            "pci",
                            "cmosimage",
                            "clock",
                            "gdbstub",
                            "magic_break",
                            "debug_symbols",
                            "print_timestamps",
                            "port_e9_hack",
                            "load32bitOSImage",
                            "keyboard_type",
                            "keyboard_mapping",
                            "keyboardmapping",
                            "user_shortcut",
                            "config_interface",
                            "display_library",
                            "plugin_ctrl"};
  // Among the shapes are a lone word, an equals sign without a name, names without values, two
  // equals signs, a count of colons alone, a slot number beyond the range, more parameters than
  // most directives take, a quote that is not closed, a bare dollar sign and a variable that is
  // not expected to be set.
  const char* shapes[] = {
      "x",     "=",          "==",     "a=b=c", "enabled=", "file=",     "count=::",         "type=",
      "slot=", "slot9=",     "time0=", "mac=",  "os=",      "enabled=9", "x, y, z, w, v, u", "\"unclosed",
      "$",     "e=$KVT_NOPE"};
  // Every keyword meets every shape, the first pair giving "floppya: x". The tree is not reset in
  // between, so later lines also run on whatever the earlier ones managed to set.
  for (const char* k : keywords) {
    for (const char* s : shapes) {
      std::string text = std::string(k) + ": " + s;
      int result = line(text.c_str());
      // Either answer will do, since some of these texts are acceptable to some keywords. What
      // counts is that the parser comes back with one of its two results.
      EXPECT_TRUE(result == 0 || result == -1) << text;
    }
  }
  take_log();
  // The keywords panic, error, info and debug were among the lines and may have changed the
  // actions. All four go back to what the suite's setup chose, debug ignored and the others
  // reported, because later tests read their messages from the log.
  kv_siminterface->change_default_action(LOG_LEVEL_PANIC, ACT_REPORT);
  kv_siminterface->change_default_action(LOG_LEVEL_ERROR, ACT_REPORT);
  kv_siminterface->change_default_action(LOG_LEVEL_INFO, ACT_REPORT);
  kv_siminterface->change_default_action(LOG_LEVEL_DEBUG, ACT_IGNORE);
}

}  // namespace
