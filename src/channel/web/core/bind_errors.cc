// The server's listen helpers: whether an address can be bound, and what a failed bind means.
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <optional>
#include <string>

#include "channel/web/core/http_server.h"
#include "channel/web/core/listen_address.h"
#include "common/i18n.h"
#include "common/log.h"

namespace kiv::web {

ListenAddresses resolve_listen_address(const std::string& host, int port) {
  ListenAddresses out;
  // The family comes from the text alone: any colon means IPv6, so "::1" gives AF_INET6, while
  // "localhost" and "" give AF_INET.
  out.family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  addrinfo hints{};
  hints.ai_family = out.family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  // An empty host passes nullptr, which with AI_PASSIVE resolves to the wildcard address.
  // AI_NUMERICSERV fits because the service is always the port's digit string.
  out.rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  // `list` takes the result only on success; on failure `rc` keeps the `getaddrinfo` error code
  // and `list` stays empty.
  if (out.rc == 0) out.list.reset(found);
  return out;
}

bool can_bind(const std::string& host, int port) {
  // Ports outside 0..65535 are refused before any lookup.
  if (port < 0 || port > 65535) return false;
  const ListenAddresses addresses = resolve_listen_address(host, port);
  if (addresses.rc != 0) return false;
  const int family = addresses.family;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int yes = 1;
  // SO_REUSEADDR lets a port still held by a closed connection from an earlier run probe as free;
  // the call's result is not checked.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  // Only the first resolved address is tried. The socket is closed at once, so true means the
  // address was bindable at that moment; the port is not held.
  bool ok = ::bind(fd, addresses.list->ai_addr, addresses.list->ai_addrlen) == 0;
  ::close(fd);
  return ok;
}

BindErrorCodes bind_error_codes(const Error& error) {
  BindErrorCodes codes;
  // A recorded errno wins, and the message text is then not parsed.
  if (error.sys_errno != 0) {
    codes.err = error.sys_errno;
    return codes;
  }
  // "[WinError N]" or "[Errno N]" anywhere in the text; a later one overrides an earlier one.
  std::string_view text = error.message;
  // Example: "bind failed [Errno 98] in use" sets err to 98; a text with both "[WinError 10048]"
  // and "[Errno 98]" sets both fields.
  for (size_t open = text.find('['); open != std::string_view::npos;
       open = text.find('[', open + 1)) {
    std::string_view rest = text.substr(open + 1);
    std::optional<int>* target = nullptr;
    if (rest.starts_with("WinError ")) {
      target = &codes.winerror;
      rest.remove_prefix(9);
    } else if (rest.starts_with("Errno ")) {
      target = &codes.err;
      rest.remove_prefix(6);
    } else {
      continue;
    }
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // There must be at least one digit with "]" right after it, so "[Errno 98x]" and "[Errno ]"
    // are skipped.
    if (digits == 0 || digits >= rest.size() || rest[digits] != ']') continue;
    int value = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + digits, value);
    // A number too large for int leaves the field as it was.
    if (ec == std::errc()) *target = value;
  }
  return codes;
}

std::string bind_failure_message(std::string_view host, int port, const Error& error) {
  BindErrorCodes codes = bind_error_codes(error);
  // The reserved-port message is checked first, so it wins even when an errno was parsed as well.
  if (codes.winerror == 10013) {
    return fmt::format(
        fmt::runtime(i18n::t(
            "[WebChannel] 端口 {} 被系统保留，无法绑定（WinError 10013）。通常是 Hyper-V/WSL2/Docker "
            "占用了该端口段，可执行 `netsh interface ipv4 show excludedportrange protocol=tcp` "
            "查看，或在 config.json 中把 web_port 改成区间外的端口",
            "[WebChannel] Port {} is reserved by the system and cannot be bound (WinError 10013). "
            "Hyper-V/WSL2/Docker usually hold such a range: see `netsh interface ipv4 show "
            "excludedportrange protocol=tcp`, or set web_port in config.json to a port outside "
            "it")),
        port);
  }
  // Each of these three codes gets the same "already in use" message, whichever field carries it.
  if (codes.winerror == 10048 || codes.err == 48 || codes.err == 98) {
    return fmt::format(
        fmt::runtime(i18n::t("[WebChannel] 端口 {} 已被占用，请结束占用该端口的进程，或在 "
                             "config.json 中修改 web_port",
                             "[WebChannel] Port {} is already in use: stop the process that "
                             "holds it, or change web_port in config.json")),
        port);
  }
  // Any other failure gets a generic message with the host, the port and the raw error text.
  return fmt::format(fmt::runtime(i18n::t("[WebChannel] 无法在 {}:{} 上启动服务: {}",
                                          "[WebChannel] Cannot start the server on {}:{}: {}")),
                     host, port, error.message);
}

void log_bind_failure(std::string_view host, int port, const Error& error) {
  // The message is passed as an argument, not as the format string, so braces inside it are
  // printed as they are.
  LOG_ERROR("{}", bind_failure_message(host, port, error));
}

}  // namespace kiv::web
