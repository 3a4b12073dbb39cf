// The SB16 card as a whole: plugin, parameters and keyword, start-up and shut-down,
// the port map, the card's log file, the saved state and the byte ring.
#include "devices/sound/sb16.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "devices/bus/device_registry.h"
#include "devices/sound/soundmod.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/param_tree_helpers.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "framework/sim_services.h"
#include "framework/siminterface.h"

// ---- the ring ----

void kv_sb16_buffer::set_length(int n) {
  // The old storage goes before the new is made, so resizing drops all queued bytes. If the
  // allocation fails, or n is not above 0, length stays 0; such a ring reports itself both full
  // and empty and refuses every byte, and callers need no null check of their own.
  delete[] storage;
  storage = n > 0 ? new (std::nothrow) u8[size_t(n)]() : nullptr;
  length = storage ? n : 0;
  clear();
}

// Writes at write_pos, then steps it round the ring: with length 64, position 63 is followed by 0.
// The is_full() test comes first because it also covers length 0, which would otherwise reach the
// modulo and divide by zero. A full ring keeps its old bytes and drops the new one.
bool kv_sb16_buffer::push_byte(u8 b) {
  if (is_full()) return false;
  storage[write_pos] = b;
  write_pos = (write_pos + 1) % length;
  return true;
}

// Returns true only for a byte really taken from the queue. With no storage, b is left untouched,
// so a caller that uses b regardless must give it a value first.
bool kv_sb16_buffer::pop_byte(u8& b) {
  if (!length) return false;
  if (write_pos == read_pos) {
    // Adding length before subtracting 1 keeps the index from going negative: with write_pos 0 and
    // length 64 the newest byte is at (0 + 64 - 1) % 64 = 63. Neither position moves, so repeated
    // reads give the same byte.
    b = storage[(write_pos + length - 1) % length];
    return false;
  }
  b = storage[read_pos];
  read_pos = (read_pos + 1) % length;
  return true;
}

// Text that does not fit is cut, not rolled back: the bytes pushed before the ring filled stay
// queued although the answer is false.
bool kv_sb16_buffer::puts(const char* text) {
  if (!text) return false;
  for (const char* p = text; *p; p++)
    if (!push_byte(u8(*p))) return false;
  return true;
}

// ---- parameters and keyword ----

static kv_list_c* sb16_list() {
  return static_cast<kv_list_c*>(kv_siminterface->lookup_param("sound.sb16", nullptr));
}

// Carries a run-time change of "dmatimer" or "loglevel" into the live card, which works from its
// own copies of both. Reads, and writes made while there is no card, pass straight through. init()
// hooks just these two parameters, so another path means that a hook was added without a branch
// here. Raising the log level opens no file: sb16_log() stays silent unless init() opened one.
static s64 sb16_param_hook(kv_parameter_c* param, int set, s64 value) {
  if (set && sb16_model()) {
    char path[512];
    param->full_path(path, sizeof(path));
    if (!strcmp(path, "sound.sb16.dmatimer"))
      sb16_model()->dmatimer = s32(value);
    else if (!strcmp(path, "sound.sb16.loglevel"))
      sb16_model()->loglevel = s32(value);
    else
      KV_LOG_PANIC(&sb16_model()->log, "sb16_param_handler called with unexpected parameter '%s'", path);
  }
  return value;
}

