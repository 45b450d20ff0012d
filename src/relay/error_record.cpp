/*
 * Fills an ErrorMessage from the given type, request id, code and message and returns its
 * encoding, so callers can queue it or write it at once.
 */
#include "relay/error_record.hpp"

#include "protocol/codec.hpp"

namespace corvane::relay {

std::string errorRecord(std::string_view type, std::string_view requestID, std::string_view code,
                        std::string message) {
  protocol::ErrorMessage error;
  error.type = std::string(type);
  error.request_id = std::string(requestID);
  error.error_code = std::string(code);
  error.message = std::move(message);
  return protocol::encode(error);
}

}  // namespace corvane::relay
