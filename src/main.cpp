/*
 * Entry point that hands the arguments to the shell and returns its status.
 */
#include "shell/app_main.hpp"

int main(int argc, char** argv) {
  return qmv::shell::run(argc, argv);
}
