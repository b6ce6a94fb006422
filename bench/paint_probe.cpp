// Starts a program and watches the X screen from outside it until a colour
// covers a band of the screen (the page's header, or a history row's
// thumbnail): prints the child's process id, then the milliseconds from its
// exec to that paint, then waits for the child to end (whoever measures it
// stops it). The band is 300 pixels of one screen row unless told otherwise.
// Usage: paint_probe <rrggbb> <timeout ms> [<band px>] -- program [args...]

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
  const int dashes = argc > 3 && std::strcmp(argv[3], "--") == 0 ? 3 : 4;
  if (argc < dashes + 2 || std::strcmp(argv[dashes], "--") != 0) {
    std::fprintf(stderr, "usage: paint_probe <rrggbb> <timeout ms> [<band px>] -- program [args...]\n");
    return 2;
  }
  unsigned long want = std::strtoul(argv[1], nullptr, 16);
  long timeout_ms = std::atol(argv[2]);
  const int band = dashes == 4 ? std::atoi(argv[3]) : 300;
  if (band <= 0) {
    std::fprintf(stderr, "paint_probe: the band must be a positive number of pixels\n");
    return 2;
  }
  char** program = argv + dashes + 1;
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
    execvp(program[0], program);
    std::perror("exec");
    _exit(127);
  }
  std::printf("pid=%d\n", child);
  std::fflush(stdout);
  // Painted: one screen row holds at least `band` pixels of the colour.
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
            if (++run >= band) {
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
