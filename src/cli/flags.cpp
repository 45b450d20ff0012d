/*
 * Reads the leading flags into ServiceOptions, with one or two dashes and either -name=value or
 * -name value. It stops at the first argument that is not a known, well-formed flag.
 */
#include "cli/flags.hpp"

#include <optional>
#include <string_view>

namespace corvane::cli {
namespace {

std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

}  // namespace

ServiceOptions parseServiceOptions(const std::vector<std::string>& args) {
  ServiceOptions opts;
  // The two spellings are kept apart and ORed at the end, so -d=false does not cancel -debug=true.
  bool d = false, debug = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag argument
    // Example: "--config=a.json" gives dashes 2 and name "config=a.json", which then splits into
    // name "config" and value "a.json".
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') break;  // bad flag syntax

    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    // A boolean takes a value only after "=": "-d false" turns debug on and then stops at "false",
    // which is not a flag.
    if (name == "d" || name == "debug") {
      bool on = true;
      if (value) {
        auto parsed = parseBool(*value);
        if (!parsed) break;
        on = *parsed;
      }
      (name == "d" ? d : debug) = on;
      continue;
    }

    std::string* target = name == "config"         ? &opts.ConfigPath
                          : name == "service-name" ? &opts.ServiceName
                          : name == "display-name" ? &opts.DisplayName
                                                   : nullptr;
    if (!target) break;  // undefined flag, -h and -help included
    if (!value) {
      // A value flag given as the last argument keeps its default.
      if (i + 1 >= args.size()) break;  // missing value
      value = args[++i];
    }
    *target = std::string(*value);
  }
  opts.Debug = d || debug;
  return opts;
}

}  // namespace corvane::cli
