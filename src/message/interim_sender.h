// InterimSender: the channel handling a request, as the layers below the channels see it. The
// context key `channel` holds a borrowed InterimSender* (the chat channel itself), which lives as
// long as the turn.
#pragma once

#include "common/result.h"
#include "message/context.h"
#include "message/reply.h"

namespace kiv {

class InterimSender {
 public:
  virtual ~InterimSender() = default;
  // Delivers one reply of the running turn through the channel's own sending path (with its send
  // retries). Called on the turn's thread; blocks while the channel sends.
  virtual Result<void> send_interim(const Reply& reply, Context& context) = 0;
};

}  // namespace kiv
