// Starts a program and watches the X screen from outside it until the page's
// header colour covers a band of the screen: prints the child's process id,
// then the milliseconds from its exec to that first paint, then waits for the
// child to end (whoever measures it stops it). Usage: paint_probe <rrggbb> <timeout ms> -- program [args...]

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
    std::fprintf(stderr, "usage: paint_probe <rrggbb> <timeout ms> -- program [args...]\n");
    return 2;
  }
  unsigned long want = std::strtoul(argv[1], nullptr, 16);
  long timeout_ms = std::atol(argv[2]);
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "paint_probe: no X display\n");
    return 1;
  }
  Window root = DefaultRootWindow(display);
  XWindowAttributes attrs;
  XGetWindowAttributes(display, root, &attrs);

  auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child == 0) {
    execvp(argv[4], argv + 4);
    std::perror("exec");
    _exit(127);
  }
  std::printf("pid=%d\n", child);
  std::fflush(stdout);
  // Painted: one screen row holds at least 300 pixels of the colour.
  for (;;) {
    long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    if (ms > timeout_ms) {
      std::printf("first_paint_ms=timeout\n");
      return 1;
    }
    XImage* image = XGetImage(display, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
    bool found = false;
    if (image) {
      for (int y = 0; y < attrs.height && !found; y += 4) {
        int run = 0;
        for (int x = 0; x < attrs.width; ++x) {
          if ((XGetPixel(image, x, y) & 0xFFFFFF) == want) {
            if (++run >= 300) {
              found = true;
              break;
            }
          }
        }
      }
      XDestroyImage(image);
    }
    if (found) {
      std::printf("first_paint_ms=%ld\n", ms);
      std::fflush(stdout);
      XCloseDisplay(display);
      int status = 0;
      waitpid(child, &status, 0);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