// Handles one "sb16" configuration line, with the directive name in params[0] and one option in
// each later entry. A failed option ends the parse at once with -1, and the options applied before
// it keep their values.
static int sb16_keyword_parser(const char* context, int count, char* params[]) {
  if (count < 1 || strcmp(params[0], "sb16")) {
    KV_LOG_PANIC(&kv_registry_log, "%s: unknown directive '%s'", context, count > 0 ? params[0] : "");
    return 0;
  }
  kv_list_c* base = sb16_list();
  kv_bool_param_c* enabled = kv_siminterface->get_param_bool("enabled", base);
  if (!enabled) return 0;
  // Naming the card is enough to enable it. The flag is set before the options are applied so that
  // an explicit enabled=0 on the same line wins; the dmatimer check below is then skipped.
  enabled->set_value(1);
  for (int i = 1; i < count; i++)
    if (kv_siminterface->apply_device_option(context, "sb16", params[i], base) < 0) return -1;
  // The card paces its DMA by "dmatimer", which has no rate of its own to fall back on:
  // a card asked for without it would stay off.
  if (enabled->get_value() && kv_param_num("dmatimer", 1, base) == 0) {
    KV_LOG_PANIC(&kv_registry_log,
                 "%s: sb16: dmatimer is required (the card's DMA rate, for instance "
                 "'sb16: enabled=1, dmatimer=600000'); with dmatimer 0 the card stays off",
                 context);
    // init() looks only at this flag, so clearing it keeps the card off even if the caller carries
    // on after the error.
    enabled->set_value(0);
    return -1;
  }
  return 0;
}

static int sb16_keyword_writer(FILE* fp) {
  if (kv_services.write_param_list) kv_services.write_param_list(fp, sb16_list(), "sb16", 0);
  return 0;
}

void sb16_make_parameters() {
  using namespace kv_tree;
  kv_list_c* sound = static_cast<kv_list_c*>(kv_siminterface->lookup_param("sound", nullptr));
  // A second call, or one made before the "sound" list exists, does nothing, so neither the menu
  // nor the keyword is registered twice.
  if (!sound || sound->child_named("sb16")) return;
  kv_list_c* menu = list(sound, "sb16", "SB16 Configuration", KV_LIST_MENU_RETURN);
  kv_bool_param_c* enabled = flag(menu, "enabled", "Enable SB16 emulation", "Enables the SB16 emulation", 0);
  kv_number_param_c* midimode =
      number(menu, "midimode", "Midi mode", "Controls the MIDI output format.", 0, 3, 0);
  kv_filename_param_c* midi = file(menu, "midi", "MIDI file",
                                   "The filename is where the MIDI data is sent. This can be "
                                   "device or just a file.",
                                   "");
  kv_number_param_c* wavemode =
      number(menu, "wavemode", "Wave mode", "Controls the wave output format.", 0, 3, 0);
  kv_filename_param_c* wave =
      file(menu, "wave", "Wave file", "This is the device/file where the wave output is stored", "");
  kv_number_param_c* loglevel = number(menu, "loglevel", "Log level",
                                       "Controls how verbose the SB16 emulation is (0 = no log, "
                                       "5 = all errors and infos).",
                                       0, 5, 0);
  kv_filename_param_c* logfile =
      file(menu, "log", "Log file", "The file to write the SB16 emulator messages to.", "");
  // The default 0 means not set: the directive's parser refuses to leave the card enabled with it.
  kv_number_param_c* dmatimer =
      number(menu, "dmatimer", "DMA timer", "Microseconds per second for a DMA cycle.", 0, 4294967295LL, 0);
  for (kv_number_param_c* p : {midimode, wavemode, loglevel}) p->set_options(KV_NUM_SPIN);
  loglevel->set_group_label("SB16");
  dmatimer->set_group_label("SB16");
  // Each setting is tied to the one that makes it matter: the modes, log level and DMA timer to
  // the enable flag, and each file name to its own mode or level.
  enabled->set_dependents(refs({midimode, wavemode, loglevel, dmatimer}));
  midimode->set_dependents(refs({midi}));
  wavemode->set_dependents(refs({wave}));
  loglevel->set_dependents(refs({logfile}));
  enabled->set_value(0);
  kv_siminterface->add_addon_option("sb16", sb16_keyword_parser, sb16_keyword_writer);
}

// ---- plugin ----

// The card's parameters and its configuration directive live as long as the model.
static void remove_sb16_options() {
  // The directive is removed before the list because its parser and writer both look that list up.
  // With the list gone, sb16_make_parameters() finds no "sb16" child and can build everything
  // anew.
  kv_siminterface->remove_addon_option("sb16");
  kv_list_c* sound = static_cast<kv_list_c*>(kv_siminterface->lookup_param("sound", nullptr));
  if (sound) sound->remove_child("sb16");
}

