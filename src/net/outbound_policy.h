// The hook through which an outbound URL guard (UrlGuard, net/url_safety.h) decides what may be
// fetched. Code that fetches model- or user-chosen addresses takes a `const OutboundUrlPolicy*`;
// null means unguarded.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace kiv {

class OutboundUrlPolicy {
 public:
  virtual ~OutboundUrlPolicy() = default;
  // Whether the guard is switched on for the calling thread right now.
  virtual bool enabled() const = 0;
  // Checks one URL. Ok: the curl resolve-list pins to connect through (the addresses that were
  // checked), possibly empty. Error: the refusal, with its text for the model or the user.
  virtual Result<std::vector<std::string>> check(const std::string& url) const = 0;
};

}  // namespace kiv
