/* Writes a few notes straight into the SB16's FM chip, as DOS music players do, for the
 * sound test's Linux guest: channel 0 and 1 of the first register set and channel 0 of
 * the second, each keyed on and off once. Then it asks the card's emulator port who it
 * is. Static, without a C library in the guest.
 *   kvopl */
#include <stdio.h>
#include <sys/io.h>
#include <unistd.h>

static void opl(int chip, int reg, int value) {
  unsigned short index = chip ? 0x38A : 0x388;
  outb((unsigned char)reg, index);
  usleep(10);
  outb((unsigned char)value, index + 1);
  usleep(30);
}

static void note(int chip, int channel, int fnum, int block, int ms) {
  opl(chip, 0xA0 + channel, fnum & 0xFF);
  opl(chip, 0xB0 + channel, 0x20 | block << 2 | fnum >> 8);
  usleep(ms * 1000);
  opl(chip, 0xB0 + channel, block << 2 | fnum >> 8);
  usleep(20000);
}

int main(void) {
  if (ioperm(0x388, 4, 1) || ioperm(0x333, 1, 1)) {
    perror("ioperm");
    return 1;
  }
  /* The output level of both operators of channels 0-2 on both register sets. */
  for (int chip = 0; chip < 2; chip++)
    for (int reg = 0x40; reg <= 0x45; reg++) opl(chip, reg, 0x10);
  note(0, 0, 363, 4, 100); /* middle C */
  note(0, 1, 580, 4, 100); /* G sharp above it */
  note(1, 0, 363, 5, 100); /* C an octave up */
  printf("KVOPL notes written\n");

  /* Emulator command 5, information slot 0: the acknowledge, then the card's name. */
  char name[64];
  int n = 0;
  outb(5, 0x333);
  outb(0, 0x333);
  if (inb(0x333) != 0xFE) {
    printf("KVOPL emulator port: no acknowledge\n");
    return 1;
  }
  for (int c; n < 63 && (c = inb(0x333)) != 0 && c != '\n'; n++) name[n] = (char)c;
  name[n] = 0;
  printf("KVOPL emulator port: %s\n", name);
  return 0;
}
