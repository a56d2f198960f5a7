/*
 * Turns the web TLS settings into a server context. resolve_tls_config checks the configured
 * certificate and key paths, and make_tls_context builds an OpenSSL context loaded with those
 * files, which the caller then owns. Failures come back as readable errors that name the file or
 * the setting.
 */
#include "channel/web/core/tls_config.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/paths.h"
#include "common/text_util.h"

namespace kiv::web {
namespace {

// Takes the oldest queued OpenSSL error and clears the rest of this thread's queue, so the next
// failure reports its own cause.
std::string openssl_error() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown TLS error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof(buffer));
  ERR_clear_error();
  return buffer;
}

int no_passphrase(char*, int, int, void*) { return 0; }

// A regular file that the process may read; access() checks with the real user and group IDs.
bool readable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), R_OK) == 0;
}

}  // namespace

Result<ssl_ctx_st*> make_tls_context(const TlsFiles& files) {
  // Clears stale errors so that openssl_error reports this call's failure.
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr)
    return fail(ErrorCode::kInternal, "cannot create a TLS context: " + openssl_error());
  // Each failure after creation frees the context; on success its ownership passes to the caller.
  auto refuse = [ctx](std::string message) {
    SSL_CTX_free(ctx);
    return fail(ErrorCode::kInvalidArgument, std::move(message));
  };
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Partial writes let SSL_write return after sending part of a buffer, and the moving-buffer mode
  // lets a retry pass the same bytes from a different address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // An encrypted key must fail to load rather than ask for a passphrase on the terminal.
  SSL_CTX_set_default_passwd_cb(ctx, &no_passphrase);
  // Loads the leaf certificate followed by any chain certificates in the same file.
  if (SSL_CTX_use_certificate_chain_file(ctx, files.certfile.c_str()) != 1) {
    return refuse("cannot load the certificate " + files.certfile + ": " + openssl_error());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, files.keyfile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return refuse("cannot load the private key " + files.keyfile + ": " + openssl_error());
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return refuse("the private key " + files.keyfile + " does not match the certificate " +
                  files.certfile);
  }
  return ctx;
}

Result<std::optional<TlsFiles>> resolve_tls_config(bool https_enabled, std::string_view certfile,
                                                   std::string_view keyfile) {
  // With HTTPS off, the result is no files and no checks run, even when paths are set.
  if (!https_enabled) return std::optional<TlsFiles>();
  std::string cert(trim_ascii(certfile));
  std::string key(trim_ascii(keyfile));
  if (cert.empty()) {
    return fail(ErrorCode::kInvalidArgument,
                "web_https_enabled is true but web_ssl_certfile is empty; set it to the PEM "
                "certificate file (full chain recommended)");
  }
  if (key.empty()) {
    return fail(ErrorCode::kInvalidArgument,
                "web_https_enabled is true but web_ssl_keyfile is empty; set it to the PEM "
                "private key file");
  }
  // Errors quote the trimmed setting as written, not its expanded path.
  TlsFiles files{expand_path(cert), expand_path(key)};
  if (!readable_file(files.certfile)) {
    return fail(ErrorCode::kInvalidArgument,
                "web_ssl_certfile points at '" + cert + "', which is not a readable file");
  }
  if (!readable_file(files.keyfile)) {
    return fail(ErrorCode::kInvalidArgument,
                "web_ssl_keyfile points at '" + key + "', which is not a readable file");
  }
  return std::optional<TlsFiles>(std::move(files));
}

}  // namespace kiv::web
