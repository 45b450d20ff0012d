/*
 * Builds two process-wide client contexts, one verifying and one not. For each session it sets SNI
 * and the expected peer name or address before the handshake.
 */
#include "net/tls_context.hpp"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace corvane::net {
namespace ssl = boost::asio::ssl;
namespace {

ssl::context makeContext(bool skipVerify) {
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  if (skipVerify) {
    ctx.set_verify_mode(ssl::verify_none);
  } else {
    boost::system::error_code ec;
    ctx.set_default_verify_paths(ec);  // honours SSL_CERT_FILE / SSL_CERT_DIR
    ctx.set_verify_mode(ssl::verify_peer);
  }
  return ctx;
}

bool isIPAddress(const std::string& host) {
  unsigned char buf[16];
  // 16 bytes hold either an IPv4 or an IPv6 address.
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

ssl::context& tlsClientContext(bool skipVerify) {
  // Both contexts are built once, on the first call; function-local statics are initialized only
  // once, even with concurrent callers.
  static ssl::context verifying = makeContext(false);
  static ssl::context insecure = makeContext(true);
  return skipVerify ? insecure : verifying;
}

Status prepareTLSHandle(SSL* ssl, const std::string& host, bool skipVerify) {
  // SNI carries names only, never addresses.
  if (!host.empty() && !isIPAddress(host) && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
    return Error("tls: cannot set server name " + host);
  // Without verification no host check is set, though SNI above is still sent.
  if (skipVerify) return {};
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // IP literals are matched against the certificate's IP addresses and names against its DNS
  // names, with partial wildcards such as "w*" refused.
  int ok = isIPAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                             : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (ok != 1) return Error("tls: cannot set the expected host " + host);
  return {};
}

}  // namespace corvane::net
