// The IDENTIFY DEVICE words of a disk and the IDENTIFY PACKET DEVICE words of a CD-ROM
// drive, built on first use and rebuilt after a transfer-mode change.
#include <cstdio>
#include <cstring>

#include "devices/storage/harddrv.h"
#include "images/hdimage.h"

namespace {

// Text fields hold two characters a word, the first in the high byte.
void put_text(u16* words, int first_word, const char* text, int chars) {
  // Reads exactly `chars` bytes without stopping at a terminator, so the text must be padded to
  // that length and `chars` must be even. "KV" becomes the word 0x4B56.
  for (int i = 0; i < chars; i += 2) words[first_word + i / 2] = u16(u8(text[i]) << 8 | u8(text[i + 1]));
}

}  // namespace

void kv_harddrv_c::build_disk_identify(unsigned channel, unsigned unit) {
  ata_drive_t& d = channels[channel].units[unit & 1];
  u16* w = d.identify_data;
  memset(w, 0, sizeof(d.identify_data));
  const disk_image_t* img = d.image;
  u32 cyl = img ? img->cylinders : 0, heads = img ? img->heads : 0, spt = img ? img->spt : 0;
  // The byte size of the image takes precedence over its geometry. The product is computed in 64
  // bits so a large geometry cannot wrap, and a drive without an image gets a total of 0.
  u64 total = img && img->hd_size ? img->hd_size / 512 : u64(cyl) * heads * spt;
  u16 cyl_limited = u16(cyl > 16383 ? 16383 : cyl);
  bool dma = busmaster_available();

  w[0] = 0x0040;
  w[1] = cyl_limited;
  w[3] = u16(heads);
  w[4] = u16(spt * 512);
  w[5] = 512;
  w[6] = u16(spt);
  char serial[21];
  // Seven fixed characters, two digits and eleven spaces make exactly the 20 characters that
  // put_text reads. Channel 0, unit 1 gives "KVHD00012" before the padding.
  snprintf(serial, sizeof(serial), "KVHD000%c%c           ", '1' + channel, '1' + (unit & 1));
  put_text(w, 10, serial, 20);
  w[20] = 3;
  w[21] = 512;
  w[22] = 4;
  put_text(w, 27, d.model_name, 40);
  w[47] = 16;
  w[48] = 1;
  w[49] = dma ? 0x0300 : 0x0200;
  w[51] = 0x0200;
  w[52] = 0x0200;
  w[53] = 7;
  w[54] = cyl_limited;
  w[55] = u16(heads);
  w[56] = u16(spt);
  u32 chs = cyl * heads * spt;
  // The 32-bit product is split with its low half first: 16383 * 16 * 63 = 0xFBFC10 gives 0xFC10
  // here and 0x00FB in word 58.
  w[57] = u16(chs);
  w[58] = u16(chs >> 16);
  w[59] = d.multiple_sectors ? u16(0x0100 | d.multiple_sectors) : 0;
  w[60] = u16(total);
  w[61] = u16(total >> 16);
  w[63] = dma ? u16(d.mdma_mode << 8 | 0x07) : 0;
  w[65] = w[66] = w[67] = w[68] = 120;
  w[80] = 0x007E;
  w[82] = 0x4000;
  w[83] = 0x7400;
  w[84] = 0x4000;
  w[85] = 0x4000;
  w[86] = 0x7400;
  w[87] = 0x4000;
  w[88] = dma ? u16(d.udma_mode << 8 | 0x3F) : 0;
  w[93] = 0x6001;
  w[100] = u16(total);
  w[101] = u16(total >> 16);
  w[102] = u16(total >> 32);
  w[103] = u16(total >> 48);
  d.identify_valid = true;
}

void kv_harddrv_c::build_packet_identify(unsigned channel, unsigned unit) {
  ata_drive_t& d = channels[channel].units[unit & 1];
  u16* w = d.identify_data;
  // Both builders fill the same identify_data, so clearing it keeps words of an earlier build from
  // showing through where nothing is set below.
  memset(w, 0, sizeof(d.identify_data));
  w[0] = 0x85C0;
  char serial[21];
  snprintf(serial, sizeof(serial), "KVCD0000%c           ", d.device_number_char);
  put_text(w, 10, serial, 20);
  put_text(w, 23, "ALPHA1  ", 8);
  put_text(w, 27, d.model_name, 40);
  w[48] = 1;
  w[49] = busmaster_available() ? 0x0300 : 0x0200;
  w[53] = 3;
  w[63] = 0x0103;
  w[64] = 1;
  w[65] = 180;
  w[66] = 180;
  w[67] = 300;
  w[68] = 180;
  w[71] = 30;
  w[72] = 30;
  w[80] = 30;
  d.identify_valid = true;
}

void kv_harddrv_c::copy_identify_to_buffer(ata_drive_t& d) {
  for (int i = 0; i < 256; i++) {
    // The low byte goes first, as the host reads words from the data port. A text word 0x4B56
    // therefore lies in the buffer as 0x56, 0x4B.
    d.buffer[i * 2] = u8(d.identify_data[i]);
    d.buffer[i * 2 + 1] = u8(d.identify_data[i] >> 8);
  }
}
