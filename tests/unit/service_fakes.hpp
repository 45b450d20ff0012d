// Test doubles for the service layer: a runner that records commands instead
// of running them, and a temporary file system root with the directories the
// definition files go into.
#pragma once

#include "log/log.hpp"
#include "service/command_runner.hpp"
#include "service/manager.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::service::testing {

// Records every argv in calls, in order, and answers from the maps keyed by argv[0].
class FakeRunner : public CommandRunner {
 public:
  Status run(const std::vector<std::string>& argv) override {
    calls.push_back(argv);
    // at(0) throws std::out_of_range on an empty argv.
    auto it = exitStatus.find(argv.at(0));
    // A missing entry, or an exit status of 0, counts as success.
    if (it == exitStatus.end() || it->second == 0) return {};
    return Error(fmt::format("{} failed: exit status {}", log::quote(argv[0]), it->second));
  }
  Result<std::string> output(const std::vector<std::string>& argv) override {
    calls.push_back(argv);
    auto it = outputs.find(argv.at(0));
    // Unlike run, output fails for any program that has no configured output.
    if (it == outputs.end()) return Error(fmt::format("{} failed: not found", log::quote(argv[0])));
    return it->second;
  }

  std::vector<std::vector<std::string>> calls;
  std::map<std::string, int> exitStatus;       // by argv[0]; absent means 0
  std::map<std::string, std::string> outputs;  // by argv[0]
};

class TempRoot {
 public:
  TempRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-root-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, hence the writable copy of the pattern; it creates the
    // directory with mode 0700.
    path_ = ::mkdtemp(pattern.data());
    // The directories the systemd, Upstart and SysV renderers install into, including rc0.d to
    // rc6.d.
    for (const char* dir : {"etc/systemd/system", "etc/init", "etc/init.d", "etc/rc0.d", "etc/rc1.d",
                            "etc/rc2.d", "etc/rc3.d", "etc/rc4.d", "etc/rc5.d", "etc/rc6.d"}) {
      std::filesystem::create_directories(path_ / dir);
    }
  }
  ~TempRoot() {
    // The error_code overload keeps the destructor from throwing.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // Copying is deleted so that two objects never remove the same directory.
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

inline std::string readFile(const std::filesystem::path& p) {
  // A missing file leaves the stream failed, so the result is an empty string.
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace corvane::service::testing
