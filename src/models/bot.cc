#include "models/bot.h"

namespace kiv {

Reply Bot::reply(const std::string& /*query*/, Context& /*context*/) {
  return Reply(ReplyType::ERROR, "This bot cannot reply to chat messages.");
}

}  // namespace kiv
