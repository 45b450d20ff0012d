/*
 * Lifts the soft RLIMIT_NOFILE to the hard limit through getrlimit and setrlimit. A failure
 * becomes an Error carrying the call's name, strerror's text and errno as a system error_code.
 */
#include "common/open_file_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace corvane {
namespace {

Error systemError(const char* op, int err) {
  return Error(std::string(op) + ": " + std::strerror(err), std::error_code(err, std::system_category()));
}

}  // namespace

Status raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return systemError("getrlimit", errno);
  // The limits are already equal, so setrlimit is not called at all.
  if (limit.rlim_cur == limit.rlim_max) return Status::success();
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return systemError("setrlimit", errno);
  return Status::success();
}

}  // namespace corvane
