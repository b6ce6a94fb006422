#pragma once

namespace qmv::shell {

// The program: builds the configuration, assembles the shell with the setup
// hook and the command dispatcher, runs the event loop and shuts the engine
// down at exit. Returns the process's exit status.
int run(int argc, char** argv);

}  // namespace qmv::shell