KV_DEVICE_DECLARE_FULL(sb16, kv_sb16_card_c, KV_PLUGIN_OPTIONAL, nullptr, nullptr, sb16_make_parameters,
                       remove_sb16_options)

// ---- the card ----

kv_sb16_card_c::kv_sb16_card_c()
    : dsp_timer_id(KV_NO_TIMER), mpu_timer_id(KV_NO_TIMER), opl_timer_id(KV_NO_TIMER) {
  log.set_log_name_and_tag("SB16", "SB16");
}

// Also runs for a card that init() left disabled, so each release is guarded by the pointer, flag
// or timer id that shows the resource was obtained. Files and devices are closed first, while the
// sound module they may need still exists.
kv_sb16_card_c::~kv_sb16_card_c() {
  if (midifile) {
    if (midimode == 2) finishmidifile();
    fclose(midifile);
    midifile = nullptr;
  }
  if (midimode == 1 && midi_outputinit && sound_module) sound_module->midi_out_close();
  if (wavefile) {
    if (wavemode == 2) write_voc_terminator();
    // write_voc_terminator() writes to the file, and a failed write closes it and ends wave
    // output. The pointer is therefore tested again, or the file could be closed twice.
    if (wavefile) fclose(wavefile);
    wavefile = nullptr;
  }
  // The card owns the module that init() obtained. Its wave output and input have to be closed
  // before the delete, and only if they were opened.
  if (sound_module) {
    if (wavemode == 1 && outputinit) sound_module->closewaveoutput();
    if (wavemode == 1 && inputinit) sound_module->wave_in_close();
    delete sound_module;
  }
  delete[] dma.chunk;
  if (sb16_logfile) fclose(sb16_logfile);
  kv_list_c* misc =
      static_cast<kv_list_c*>(kv_siminterface->lookup_param(KV_PARAM_MENU_RUNTIME_MISC, nullptr));
  // init() puts these two into the run-time menu only for an enabled card, so a disabled one has
  // nothing to take out.
  if (misc && enabled) {
    misc->remove_child("dmatimer");
    misc->remove_child("loglevel");
  }
  // The timer calls back into this object: it must not outlive it.
  if (dsp_timer_id != KV_NO_TIMER) {
    kv_pc_services.timer_disarm(dsp_timer_id);
    kv_pc_services.unregisterTimer(dsp_timer_id);
  }
  if (mpu_timer_id != KV_NO_TIMER) {
    kv_pc_services.timer_disarm(mpu_timer_id);
    kv_pc_services.unregisterTimer(mpu_timer_id);
  }
  if (opl_timer_id != KV_NO_TIMER) {
    kv_pc_services.timer_disarm(opl_timer_id);
    kv_pc_services.unregisterTimer(opl_timer_id);
  }
  if (resources_set) {
    // init() starts irq at -1, and the test skips that value. A dma16 of 0 means that no 16-bit
    // channel is held, whereas dma8 is released whatever its number, 0 included.
    if (irq > 0) device_registry.release_irq(unsigned(irq), "SB16");
    device_registry.active_dma->unregisterDMAChannel(unsigned(dma8));
    if (dma16) device_registry.active_dma->unregisterDMAChannel(unsigned(dma16));
  }
  if (enabled) {
    // These six ranges mirror the registrations in init(), with the same owner, handlers, bounds
    // and width. A range changed in one place must be changed in the other, or a handler would
    // stay registered for a deleted card.
    device_registry.remove_port_reader_range(this, read_port, 0x220, 0x22F, KV_IO_WIDTH_BYTE);
    device_registry.remove_port_writer_range(this, write_port, 0x220, 0x22F, KV_IO_WIDTH_BYTE);
    device_registry.remove_port_reader_range(this, read_port, 0x330, 0x333, KV_IO_WIDTH_BYTE);
    device_registry.remove_port_writer_range(this, write_port, 0x330, 0x333, KV_IO_WIDTH_BYTE);
    device_registry.remove_port_reader_range(this, read_port, 0x388, 0x38B, KV_IO_WIDTH_BYTE);
    device_registry.remove_port_writer_range(this, write_port, 0x388, 0x38B, KV_IO_WIDTH_BYTE);
  }
  KV_LOG_DEBUG(&log, "Exit");
}

