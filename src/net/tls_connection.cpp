/*
 * Thin wrappers over OpenSSL calls for ALPN and for handshake errors, turning results into Status
 * values or text an operator can read.
 */
#include "net/tls_connection.hpp"

#include <openssl/x509.h>

namespace corvane::net {

Status offerALPN(SSL* ssl, std::string_view wireList) {
  // SSL_set_alpn_protos returns 0 on success.
  if (SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wireList.data()),
                          static_cast<unsigned>(wireList.size())) != 0) {
    return Error("tls: cannot offer ALPN protocols");
  }
  return Status::success();
}

std::string selectedALPN(SSL* ssl) {
  const unsigned char* data = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl, &data, &len);
  // A null pointer means no protocol was selected, which gives an empty string.
  return data ? std::string(reinterpret_cast<const char*>(data), len) : std::string();
}

std::string describeTLSFailure(SSL* ssl, const std::error_code& ec) {
  long verify = SSL_get_verify_result(ssl);
  // The verify result counts only when peer verification is on; otherwise the handshake error
  // itself is described.
  if ((SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) && verify != X509_V_OK) {
    return std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify);
  }
  return "tls handshake: " + ec.message();
}

}  // namespace corvane::net
