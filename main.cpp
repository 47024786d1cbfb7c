// installapp: installs or updates the application package it lies in.
#include <csignal>
#include <cstdio>

#include "install.h"

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // The log is best effort: a reader that went away must not end the run
  // halfway, before the hooks and the restore. Programs started by the run
  // get the default back.
  std::signal(SIGPIPE, SIG_IGN);
  RunState state;
  start_up(state, argc > 0 ? argv[0] : nullptr);
  run_sequence(state);
  return 0;
}