// With loglevel 3, a level 2 message is written and a level 4 one dropped. wave_level() and
// midi_level() return 127 when their output is off; as the setting ends at 5, such messages never
// appear.
void kv_sb16_card_c::sb16_log(int level, const char* fmt, ...) {
  if (level > loglevel || !sb16_logfile) return;
  fprintf(sb16_logfile, "%011llu (%d) ", (unsigned long long)kv_pc_services.current_tick(), level);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(sb16_logfile, fmt, ap);
  va_end(ap);
  fputc('\n', sb16_logfile);
  // Flushed after each message so that the log is complete up to the last event if the program
  // dies.
  fflush(sb16_logfile);
}

// Brings the card up in a fixed order: settings and log, output devices, rings, register defaults,
// then ports, timers and the run-time hooks. A disabled card returns early and claims no ports,
// timers or memory.
void kv_sb16_card_c::init() {
  kv_list_c* base = sb16_list();
  if (!kv_param_bool("enabled", false, base)) {
    KV_LOG_INFO(&log, "SB16 disabled");
    kv_bool_param_c* ctrl = kv_siminterface->get_param_bool("general.plugin_ctrl.sb16", nullptr);
    if (ctrl) ctrl->set_value(0);
    return;
  }
  // The destructor and declare_state() go by this flag to tell whether ports, menu entries and
  // state exist.
  enabled = true;
  const char* logname = kv_param_string("log", "", base);
  const char* wavename = kv_param_string("wave", "", base);
  const char* midiname = kv_param_string("midi", "", base);
  kv_number_param_c* loglevel_p = kv_siminterface->get_param_num("loglevel", base);
  // Without a file name there is nowhere to log, so the level is forced to 0 in the parameter
  // itself. The hook is not installed yet; the card's copy is read from the parameter further
  // down, after a failed open may have lowered it too.
  if (!logname[0]) loglevel_p->set_value(0);
  if (loglevel_p->get_value() > 0) {
    sb16_logfile = fopen(logname, "w");
    if (!sb16_logfile) {
      KV_LOG_ERROR(&log, "Error opening file %s. Logging disabled.", logname);
      loglevel_p->set_value(0);
    }
  }
  midimode = s32(kv_param_num("midimode", 0, base));
  wavemode = s32(kv_param_num("wavemode", 0, base));
  dmatimer = s32(kv_param_num("dmatimer", 0, base));
  loglevel = loglevel_p->get_value();

  // Wave and MIDI output share one module. Its type comes from the wave name even if only MIDI is
  // wanted: "sdl" picks that module, and all other names the default one.
  if (wavemode == 1 || midimode == 1) {
    const char* type = !strcmp(wavename, "sdl") ? "sdl" : "default";
    sound_module = device_registry.active_soundmod_ctl->init_module(type, &log);
    if (!sound_module) {
      sb16_log(midimode > 0 ? 2 : 127, "Couldn't initialize output devices. Output disabled.");
      KV_LOG_ERROR(&log, "no sound module: wave and MIDI output disabled");
      // Both modes are cleared because the code below calls through sound_module whenever wavemode
      // is 1.
      wavemode = midimode = 0;
    }
  }
  dma.chunk = new (std::nothrow) u8[KV_SB16_CHUNK_BYTES]();
  dma.chunkindex = 0;
  if (wavemode == 1) {
    if (sound_module->openwaveoutput(wavename) != KV_SOUND_OK) {
      sb16_log(wave_level(2), "Error: Could not open wave output device.");
      wavemode = 0;
      outputinit = 0;
    } else {
      outputinit = 1;
    }
  }
  inputinit = 0;
  if (!dma.chunk) {
    sb16_log(wave_level(2), "Couldn't allocate wave buffer - wave output disabled.");
    wavemode = 0;
  }
  KV_LOG_INFO(&log, "midi=%d,%s  wave=%d,%s  log=%d,%s  dmatimer=%d", midimode, midiname, wavemode, wavename,
              loglevel, logname, dmatimer);
  // The rings need their storage before the port writes below, since a ring without it refuses
  // every byte. One slot stays empty, so 64 gives room for 63 bytes and 256 for 255.
  dsp_arg_ring.set_length(64);
  dsp_out_ring.set_length(64);
  mpu_out_ring.set_length(64);
  mpu_arg_ring.set_length(64);
  midi_msg_ring.set_length(256);
  emul_out_ring.set_length(64);
  emul_arg_ring.set_length(64);
  // Start-up goes through the same handlers as guest writes to ports 0x333 and 0x331, so guest and
  // start-up share one path. 0xFF is the MPU-401's reset command.
  emulator_port_write(0);
  mpu_command_write(0xFF);
  last_delta_time = 0xFFFFFFFFu;

  dma.highspeed = 0;
  dma.mode = 0;
  irqpending = 0;
  midiuartmode = 0;
  // A Sound Blaster DSP is reset by writing 1 and then 0 to its reset port. Presetting 1 makes the
  // write of 0 complete that sequence.
  resetport = 1;
  dsp_write_reset_port(0);

  testreg = 0;
  irq = -1;
  memset(mixer_reg, 0xFF, sizeof(mixer_reg));
  mixer_reg[0x00] = 0x00;
  // On an SB16 mixer, register 0x80 selects the IRQ line and 0x81 the DMA channels, one bit for
  // each choice; 0x02 means IRQ 5 and DMA channel 1. Both must be set before apply_resources()
  // claims the lines.
  mixer_reg[0x80] = 0x02;
  mixer_reg[0x81] = 0x02;
  mixer_reg[0x82] = 0x40;
  mixer_reg[0xFD] = 0x10;
  mixer_reg[0xFE] = 0x06;
  apply_resources();
  // Index 0 followed by a data write is how a guest resets the mixer through ports 0x224 and
  // 0x225.
  mixer_regindex = 0;
  mixer_data_write(0);

  opl.mode = KV_OPL_MODE_NONE;
  opl.timer_running = 0;
  opl_switch_mode(0);
  current_timer = 0;
  memset(csp_reg, 0, sizeof(csp_reg));
  csp_reg[5] = 0x01;
  csp_reg[9] = 0xF8;

  // The ports are claimed only after the registers have their start values, so the first guest
  // access meets a card that is already reset.
  device_registry.add_port_reader_range(this, read_port, 0x220, 0x22F, "SB16", KV_IO_WIDTH_BYTE);
  device_registry.add_port_writer_range(this, write_port, 0x220, 0x22F, "SB16", KV_IO_WIDTH_BYTE);
  device_registry.add_port_reader_range(this, read_port, 0x330, 0x333, "SB16", KV_IO_WIDTH_BYTE);
  device_registry.add_port_writer_range(this, write_port, 0x330, 0x333, "SB16", KV_IO_WIDTH_BYTE);
  device_registry.add_port_reader_range(this, read_port, 0x388, 0x38B, "SB16", KV_IO_WIDTH_BYTE);
  device_registry.add_port_writer_range(this, write_port, 0x388, 0x38B, "SB16", KV_IO_WIDTH_BYTE);
  sb16_log(1, "SB16 emulation initialised, IRQ %d, IO %03x/%03x/%03x, DMA %d/%d", irq, 0x220, 0x330, 0x388,
           dma8, dma16);
  // 1302 microseconds a tick makes about 768 ticks a second in current_timer. The id test, here
  // and for the other two timers, keeps a repeated init() from registering a second one.
  if (mpu_timer_id == KV_NO_TIMER)
    mpu_timer_id = kv_pc_services.timer_register_usec(
        this, [](void* owner) { static_cast<kv_sb16_card_c*>(owner)->current_timer++; }, 1302, true, true,
        "sb16.mpu");
  if (dsp_timer_id == KV_NO_TIMER)
    dsp_timer_id = kv_pc_services.timer_register_usec(
        this, [](void* owner) { static_cast<kv_sb16_card_c*>(owner)->dsp_timer_tick(); }, 1, true, false,
        "sb16.dsp");
  // 80 microseconds is the step of the FM chip's first timer; its second counts in steps of 320,
  // or four of these.
  if (opl_timer_id == KV_NO_TIMER)
    opl_timer_id = kv_pc_services.timer_register_usec(
        this, [](void* owner) { static_cast<kv_sb16_card_c*>(owner)->opl_timer_tick(); }, 80, true, false,
        "sb16.opl");
  sb16_log(midi_level(4), "Timers initialized, midi %d, dma %d, opl %d", mpu_timer_id, dsp_timer_id,
           opl_timer_id);

  kv_list_c* misc =
      static_cast<kv_list_c*>(kv_siminterface->lookup_param(KV_PARAM_MENU_RUNTIME_MISC, nullptr));
  // The hooks go in last, when the card's own copies are already loaded, so none of the
  // set_value() calls above runs them.
  for (const char* name : {"dmatimer", "loglevel"}) {
    kv_number_param_c* p = kv_siminterface->get_param_num(name, base);
    if (misc) misc->add(p);
    p->set_value_hook(sb16_param_hook);
    p->set_runtime_changeable(1);
  }
}

