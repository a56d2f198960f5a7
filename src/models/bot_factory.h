// The bot factory: turns a bot type string ("openai", "claudeAPI", "custom:<id>") into a new bot.
//
// The models library names no vendor: each vendor registers its factory function here at start-up
// (from the layer that links the vendor code), under an exact type string or, for families such
// as the custom providers, a type prefix ("custom:"). Matching is exact and case-sensitive;
// exact rows win over prefix rows, and among prefix rows the longest prefix wins. The factory
// caches nothing: every call builds a new bot that the caller owns.
//
// Thread-safety: registration and creation are safe for concurrent use; registration is meant
// for start-up. A factory function may be called from any thread and must not register rows.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "models/bot.h"

namespace kiv {

// Builds one bot. `bot_type` is the type asked for; `credential_bot_type` names the provider
// whose key, base URL and default model the bot uses (only the chat-completions bot reads it;
// absent: the configured bot_type). Fails with the loader's error when the vendor cannot be
// made available.
using BotFactoryFn = std::function<Result<std::unique_ptr<Bot>>(
    const std::string& bot_type, const std::optional<std::string>& credential_bot_type)>;

// A table of factory rows. The process has one (bot_factory_table()); tests may build their own.
class BotFactoryTable {
 public:
  BotFactoryTable();
  ~BotFactoryTable();
  BotFactoryTable(const BotFactoryTable&) = delete;
  BotFactoryTable& operator=(const BotFactoryTable&) = delete;

  // Adds or replaces the row for exactly `bot_type`.
  void register_bot_type(std::string bot_type, BotFactoryFn fn);
  // Adds or replaces the row for every type that begins with `prefix` (e.g. "custom:").
  void register_bot_type_prefix(std::string prefix, BotFactoryFn fn);
  // Whether some row matches `bot_type`.
  bool has_bot_type(std::string_view bot_type) const;
  // Exact types registered, sorted (for logs and the console).
  std::vector<std::string> bot_types() const;

  // A new bot of the type. An unknown type fails with kInvalidArgument
  // ("unknown bot type: '<type>'"); a factory's own failure passes through unchanged.
  [[nodiscard]] Result<std::unique_ptr<Bot>> create_bot(
      const std::string& bot_type,
      const std::optional<std::string>& credential_bot_type = std::nullopt) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide table.
BotFactoryTable& bot_factory_table();

// Shorthands over bot_factory_table().
void register_bot_type(std::string bot_type, BotFactoryFn fn);
void register_bot_type_prefix(std::string prefix, BotFactoryFn fn);
[[nodiscard]] Result<std::unique_ptr<Bot>> create_bot(
    const std::string& bot_type,
    const std::optional<std::string>& credential_bot_type = std::nullopt);

}  // namespace kiv
