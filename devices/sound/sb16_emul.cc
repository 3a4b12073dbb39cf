// The SB16's emulator port (0x333), a command channel that exists only on the emulated
// card: guest-side tools map MIDI banks and programs to others, force the MPU-401's
// UART mode, choose the FM mode, read the card's configuration and close the output
// files while the machine runs. The instrument remapping that the mapping commands
// feed is applied here too, after each bank select and program change.
#include <cstdio>

#include "devices/sound/sb16.h"
#include "devices/sound/soundmod.h"
#include "framework/param.h"

namespace {

// Argument bytes of commands 0 to 11.
constexpr int kEmulatorArgs[12] = {0, 0, 4, 2, 6, 1, 0, 0, 1, 1, 0, 1};

const char* opl_mode_name(int mode) {
  switch (mode) {
    case 0: return "single OPL2 (OPL3 disabled)\n";
    case 1: return "single OPL2 (no OPL3)\n";
    case 2: return "double OPL2\n";
    case 3: return "OPL3\n";
    default: return "unknown";
  }
}

}  // namespace

// A byte is an argument while a command is pending, and a new command otherwise. Starting a
// command discards unread answers and queues 0xFE, so a guest reads that first and the command's
// own result after it. Writing 3, 10, 20 maps program 10 to 20 and answers 0xFE, 2.
void kv_sb16_card_c::emulator_port_write(u8 v) {
  sb16_log(4, "write to emulator port, value %02x", v);
  if (emul_arg_ring.command_pending()) {
    emul_arg_ring.push_byte(v);
  } else {
    // Checked before the byte is used as an index into the argument table. A rejected command
    // leaves earlier answers in place.
    if (v > 11) {
      sb16_log(3, "emulator command %02x unknown, ignored.", v);
      return;
    }
    sb16_log(5, "emulator command %02x, needs %d arguments", v, kEmulatorArgs[v]);
    emul_arg_ring.begin_command(v, kEmulatorArgs[v]);
    emul_out_ring.clear();
    emul_out_ring.push_byte(0xFE);
  }
  if (emul_arg_ring.command_pending() && emul_arg_ring.arguments_complete()) {
    u8 cmd = emul_arg_ring.command_byte();
    sb16_log(4, "executing emulator command %02x with %d arguments", cmd, kEmulatorArgs[cmd]);
    emulator_run_command(cmd);
    emul_arg_ring.end_command();
  }
}

// An empty ring reads as 0, which the guest cannot tell from a real zero byte.
u8 kv_sb16_card_c::emulator_port_read() {
  u8 v = 0;
  if (emul_out_ring.is_empty())
    sb16_log(3, "emulator port not ready - no data in buffer");
  else
    emul_out_ring.pop_byte(v);
  sb16_log(4, "emulator port, result %02x", v);
  return v;
}

void kv_sb16_card_c::emulator_run_command(u8 cmd) {
  // Six bytes match the longest command in the argument table; a command with more arguments would
  // need a larger array.
  u8 a[6] = {};
  for (int i = 0; i < kEmulatorArgs[cmd]; i++) emul_arg_ring.pop_byte(a[i]);
  char text[64];
  switch (cmd) {
    case 0:
      sb16_log(4, "Emulator reinitialized");
      remaps = 0;
      emul_out_ring.clear();
      emul_arg_ring.clear();
      emul_out_ring.push_byte(0xFE);
      break;
    case 1: break;
    case 2: {
      // 0xFF stands for "any" on the old side and "leave as it is" on the new side, so this entry
      // touches only the bank, whatever the program.
      const u8 entry[6] = {a[0], a[1], 0xFF, a[2], a[3], 0xFF};
      // With the list full the mapping is dropped and no length byte follows the 0xFE, which is
      // how the guest can notice it.
      if (remaps >= 256) break;
      add_remap(entry);
      emul_out_ring.push_byte(4);
      sb16_log(4, "Map bank command received, from %d %d to %d %d", a[0], a[1], a[2], a[3]);
      break;
    }
    case 3: {
      const u8 entry[6] = {0xFF, 0xFF, a[0], 0xFF, 0xFF, a[1]};
      if (remaps >= 256) break;
      add_remap(entry);
      emul_out_ring.push_byte(2);
      sb16_log(4, "Map program change received, from %d to %d", a[0], a[1]);
      break;
    }
    case 4:
      if (remaps >= 256) break;
      // The six arguments are already in the order of an entry, and the guest may send 0xFF itself
      // for the parts it leaves open.
      add_remap(a);
      emul_out_ring.push_byte(6);
      sb16_log(4, "Complete remap received, from %d %d %d to %d %d %d", a[0], a[1], a[2], a[3], a[4], a[5]);
      break;
    case 5:
      switch (a[0]) {
        case 0: snprintf(text, sizeof(text), "SB16 Emulator for Kelvo\n"); break;
        case 1:
          snprintf(text, sizeof(text), "UART mode=%d (force=%d)\n", int(uartmode), int(forceuartmode));
          break;
        case 2: snprintf(text, sizeof(text), "timer=%d\n", current_timer); break;
        case 3: snprintf(text, sizeof(text), "%d remappings active\n", remaps); break;
        case 4:
          snprintf(text, sizeof(text), "Resources are A%3x I%d D%d H%d T%d P%3x; Adlib at %3x\n",
                   KV_SB16_BASE_PORT, irq, dma8, dma16, 6, 0x330, KV_SB16_FM_PORT);
          break;
        case 5: snprintf(text, sizeof(text), "Current OPL2/3 mode: %s", opl_mode_name(opl.mode)); break;
        default: snprintf(text, sizeof(text), "no info. Only slots 0..5 have values.\n"); break;
      }
      emul_out_ring.puts(text);
      break;
    case 6: emulator_close_outputs(); break;
    case 7:
      remaps = 0;
      sb16_log(4, "Bank/program mappings cleared.");
      break;
    case 8:
      // Switching the force on also enters UART mode. Switching it off leaves the current mode as
      // it is.
      forceuartmode = a[0] != 0;
      if (a[0]) uartmode = 1;
      sb16_log(4, "Force UART mode = %d", int(forceuartmode));
      break;
    case 9:
      sb16_log(4, "Entering OPL2/3 mode %d", a[0]);
      opl_switch_mode(a[0]);
      break;
    case 10: emul_out_ring.push_byte(0x55); break;
    case 11: mpu_stream_byte(a[0]); break;
    default: break;
  }
}

