// The VOC file of wave mode 2: the Creative Voice File header, sound-data and silence
// blocks, and the terminator.
#include <cstring>

#include "devices/sound/sb16.h"

// Writes the wave output as a header followed by typed blocks, each with its type, a 24-bit
// little-endian size and its contents. Everything passes through wave_write, which closes the file
// and clears wavemode on the first failure; later calls then do nothing and report success.
static void put_le(u8* p, u32 v, int bytes) {
  for (int i = 0; i < bytes; i++) p[i] = u8(v >> (8 * i));
}

bool kv_sb16_card_c::wave_write(const void* data, size_t n) {
  if (!wavefile || !n) return true;
  if (fwrite(data, 1, n, wavefile) == n) return true;
  KV_LOG_ERROR(&log, "writing the wave file failed: wave output disabled");
  fclose(wavefile);
  wavefile = nullptr;
  wavemode = 0;
  return false;
}

void kv_sb16_card_c::write_voc_header() {
  u8 header[26];
  memcpy(header, "Creative Voice File", 19);
  header[19] = 0x1A;
  put_le(header + 20, 26, 2);
  put_le(header + 22, 0x0114, 2);
  // The header's check value: the inverted version plus 0x1234, here 0xFEEB + 0x1234, cut to 16
  // bits.
  put_le(header + 24, 0x111F, 2);
  wave_write(header, sizeof(header));
}

void kv_sb16_card_c::write_voc_block(int type, int header_length, const u8* header, int data_length,
                                     const u8* data) {
  if (type > 9) {
    sb16_log(wave_level(3), "VOC Block %d not recognized, ignored.", type);
    return;
  }
  u8 head[4];
  head[0] = u8(type);
  put_le(head + 1, u32(header_length + data_length), 3);
  sb16_log(wave_level(5), "Voc block %d; Headerlen %d; Datalen %d", type, header_length, data_length);
  // Stops at the first failed part. A zero data_length writes nothing, so silence can pass a null
  // pointer.
  if (wave_write(head, 4) && wave_write(header, size_t(header_length))) wave_write(data, size_t(data_length));
}

void kv_sb16_card_c::write_voc_sound(int length, const u8* data) {
  u8 header[12] = {};
  put_le(header, dma.samplerate, 4);
  header[4] = u8(dma.bits);
  header[5] = u8(dma.stereo + 1);
  static const u16 codec_of_compression[8] = {0, 0, 3, 2, 1, 0, 0, 0};
  // For 8-bit sound, bits 1 to 3 of the format are the index: 0x08 gives entry 4, codec 1.
  u16 codec = dma.bits == 16 ? 4 : codec_of_compression[(dma.format >> 1) & 7];
  put_le(header + 6, codec, 2);
  write_voc_block(9, 12, header, length, data);
}

void kv_sb16_card_c::write_voc_silence(u16 length) {
  u8 header[3];
  put_le(header, length, 2);
  header[2] = u8(dma.timeconstant >> 8);
  write_voc_block(3, 3, header, 0, nullptr);
}

void kv_sb16_card_c::write_voc_terminator() {
  // The terminator has no size field, so it bypasses write_voc_block.
  u8 end = 0;
  wave_write(&end, 1);
}
