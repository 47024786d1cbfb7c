// installapp: installs or updates the application package it lies in.
#include <cstdio>

#include "install.h"

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  RunState state;
  start_up(state, argc > 0 ? argv[0] : nullptr);
  run_sequence(state);
  return 0;
}