// Static because the registry calls plain functions; `owner` is the card given at registration.
// The FM chips answer at several addresses: 0x220, 0x228 and 0x388 all read the first, 0x222 and
// 0x38A the second. Ports in the claimed ranges without a case, such as 0x332, read as 0xFF.
u32 kv_sb16_card_c::read_port(void* owner, u32 port, unsigned len) {
  kv_sb16_card_c* self = static_cast<kv_sb16_card_c*>(owner);
  switch (port) {
    case 0x220:
    case 0x228:
    case 0x388: return self->opl_status_read(0);
    case 0x222:
    case 0x38A: return self->opl_status_read(1);
    case 0x225: return self->mixer_data_read();
    case 0x22A: return self->dsp_data_read();
    case 0x22C: return self->dsp_buffer_status_read();
    case 0x22E: return self->dsp_status_read();
    case 0x22F: return self->dsp_ack_16bit_irq();
    case 0x330: return self->mpu_data_read();
    case 0x331: return self->mpu_status_read();
    case 0x333: return self->emulator_port_read();
    default: self->sb16_log(3, "Read access to 0x%04x: unsupported port!", port); return 0xFF;
  }
}

// The FM chips and the mixer are reached in two steps: one port latches a register index, the next
// takes the data for it. The index is kept per chip, not per port, so an index written at 0x220
// also serves data written at 0x389.
void kv_sb16_card_c::write_port(void* owner, u32 port, u32 value, unsigned len) {
  kv_sb16_card_c* self = static_cast<kv_sb16_card_c*>(owner);
  u8 v = u8(value);
  switch (port) {
    case 0x220:
    case 0x228:
    case 0x388: self->opl.chip[0].index = v; break;
    case 0x221:
    case 0x229:
    case 0x389: self->opl_data_write(v, 0); break;
    case 0x222:
    case 0x38A: self->opl.chip[1].index = v; break;
    case 0x223:
    case 0x38B: self->opl_data_write(v, 1); break;
    case 0x224: self->mixer_regindex = v; break;
    case 0x225: self->mixer_data_write(v); break;
    case 0x226: self->dsp_write_reset_port(v); break;
    case 0x22C: self->dsp_data_write(v); break;
    case 0x330: self->mpu_data_write(v); break;
    case 0x331: self->mpu_command_write(v); break;
    case 0x333: self->emulator_port_write(v); break;
    default: self->sb16_log(3, "Write access to 0x%04x (value = 0x%02x): unsupported port!", port, v); break;
  }
}

