// Completion conditions for Asio's composed reads and writes, taking the steps that
// asio::transfer_all takes. Name the result before a co_await (see the co_await rule
// in README).
#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <utility>

namespace corvane::net {

inline constexpr std::size_t kTransferStep = 64 * 1024;  // what asio::transfer_all asks per step

// Everything, calling `onProgress()` after each step that moved bytes: a long
// transfer to or from a slow peer shows that it moves before it ends.
template <class OnProgress>
auto transferAllNoting(OnProgress onProgress) {
  return [onProgress = std::move(onProgress)](const boost::system::error_code& ec, std::size_t done) mutable {
    if (done > 0) onProgress();
    return ec ? std::size_t{0} : kTransferStep;
  };
}

// Everything, unless `*stop` (when given) turns true: the transfer then ends early,
// without an error.
inline auto transferAllUnless(const bool* stop) {
  return [stop](const boost::system::error_code& ec, std::size_t) {
    return ec || (stop && *stop) ? std::size_t{0} : kTransferStep;
  };
}

}  // namespace corvane::net
