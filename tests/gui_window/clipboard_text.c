/* Prints the text on the X clipboard (the CLIPBOARD selection) as its owner hands it
 * over, as a program that pastes asks for it. Exit status 1 when nobody owns it or the
 * owner gives no text within 10 seconds. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <time.h>

int main(void) {
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "clipboard_text: cannot open the display\n");
    return 1;
  }
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom into = XInternAtom(display, "KV_CLIPBOARD_TEXT", False);
  if (XGetSelectionOwner(display, clipboard) == None) {
    fprintf(stderr, "clipboard_text: nobody owns the clipboard\n");
    return 1;
  }
  XConvertSelection(display, clipboard, utf8, into, window, CurrentTime);
  XFlush(display);
  const time_t end = time(NULL) + 10;
  while (time(NULL) < end) {
    if (!XPending(display)) {
      struct timespec pause = {0, 20 * 1000 * 1000};
      nanosleep(&pause, NULL);
      continue;
    }
    XEvent e;
    XNextEvent(display, &e);
    if (e.type != SelectionNotify) continue;
    if (e.xselection.property == None) break;
    Atom type;
    int format;
    unsigned long count, left;
    unsigned char* data = NULL;
    if (XGetWindowProperty(display, window, into, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count,
                           &left, &data) != Success ||
        !data)
      break;
    fwrite(data, 1, count, stdout);
    XFree(data);
    XCloseDisplay(display);
    return 0;
  }
  fprintf(stderr, "clipboard_text: the owner gave no text\n");
  XCloseDisplay(display);
  return 1;
}
