/* A small static player for the sound test's Linux guest, which has no C library of
 * its own: it plays a PCM WAV file through the OSS emulation (/dev/dsp) with the file's
 * own rate, width and channels, waits until the card has played it and says how long
 * that took in the guest's time (from the first write to the end of the drain).
 *   kvplay FILE.wav [DEVICE [FRAGMENT]]
 * DEVICE defaults to /dev/dsp; FRAGMENT, the log2 of the fragment size, keeps the
 * driver's buffer a whole number of 32-bit words (a card whose DMA counts words plays
 * to the last sample only then). */
#include <fcntl.h>
#include <linux/soundcard.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

static uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
static uint16_t le16(const unsigned char* p) { return (uint16_t)(p[0] | p[1] << 8); }

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    fprintf(stderr, "usage: kvplay FILE.wav [DEVICE [FRAGMENT]]\n");
    return 2;
  }
  FILE* f = fopen(argv[1], "rb");
  if (!f) {
    perror(argv[1]);
    return 1;
  }
  static unsigned char buf[1 << 22];
  size_t n = fread(buf, 1, sizeof buf, f);
  fclose(f);
  if (n < 12 || memcmp(buf, "RIFF", 4) || memcmp(buf + 8, "WAVE", 4)) {
    fprintf(stderr, "%s: not a WAV file\n", argv[1]);
    return 1;
  }
  unsigned rate = 0, bits = 0, channels = 0;
  const unsigned char* data = NULL;
  uint32_t length = 0;
  for (size_t at = 12; at + 8 <= n;) {
    uint32_t size = le32(buf + at + 4);
    if (!memcmp(buf + at, "fmt ", 4) && size >= 16) {
      channels = le16(buf + at + 10);
      rate = le32(buf + at + 12);
      bits = le16(buf + at + 22);
    } else if (!memcmp(buf + at, "data", 4)) {
      data = buf + at + 8;
      length = size <= n - at - 8 ? size : (uint32_t)(n - at - 8);
      break;
    }
    at += 8 + size + (size & 1);
  }
  if (!data || !rate || (bits != 8 && bits != 16) || !channels) {
    fprintf(stderr, "%s: no PCM data\n", argv[1]);
    return 1;
  }
  const char* device = argc >= 3 ? argv[2] : "/dev/dsp";
  int dsp = open(device, O_WRONLY);
  if (dsp < 0) {
    perror(device);
    return 1;
  }
  if (argc == 4) {
    int fragment = 0x7FFF0000 | atoi(argv[3]);
    if (ioctl(dsp, SNDCTL_DSP_SETFRAGMENT, &fragment) < 0) perror("OSS fragment");
  }
  int fmt = bits == 8 ? AFMT_U8 : AFMT_S16_LE, ch = (int)channels, speed = (int)rate;
  if (ioctl(dsp, SNDCTL_DSP_SETFMT, &fmt) < 0 || ioctl(dsp, SNDCTL_DSP_CHANNELS, &ch) < 0 ||
      ioctl(dsp, SNDCTL_DSP_SPEED, &speed) < 0) {
    perror("OSS format");
    return 1;
  }
  printf("KVPLAY %s rate=%d bits=%u channels=%d bytes=%u\n", argv[1], speed, bits, ch, (unsigned)length);
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (uint32_t done = 0; done < length;) {
    ssize_t w = write(dsp, data + done, length - done);
    if (w <= 0) {
      perror("write");
      return 1;
    }
    done += (uint32_t)w;
  }
  ioctl(dsp, SNDCTL_DSP_SYNC, 0);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  close(dsp);
  printf("KVPLAY %s played in %.3f s\n", device,
         (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9);
  printf("KVPLAY done\n");
  return 0;
}
