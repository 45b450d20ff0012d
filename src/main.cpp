// Process entry: chooses the run mode from the first argument and from how the
// process was started.
#include <string>
#include <vector>

#include "cli/commands.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  corvane::cli::runEntry(args);
  return 0;
}
