#pragma once

// The main thread's event loop as the rest of the shell sees it. run_on_main
// itself is declared in shell.hpp, for the program's other threads.

namespace qmv::shell {

// Whether the calling thread owns the main context: the window's thread.
bool on_main_thread();

// Whether the event loop has ended. From then on the window and the web view
// are left alone: calls meant for the main thread are dropped, and never run
// on the thread that asked (GLib would otherwise run them right there, since
// nobody owns the loop's context any more).
bool loop_over();
// Marks the start (false) and the end (true) of the event loop.
void set_loop_over(bool over);

}  // namespace qmv::shell
