// ostrel-replay: see app/tools/ostrel_replay.cpp and docs/rooms.md.
#include <cstdio>

#include "app/tools/replay.h"

// Turns a UsageError from parse_options into exit code 2; --help never returns here, because
// parse_options itself exits with 0.
int main(int argc, char** argv) {
  replay_tool::Options o;
  try {
    o = replay_tool::parse_options(argc, argv);
  } catch (const replay_tool::UsageError& e) {
    fprintf(stderr, "ostrel-replay: %s\n", e.what());
    replay_tool::print_usage(stderr);
    return 2;
  }
  return replay_tool::run(o);
}
