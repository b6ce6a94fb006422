// Uses a long history in a running window as a user would, through the X
// server's keyboard and mouse: clicks the first history row (found by its
// thumbnail's colour on the screen), pages down to the end of the list and
// back up, steps back into the search field, types a search key by key and
// clears it. Every row thus comes near the view, is drawn whole and goes
// back to text. Prints "driven=1" when done; the caller then measures.
// Usage: history_drive <rrggbb> [<band px>]

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The middle of the first run of `band` pixels of the colour, top to bottom.
bool find_colour(Display* display, unsigned long want, int band, int& at_x, int& at_y) {
  Window root = DefaultRootWindow(display);
  XWindowAttributes attrs;
  XGetWindowAttributes(display, root, &attrs);
  XImage* image = XGetImage(display, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  if (!image) return false;
  bool found = false;
  for (int y = 0; y < attrs.height && !found; y += 2) {
    int run = 0;
    for (int x = 0; x < attrs.width; ++x) {
      if ((XGetPixel(image, x, y) & 0xFFFFFF) != want) {
        run = 0;
        continue;
      }
      if (++run >= band) {
        at_x = x - band / 2;
        at_y = y + 4;
        found = true;
        break;
      }
    }
  }
  XDestroyImage(image);
  return found;
}

// Presses a key, with the modifier held when one is given.
void press(Display* display, KeySym key, KeySym modifier = NoSymbol, int wait_ms = 30) {
  KeyCode mod = modifier == NoSymbol ? 0 : XKeysymToKeycode(display, modifier);
  KeyCode code = XKeysymToKeycode(display, key);
  if (mod) XTestFakeKeyEvent(display, mod, True, 0);
  XTestFakeKeyEvent(display, code, True, 0);
  XTestFakeKeyEvent(display, code, False, 0);
  if (mod) XTestFakeKeyEvent(display, mod, False, 0);
  XFlush(display);
  pause_ms(wait_ms);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: history_drive <rrggbb> [<band px>]\n");
    return 2;
  }
  unsigned long want = std::strtoul(argv[1], nullptr, 16);
  int band = argc > 2 ? std::atoi(argv[2]) : 48;
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "history_drive: no X display\n");
    return 1;
  }
  int x = 0, y = 0;
  if (!find_colour(display, want, band, x, y)) {
    std::fprintf(stderr, "history_drive: no history row on the screen\n");
    return 1;
  }
  // The click gives the first row the focus: the keys then scroll its list.
  XTestFakeMotionEvent(display, -1, x, y, 0);
  XTestFakeButtonEvent(display, 1, True, 0);
  XTestFakeButtonEvent(display, 1, False, 0);
  XFlush(display);
  pause_ms(500);
  // A thousand rows of about 210 px, some 490 px a page: 600 pages reach the
  // end with room to spare, at a pace the rows can follow.
  constexpr int kPages = 600;
  for (int i = 0; i < kPages; ++i) press(display, XK_Page_Down);
  press(display, XK_End, NoSymbol, 2000);
  for (int i = 0; i < kPages; ++i) press(display, XK_Page_Up);
  press(display, XK_Home, NoSymbol, 2000);
  // From the first row, the search field is the one before it.
  press(display, XK_Tab, XK_Shift_L, 300);
  for (const char* key = "clip number 5"; *key; ++key) {
    press(display, *key == ' ' ? XK_space : static_cast<KeySym>(*key), NoSymbol, 150);
  }
  pause_ms(1000);
  press(display, XK_a, XK_Control_L, 100);
  press(display, XK_BackSpace, NoSymbol, 3000);
  XCloseDisplay(display);
  std::printf("driven=1\n");
  return 0;
}
