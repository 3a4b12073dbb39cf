/* Writes a raw RGB565 picture into the frame buffer device row by row, at the device's
 * own line length, and reads the rows back into a file:
 *   fbtest write picture.raw WIDTH HEIGHT
 *   fbtest read back.raw WIDTH HEIGHT
 * With a fifth argument "reverse" the rows are written from the bottom up, so that a row
 * that spilled past the line would land on a row already written. */
#include <fcntl.h>
#include <linux/fb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 5 && argc != 6) return 2;
  const int reverse = argc == 6 && !strcmp(argv[5], "reverse");
  const int writing = !strcmp(argv[1], "write");
  const unsigned width = (unsigned)atoi(argv[3]), height = (unsigned)atoi(argv[4]);
  const unsigned row_bytes = width * 2;
  int fb = open("/dev/fb0", writing ? O_WRONLY : O_RDONLY);
  if (fb < 0) {
    perror("/dev/fb0");
    return 1;
  }
  struct fb_fix_screeninfo fix;
  if (ioctl(fb, FBIOGET_FSCREENINFO, &fix) < 0) {
    perror("FBIOGET_FSCREENINFO");
    return 1;
  }
  printf("KELVO-FB id=%s line_length=%u smem_len=%u\n", fix.id, fix.line_length, fix.smem_len);
  FILE *file = fopen(argv[2], writing ? "rb" : "wb");
  if (!file) {
    perror(argv[2]);
    return 1;
  }
  char *row = malloc(row_bytes);
  for (unsigned i = 0; i < height; i++) {
    const unsigned y = reverse ? height - 1 - i : i;
    const off_t at = (off_t)y * fix.line_length;
    if (writing) {
      if (fseek(file, (long)y * row_bytes, SEEK_SET) != 0 || fread(row, 1, row_bytes, file) != row_bytes ||
          pwrite(fb, row, row_bytes, at) != (ssize_t)row_bytes) {
        fprintf(stderr, "row %u not written\n", y);
        return 1;
      }
    } else if (pread(fb, row, row_bytes, at) != (ssize_t)row_bytes ||
               fwrite(row, 1, row_bytes, file) != row_bytes) {
      fprintf(stderr, "row %u not read\n", y);
      return 1;
    }
  }
  fclose(file);
  close(fb);
  printf("KELVO-FB %s %u rows\n", argv[1], height);
  if (reverse) printf("KELVO-FB %u wide rows written bottom up\n", width);
  return 0;
}
