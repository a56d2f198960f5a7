/*
 * Points TLS at the bundled CA file only as a last resort: after a non-empty SSL_CERT_FILE or
 * SSL_CERT_DIR, and after the TLS library's default file and directory.
 */
#include "net/ssl_certs.h"

#include <openssl/x509.h>

#include <system_error>

#include "common/environment.h"
#include "common/log.h"

namespace kiv {

namespace {

// A filesystem error while checking counts as absent instead of throwing.
bool exists_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  return !p.empty() && std::filesystem::exists(p, ec);
}

}  // namespace

void ensure_ca_bundle(const std::filesystem::path& bundle) {
  Environment& env = process_env();
  if (!env.get_or_empty("SSL_CERT_FILE").empty() || !env.get_or_empty("SSL_CERT_DIR").empty()) {
    return;
  }
  if (exists_quietly(X509_get_default_cert_file()) || exists_quietly(X509_get_default_cert_dir())) {
    return;
  }
  if (!exists_quietly(bundle)) return;
  env.set("SSL_CERT_FILE", bundle.string());
  LOG_DEBUG("[App] Using the bundled CA certificates: {}", bundle.string());
}

}  // namespace kiv
