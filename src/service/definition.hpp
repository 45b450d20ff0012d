// What the service manager is asked to run: the settings every kind of service
// manager turns into its own definition file.
#pragma once

#include "common/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace corvane::service {

struct Definition {
  std::string Name;         // file name of the definition and the manager's handle for it
  std::string DisplayName;  // shown to the user in errors; the name when empty
  std::string Description;
  std::string Executable;  // absolute path
  std::vector<std::string> Arguments;
  std::string WorkingDirectory;  // absolute path

  const std::string& shownName() const { return DisplayName.empty() ? Name : DisplayName; }
};

// A name becomes a file name under /etc and part of log and pid paths, so only
// letters, digits and ". _ @ -" are allowed, and it may not start with "." or "-".
Status checkServiceName(std::string_view name);

// The name, and every value written into a definition file: control characters
// (a line feed above all) cannot be expressed safely in every file format, so
// they are refused.
Status checkDefinition(const Definition& def);

}  // namespace corvane::service
