// Per-connection TLS details beyond what tls_context.hpp sets (SNI, host check):
// ALPN, and handshake failures in words an operator can act on.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <string_view>
#include <system_error>

#include "common/result.hpp"

namespace corvane::net {

// Offers exactly these protocols, in ALPN wire form ("\x02h2").
Status offerALPN(SSL* ssl, std::string_view wireList);

// The protocol the server selected by ALPN, or "" when none.
std::string selectedALPN(SSL* ssl);

// "tls: failed to verify certificate: self-signed certificate" when verification
// is what failed, otherwise "tls handshake: <cause>".
std::string describeTLSFailure(SSL* ssl, const std::error_code& ec);

}  // namespace corvane::net