// Binds the card's fields by address to named entries in the saved-state tree. The names and their
// nesting identify the saved values, so renaming an entry breaks the match with states saved
// earlier.
void kv_sb16_card_c::declare_state() {
  if (!enabled) return;
  kv_list_c* list = state_list("sb16", "SB16 State");
  if (!list) return;
  kv_list_c* mpu = new kv_list_c(list, "mpu");
  KV_STATE_FLAG(mpu, uartmode);
  new kv_shadow_flag_c(mpu, "irqpending", &mpu_irqpending);
  KV_STATE_FLAG(mpu, forceuartmode);
  KV_STATE_FLAG(mpu, singlecommand);
  new kv_shadow_flag_c(mpu, "outputinit", &midi_outputinit);
  KV_STATE_NUM(mpu, current_timer);
  KV_STATE_NUM(mpu, last_delta_time);
  kv_list_c* patches = new kv_list_c(mpu, "patchtable");
  for (int i = 0; i < 1024; i++) {
    char pname[8];
    // The longest name, "0x3ff", takes 6 bytes with its NUL and fits pname.
    snprintf(pname, sizeof(pname), "0x%02x", i);
    kv_list_c* patch = new kv_list_c(patches, pname);
    new kv_shadow_num_c(patch, "banklsb", &banklsb[i]);
    new kv_shadow_num_c(patch, "bankmsb", &bankmsb[i]);
    new kv_shadow_num_c(patch, "program", &program[i]);
  }
  kv_list_c* dsp = new kv_list_c(list, "dsp");
  KV_STATE_NUM(dsp, resetport, 16);
  KV_STATE_NUM(dsp, speaker, 16);
  KV_STATE_NUM(dsp, prostereo, 16);
  KV_STATE_FLAG(dsp, irqpending);
  KV_STATE_FLAG(dsp, midiuartmode);
  KV_STATE_NUM(dsp, testreg, 16);
  kv_list_c* d = new kv_list_c(dsp, "dma");
  KV_STATE_NUM(d, dma.mode);
  KV_STATE_NUM(d, dma.bits);
  KV_STATE_NUM(d, dma.bps);
  KV_STATE_NUM(d, dma.format);
  KV_STATE_NUM(d, dma.timer);
  KV_STATE_FLAG(d, dma.fifo);
  KV_STATE_FLAG(d, dma.output);
  KV_STATE_FLAG(d, dma.stereo);
  KV_STATE_FLAG(d, dma.issigned);
  KV_STATE_FLAG(d, dma.highspeed);
  KV_STATE_NUM(d, dma.count);
  KV_STATE_NUM(d, dma.chunkindex);
  KV_STATE_NUM(d, dma.chunkcount);
  KV_STATE_NUM(d, dma.timeconstant);
  KV_STATE_NUM(d, dma.blocklength);
  KV_STATE_NUM(d, dma.samplerate);
  // ADPCM codes describe changes from the previous sample, so a transfer interrupted in mid-block
  // can go on correctly only with the decoder's reference and scale.
  KV_STATE_NUM(d, dma.adpcm.reference);
  KV_STATE_NUM(d, dma.adpcm.scale);
  KV_STATE_FLAG(d, dma.adpcm_reference_pending);
  KV_STATE_FLAG(dsp, outputinit);
  KV_STATE_FLAG(dsp, inputinit);
  // The buffer exists only if its allocation in init() succeeded. It is saved at full size,
  // whatever chunkindex and chunkcount say is in use.
  if (dma.chunk) new kv_data_param_c(list, "chunk", dma.chunk, KV_SB16_CHUNK_BYTES);
  char name[8];
  kv_list_c* csp = new kv_list_c(list, "csp_reg");
  for (int i = 0; i < 256; i++) {
    snprintf(name, sizeof(name), "0x%02x", i);
    new kv_shadow_num_c(csp, name, &csp_reg[i], 16);
  }
  declare_opl_state(list);
  KV_STATE_NUM(list, mixer_regindex, 16);
  // The IRQ line and DMA channels are not declared beside these registers: on_state_restored()
  // calls apply_resources() to set them up again from the restored mixer.
  kv_list_c* mix = new kv_list_c(list, "mixer_reg");
  for (int i = 0; i < 256; i++) {
    snprintf(name, sizeof(name), "0x%02x", i);
    new kv_shadow_num_c(mix, name, &mixer_reg[i], 16);
  }
  declare_emul_state(list);
}
