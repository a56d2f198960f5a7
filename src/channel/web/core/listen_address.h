// Resolving the address a server listens on. Private to the server's own files.
#pragma once

#include <netdb.h>

#include <memory>
#include <string>

namespace kiv::web {

struct ListenAddresses {
  int family = 0;  // AF_INET6 when the host contains ":", else AF_INET
  int rc = 0;      // getaddrinfo's answer; 0 when `list` holds the addresses
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list{nullptr, &freeaddrinfo};
};

// The passive stream addresses of (host, port) in the host's family ("" is every address).
ListenAddresses resolve_listen_address(const std::string& host, int port);

}  // namespace kiv::web
