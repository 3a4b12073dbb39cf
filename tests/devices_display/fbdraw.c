/* A guest program: draws the test picture (fb_pattern.h) through /dev/fb0 in whatever
 * format the frame buffer driver chose, line by line with write(), and prints the mode. */
#include <fcntl.h>
#include <linux/fb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "fb_pattern.h"

/* Reduces an 8-bit colour value to the field's top bits and moves them into place: 0xFF with
   length 5 and offset 11 gives 31 << 11 = 0xF800. The length must not exceed 8, or the shift count
   wraps. */
static unsigned field(unsigned v, const struct fb_bitfield* f) {
  return (v >> (8 - f->length)) << f->offset;
}

int main(void) {
  int fd = open("/dev/fb0", O_RDWR);
  struct fb_var_screeninfo var;
  struct fb_fix_screeninfo fix;
  if (fd < 0 || ioctl(fd, FBIOGET_VSCREENINFO, &var) || ioctl(fd, FBIOGET_FSCREENINFO, &fix)) {
    printf("KELVO-FB-FAILED no frame buffer\n");
    return 1;
  }
  printf("KELVO-FB %s %ux%u bpp=%u line=%u rgb=%u:%u/%u:%u/%u:%u\n", fix.id, var.xres, var.yres,
         var.bits_per_pixel, fix.line_length, var.red.offset, var.red.length, var.green.offset,
         var.green.length, var.blue.offset, var.blue.length);
  /* Pans to the origin so that offset 0 is the top visible line; a refusal is ignored and drawing
     goes on. */
  var.xoffset = var.yoffset = 0;
  ioctl(fd, FBIOPAN_DISPLAY, &var);
  const unsigned bytes = (var.bits_per_pixel + 7) / 8;
  unsigned char* line = calloc(fix.line_length, 1);
  if (!line || bytes < 2 || bytes > 4) {
    printf("KELVO-FB-FAILED unsupported depth\n");
    return 1;
  }
  for (unsigned y = 0; y < var.yres; y++) {
    for (unsigned x = 0; x < var.xres; x++) {
      unsigned r, g, b;
      fb_pattern_rgb(x, y, var.xres, var.yres, &r, &g, &b);
      const unsigned p = field(r, &var.red) | field(g, &var.green) | field(b, &var.blue);
      /* Copies the low bytes of p, which come first on a little-endian machine. */
      memcpy(line + x * bytes, &p, bytes);
    }
    /* Lines are line_length apart, which may exceed the visible pixels; the padding goes out as
       zeros from calloc. */
    if (pwrite(fd, line, fix.line_length, (off_t)y * fix.line_length) != (ssize_t)fix.line_length) {
      printf("KELVO-FB-FAILED write of line %u\n", y);
      return 1;
    }
  }
  printf("KELVO-FB-DRAWN\n");
  return 0;
}
