// The command-line flag parser. The input is the argument list, split at NUL
// bytes. Parsing never fails; every value it returns is a default or came from
// one of the arguments.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.hpp"
#include "fuzz_check.hpp"

namespace {

// True when value equals a whole argument, or the text after the first '=' of one, as
// "--config=/x" gives "/x".
bool cameFromArgs(const std::string& value, const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& arg) {
    if (arg == value) return true;
    const size_t eq = arg.find('=');
    return eq != std::string::npos && std::string_view(arg).substr(eq + 1) == value;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  // Splits at each NUL: "a\0b" gives "a" and "b". A trailing NUL adds no empty argument, but
  // "\0\0" gives two empty ones.
  while (!rest.empty()) {
    const size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }

  const auto opts = corvane::cli::parseServiceOptions(args);

  const corvane::cli::ServiceOptions defaults;
  for (const auto& [value, fallback] : {std::pair{&opts.ConfigPath, &defaults.ConfigPath},
                                        std::pair{&opts.ServiceName, &defaults.ServiceName},
                                        std::pair{&opts.DisplayName, &defaults.DisplayName}}) {
    FUZZ_CHECK(*value == *fallback || cameFromArgs(*value, args));
  }
  // With no arguments, or a first argument shorter than two characters or not starting with '-',
  // every field must keep its default and Debug must stay off.
  if (args.empty() || args[0].size() < 2 || args[0][0] != '-') {
    FUZZ_CHECK(opts.ConfigPath == defaults.ConfigPath && opts.ServiceName == defaults.ServiceName &&
               opts.DisplayName == defaults.DisplayName && !opts.Debug);
  }
  // Debug may only be on when some argument starts with "-d" or "--d".
  if (opts.Debug) {
    FUZZ_CHECK(std::any_of(args.begin(), args.end(), [](const std::string& a) {
      return a.starts_with("-d") || a.starts_with("--d");
    }));
  }
  return 0;
}
