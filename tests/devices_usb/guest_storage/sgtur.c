/* Runs in the USB storage test's guest: TEST UNIT READY on a CD-ROM, then START STOP
 * UNIT with the eject bit, then TEST UNIT READY again, each through SG_IO, printing the
 * SCSI status and the sense key and code of each. */
#include <fcntl.h>
#include <scsi/sg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>

static int command(int fd, unsigned char* cdb, unsigned char* sense) {
  sg_io_hdr_t h;
  memset(&h, 0, sizeof(h));
  memset(sense, 0, 32);
  h.interface_id = 'S';
  h.cmd_len = 6;
  h.cmdp = cdb;
  h.dxfer_direction = SG_DXFER_NONE;
  h.sbp = sense;
  h.mx_sb_len = 32;
  h.timeout = 20000;
  if (ioctl(fd, SG_IO, &h) < 0) return -1;
  return h.status;
}

int main(int argc, char** argv) {
  unsigned char tur[6] = {0x00, 0, 0, 0, 0, 0};
  unsigned char eject[6] = {0x1B, 0, 0, 0, 0x02, 0};
  unsigned char sense[32];
  int fd = open(argc > 1 ? argv[1] : "/dev/sr1", O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    perror("open");
    return 1;
  }
  printf("KELVO-TUR before status=%d\n", command(fd, tur, sense));
  printf("KELVO-EJECT status=%d\n", command(fd, eject, sense));
  int status = command(fd, tur, sense);
  printf("KELVO-TUR after status=%d key=%d asc=%02x\n", status, sense[2] & 0x0F, sense[12]);
  return 0;
}