// Each file gets its closing data before it is closed, and the handles and init flags are reset so
// that a second call does nothing. Both modes end at 0, so later transfers find no output to open
// and run silently.
void kv_sb16_card_c::emulator_close_outputs() {
  if (midimode == 2 && midifile) finishmidifile();
  if ((midimode == 2 || midimode == 3) && midifile) {
    fclose(midifile);
    midifile = nullptr;
  }
  if (midimode == 1 && midi_outputinit && sound_module) {
    sound_module->midi_out_close();
    midi_outputinit = 0;
  }
  midimode = 0;
  if (wavemode == 2 && wavefile) write_voc_terminator();
  if ((wavemode == 2 || wavemode == 3) && wavefile) {
    fclose(wavefile);
    wavefile = nullptr;
  }
  if (wavemode == 1 && sound_module) {
    if (outputinit) sound_module->closewaveoutput();
    // Nothing is recorded either from now on.
    if (inputinit) sound_module->wave_in_close();
    outputinit = inputinit = 0;
  }
  wavemode = 0;
}

// Does not check for space: callers make sure that `remaps` is below 256.
void kv_sb16_card_c::add_remap(const u8 entry[6]) {
  auto& e = remaplist[remaps++];
  e.oldbankmsb = entry[0];
  e.oldbanklsb = entry[1];
  e.oldprogch = entry[2];
  e.newbankmsb = entry[3];
  e.newbanklsb = entry[4];
  e.newprogch = entry[5];
}

// With program 5 and the entries 5 to 10 and 10 to 20, the result is 10, because the second entry
// is compared with the original 5. If two entries match, both are sent and the later one stays in
// force. The channel must be 0 to 15, as it is merged into the status byte.
void kv_sb16_card_c::remap_instrument(int channel) {
  // Every entry is matched against the values the channel had before any of them.
  const s32 msb = bankmsb[channel], lsb = banklsb[channel], prog = program[channel];
  auto matches = [](u8 want, s32 have) { return want == 0xFF || want == have; };
  for (int i = 0; i < remaps; i++) {
    const auto& e = remaplist[i];
    if (!matches(e.oldbankmsb, msb) || !matches(e.oldbanklsb, lsb) || !matches(e.oldprogch, prog)) continue;
    sb16_log(5, "Remapping instrument for channel %d", channel);
    if (e.newbankmsb != 0xFF && e.newbankmsb != msb) {
      bankmsb[channel] = e.newbankmsb;
      // Controllers 0x00 and 0x20 are the high and low parts of MIDI's bank select. They go out
      // before the program change, since a synthesizer applies a new bank only when a program is
      // selected.
      const u8 d[2] = {0x00, e.newbankmsb};
      send_midi_message(u8(0xB0 | channel), 2, d);
    }
    if (e.newbanklsb != 0xFF && e.newbanklsb != lsb) {
      banklsb[channel] = e.newbanklsb;
      const u8 d[2] = {0x20, e.newbanklsb};
      send_midi_message(u8(0xB0 | channel), 2, d);
    }
    if (e.newprogch != 0xFF && e.newprogch != prog) {
      program[channel] = e.newprogch;
      const u8 d[1] = {e.newprogch};
      send_midi_message(u8(0xC0 | channel), 1, d);
    }
  }
}

void kv_sb16_card_c::declare_emul_state(kv_list_c* list) {
  kv_list_c* emul = new kv_list_c(list, "emul");
  KV_STATE_NUM(emul, remaps);
  kv_list_c* entries = new kv_list_c(emul, "remaplist");
  char name[8];
  // Only the entries in use are declared, so the shape of the saved list depends on `remaps` at
  // the time of the call. Names run up to "0xff", which fits the buffer.
  for (int i = 0; i < remaps; i++) {
    snprintf(name, sizeof(name), "0x%02x", i);
    kv_list_c* l = new kv_list_c(entries, name);
    auto& e = remaplist[i];
    KV_STATE_NUM(l, e.oldbankmsb);
    KV_STATE_NUM(l, e.oldbanklsb);
    KV_STATE_NUM(l, e.oldprogch);
    KV_STATE_NUM(l, e.newbankmsb);
    KV_STATE_NUM(l, e.newbanklsb);
    KV_STATE_NUM(l, e.newprogch);
  }
}
