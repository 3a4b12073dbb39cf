/* The USB input test's guest program (static: the guest has no C library). It opens
 * every /dev/input/event* node, prints each one's name (and a tablet's absolute range),
 * says KVEV-READY, then prints every key, relative and absolute event as
 *   KVEV <node> <name> <type> <code> <value>
 * until it has seen what the host sends for the devices present: 150 counts of X from
 * a USB mouse (a +300 move, halved by the mouse), a tablet's left and right edges, the keypad's 1, and a plain 'a' from
 * another keyboard, which the host sends last. */
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#define MAX_NODES 16

int main(void) {
  struct pollfd fds[MAX_NODES];
  char names[MAX_NODES][80];
  int nodes[MAX_NODES], n = 0;
  int have_mouse = 0, have_tablet = 0, have_keypad = 0;
  for (int i = 0; i < 32 && n < MAX_NODES; i++) {
    char path[32];
    snprintf(path, sizeof path, "/dev/input/event%d", i);
    int fd = open(path, O_RDONLY);
    if (fd < 0) continue;
    names[n][0] = 0;
    ioctl(fd, EVIOCGNAME(sizeof names[n]), names[n]);
    printf("KVEV-NODE event%d %s\n", i, names[n]);
    if (strstr(names[n], "USB Mouse")) have_mouse = 1;
    if (strstr(names[n], "Keypad")) have_keypad = 1;
    if (strstr(names[n], "USB Tablet")) {
      struct input_absinfo ax, ay;
      have_tablet = 1;
      if (ioctl(fd, EVIOCGABS(ABS_X), &ax) == 0 && ioctl(fd, EVIOCGABS(ABS_Y), &ay) == 0)
        printf("KVEV-ABS event%d x=%d..%d y=%d..%d\n", i, ax.minimum, ax.maximum, ay.minimum, ay.maximum);
    }
    fds[n].fd = fd;
    fds[n].events = POLLIN;
    nodes[n++] = i;
  }
  printf("KVEV-READY mouse=%d tablet=%d keypad=%d\n", have_mouse, have_tablet, have_keypad);
  fflush(stdout);
  int rel_x = 0, left = 0, right = 0, kp1 = 0, key_a = 0;
  for (;;) {
    int mouse_done = !have_mouse || rel_x >= 150;
    int tablet_done = !have_tablet || (left && right);
    int keys_done = !have_keypad || (kp1 && key_a);
    if (mouse_done && tablet_done && keys_done) break;
    if (poll(fds, (nfds_t)n, -1) <= 0) continue;
    for (int k = 0; k < n; k++) {
      if (!(fds[k].revents & POLLIN)) continue;
      struct input_event ev[16];
      ssize_t got = read(fds[k].fd, ev, sizeof ev);
      for (int e = 0; e < (int)(got / (ssize_t)sizeof ev[0]); e++) {
        if (ev[e].type != EV_KEY && ev[e].type != EV_REL && ev[e].type != EV_ABS) continue;
        printf("KVEV event%d %s %d %d %d\n", nodes[k], names[k], ev[e].type, ev[e].code, ev[e].value);
        int usb_mouse = strstr(names[k], "USB Mouse") != NULL;
        if (usb_mouse && ev[e].type == EV_REL && ev[e].code == REL_X) rel_x += ev[e].value;
        if (ev[e].type == EV_ABS && ev[e].code == ABS_X) {
          if (ev[e].value < 100) left = 1;
          if (ev[e].value > 32000) right = 1;
        }
        if (ev[e].type == EV_KEY && ev[e].code == KEY_KP1 && ev[e].value == 0) kp1 = 1;
        if (ev[e].type == EV_KEY && ev[e].code == KEY_A && ev[e].value == 0) key_a = 1;
      }
    }
    fflush(stdout);
  }
  printf("KVEV-DONE\n");
  return 0;
}
