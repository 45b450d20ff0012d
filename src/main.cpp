// Process entry: chooses the run mode from the first argument and from how the
// process was started.
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "common/allocator_tuning.hpp"
#include "common/open_file_limit.hpp"
#include "log/log.hpp"

int main(int argc, char** argv) {
  corvane::tuneAllocator();
  // Silent on success: only a limit that stays low is worth an operator's attention.
  if (corvane::Status raised = corvane::raiseOpenFileLimit(); !raised)
    corvane::log::line("raise open file limit failed: " + raised.error().message);
  std::vector<std::string> args(argv + 1, argv + argc);
  corvane::cli::runEntry(args);
  return 0;
}
