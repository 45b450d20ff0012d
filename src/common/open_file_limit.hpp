// The process's limit on open files. Every session holds one or two sockets, and
// the usual default soft limit (1024) would cap them far below what the host
// allows, so the agent takes all it may have at start.
#pragma once

#include "common/result.hpp"

namespace corvane {

// Raises the soft RLIMIT_NOFILE to the hard limit (nothing to do when equal).
Status raiseOpenFileLimit();

}  // namespace corvane
