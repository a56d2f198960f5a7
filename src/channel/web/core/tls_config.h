// The console server's TLS set-up from the certificate and key files. Private to the server.
#pragma once

#include "channel/web/core/http_server.h"
#include "common/result.h"

struct ssl_ctx_st;

namespace kiv::web {

// A server TLS context (TLS 1.2 at least) loaded with the files; the caller frees it with
// SSL_CTX_free. kInvalidArgument when a file cannot be loaded or the key does not match.
Result<ssl_ctx_st*> make_tls_context(const TlsFiles& files);

}  // namespace kiv::web
