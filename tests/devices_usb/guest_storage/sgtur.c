/* Runs in the USB storage test's guest: TEST UNIT READY on a CD-ROM through SG_IO, then
 * the marker that asks the host to eject the medium through its run-time menu, then
 * TEST UNIT READY again until it fails, printing the SCSI status and the sense key and
 * code. The wait is bounded at ten minutes of guest time, which is generous: an idle
 * guest's clock may run ahead of the host's. */
#include <fcntl.h>
#include <scsi/sg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static int test_unit_ready(int fd, unsigned char* sense) {
  unsigned char cdb[6] = {0x00, 0, 0, 0, 0, 0};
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
  unsigned char sense[32];
  int fd = open(argc > 1 ? argv[1] : "/dev/sr1", O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    perror("open");
    return 1;
  }
  printf("KELVO-TUR before status=%d\n", test_unit_ready(fd, sense));
  printf("KELVO-EJECT-NOW\n");
  fflush(stdout);
  int status = 0;
  for (int i = 0; i < 6000 && status == 0; i++) {
    usleep(100000);
    status = test_unit_ready(fd, sense);
  }
  printf("KELVO-TUR after status=%d key=%d asc=%02x\n", status, sense[2] & 0x0F, sense[12]);
  return 0;
}
