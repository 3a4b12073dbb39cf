/* Prints the text on the X clipboard (the CLIPBOARD selection) as its owner hands it
 * over, as a program that pastes asks for it. Exit status 1 when nobody owns it or the
 * owner gives no text within 10 seconds.
 *   clipboard_text                print the clipboard's text
 *   clipboard_text --offer TEXT   own the clipboard with TEXT, as a program that copies
 *                                 does: prints "ready" once it owns it, then hands the
 *                                 text to whoever asks until another program takes the
 *                                 clipboard or two minutes have passed */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static int offer(Display* display, const char* text) {
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom targets = XInternAtom(display, "TARGETS", False);
  Atom plain = XInternAtom(display, "TEXT", False);
  XSetSelectionOwner(display, clipboard, window, CurrentTime);
  if (XGetSelectionOwner(display, clipboard) != window) {
    fprintf(stderr, "clipboard_text: could not take the clipboard\n");
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  const time_t end = time(NULL) + 120;
  while (time(NULL) < end) {
    if (!XPending(display)) {
      struct timespec pause = {0, 20 * 1000 * 1000};
      nanosleep(&pause, NULL);
      continue;
    }
    XEvent e;
    XNextEvent(display, &e);
    if (e.type == SelectionClear) break;
    if (e.type != SelectionRequest) continue;
    XSelectionRequestEvent* r = &e.xselectionrequest;
    XSelectionEvent answer = {SelectionNotify, 0, True, display, r->requestor, r->selection, r->target, None, r->time};
    Atom property = r->property != None ? r->property : r->target;
    if (r->target == targets) {
      Atom offered[] = {targets, utf8, XA_STRING, plain};
      XChangeProperty(display, r->requestor, property, XA_ATOM, 32, PropModeReplace, (unsigned char*)offered, 4);
      answer.property = property;
    } else if (r->target == utf8 || r->target == XA_STRING || r->target == plain) {
      XChangeProperty(display, r->requestor, property, r->target, 8, PropModeReplace, (const unsigned char*)text,
                      (int)strlen(text));
      answer.property = property;
    }
    XSendEvent(display, r->requestor, False, 0, (XEvent*)&answer);
    XFlush(display);
  }
  XCloseDisplay(display);
  return 0;
}

int main(int argc, char** argv) {
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "clipboard_text: cannot open the display\n");
    return 1;
  }
  if (argc == 3 && !strcmp(argv[1], "--offer")) return offer(display, argv[2]);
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
