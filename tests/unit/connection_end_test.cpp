// Which cause a control connection's end is reported with: what the reader met, or
// the reason the agent gave when it closed the connection itself.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "agent/connection_end.hpp"

namespace corvane::agent {
namespace {

using Kind = net::WSReadResult::Kind;

// Builds a read result by hand; for failed reads the close code and reason keep their zero and
// empty defaults.
net::WSReadResult readEnd(Kind kind, Error error, int closeCode = 0, std::string closeReason = {}) {
  net::WSReadResult r;
  r.kind = kind;
  r.error = std::move(error);
  r.closeCode = closeCode;
  r.closeReason = std::move(closeReason);
  return r;
}

// Prefixes the message and keeps the error code, so connectionEnd can tell an aborted or
// bad-descriptor read from a real transport fault.
Error transport(boost::system::error_code ec) { return Error("websocket: " + ec.message(), ec); }

TEST(ConnectionEnd, TheReadersOwnEndWinsOverAWriterThatFailedBecauseOfIt) {
  // This is the failure a writer meets once a close has already gone out on the connection.
  const std::optional<Error> closeSent = Error("write ws failed: websocket: close sent");
  // This is the reason the agent gives when it closed the connection itself.
  const std::optional<Error> silent = Error("gateway unresponsive: nothing received for 3s");
  struct Row {
    const char* name;
    net::WSReadResult read;
    std::optional<Error> closedWhy;
    std::string reported;
  };
  // A close frame, read limit or reset is reported with the read prefix even when closedWhy is
  // set. An aborted or bad-descriptor read reports closedWhy unchanged when one is given, and
  // otherwise the aborted read itself.
  const Row rows[] = {
      {"the gateway's close frame while a write fails on it",
       readEnd(Kind::closed, Error("websocket: close 1001 bye"), 1001, "bye"), closeSent,
       "read ws failed: websocket: close 1001 bye"},
      {"an oversized message while a write fails on the close",
       readEnd(Kind::failed, Error("websocket: read limit exceeded")), closeSent,
       "read ws failed: websocket: read limit exceeded"},
      {"a reset seen by the reader", readEnd(Kind::failed, transport(boost::asio::error::connection_reset)),
       closeSent,
       "read ws failed: websocket: " +
           boost::system::error_code(boost::asio::error::connection_reset).message()},
      {"closed here for a silent gateway",
       readEnd(Kind::failed, transport(boost::asio::error::operation_aborted)), silent, silent->message},
      {"closed here before the read began",
       readEnd(Kind::failed, transport(boost::asio::error::bad_descriptor)), closeSent, closeSent->message},
      {"a read cancelled with no reason given",
       readEnd(Kind::failed, transport(boost::asio::error::operation_aborted)), std::nullopt,
       "read ws failed: websocket: " +
           boost::system::error_code(boost::asio::error::operation_aborted).message()},
  };
  // The row name is printed on a mismatch, so a failing case can be picked out of the table.
  for (const Row& row : rows)
    EXPECT_EQ(connectionEnd(row.read, row.closedWhy).message, row.reported) << row.name;
}

}  // namespace
}  // namespace corvane::agent
