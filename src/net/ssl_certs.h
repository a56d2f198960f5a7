// The CA store used by TLS connections of this process.
#pragma once

#include <filesystem>

namespace kiv {

// Points SSL_CERT_FILE at `bundle` (the installation's own CA bundle) when no CA store is
// configured (SSL_CERT_FILE / SSL_CERT_DIR set and not empty) and the TLS library's default file
// and directory are both missing. Changes the in-process environment only; it reaches the real
// environment when the start-up applies it, before any thread or TLS connection exists.
void ensure_ca_bundle(const std::filesystem::path& bundle);

}  // namespace kiv
