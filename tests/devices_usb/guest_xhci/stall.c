/* Runs in the xHCI test's guest: a vendor control request that the USB device refuses
 * (a STALL on its default pipe), then a GET_DESCRIPTOR that must succeed afterwards.
 * Prints the two results. */
#include <errno.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  int fd = open(argc > 1 ? argv[1] : "/dev/bus/usb/002/003", O_RDWR);
  if (fd < 0) {
    perror("open");
    return 1;
  }
  unsigned char buf[64];
  struct usbdevfs_ctrltransfer c;
  memset(&c, 0, sizeof(c));
  c.bRequestType = 0xC0; /* vendor, device to host */
  c.bRequest = 0x42;
  c.wLength = sizeof(buf);
  c.timeout = 5000;
  c.data = buf;
  int r = ioctl(fd, USBDEVFS_CONTROL, &c);
  printf("KELVO-STALL refused=%s\n", r < 0 && errno == EPIPE ? "EPIPE" : "no");
  memset(&c, 0, sizeof(c));
  c.bRequestType = 0x80;
  c.bRequest = 6; /* GET_DESCRIPTOR, device */
  c.wValue = 0x0100;
  c.wLength = 18;
  c.timeout = 5000;
  c.data = buf;
  r = ioctl(fd, USBDEVFS_CONTROL, &c);
  printf("KELVO-STALL after=%d type=%d\n", r, r > 1 ? buf[1] : -1);
  return 0;
}
