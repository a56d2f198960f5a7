/*
 * Holds the process's bot factory rows behind one mutex and builds bots from them. A lookup copies
 * the matching factory function out while the lock is held, and create_bot then runs that copy
 * with the lock released, so a slow or throwing factory never blocks registration or other
 * lookups. An unknown type fails with kInvalidArgument. A thrown exception, or a success that
 * carries a null bot, becomes a kInternal failure. The free functions forward to one
 * function-local static table that is built on first use.
 */
#include "models/bot_factory.h"

#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <utility>

#include "common/log.h"
#include "common/prefix_table.h"

namespace kiv {

struct BotFactoryTable::Impl {
  mutable std::mutex mu;
  PrefixTable<BotFactoryFn> rows;

  // A copy of the matching row, so the factory runs without the lock held.
  BotFactoryFn find(std::string_view bot_type) const {
    std::lock_guard lock(mu);
    const BotFactoryFn* fn = rows.find(bot_type);
    return fn ? *fn : nullptr;
  }
};

BotFactoryTable::BotFactoryTable() : impl_(std::make_unique<Impl>()) {}
BotFactoryTable::~BotFactoryTable() = default;

void BotFactoryTable::register_bot_type(std::string bot_type, BotFactoryFn fn) {
  std::lock_guard lock(impl_->mu);
  impl_->rows.set(std::move(bot_type), std::move(fn));
}

void BotFactoryTable::register_bot_type_prefix(std::string prefix, BotFactoryFn fn) {
  std::lock_guard lock(impl_->mu);
  impl_->rows.set_prefix(std::move(prefix), std::move(fn));
}

bool BotFactoryTable::has_bot_type(std::string_view bot_type) const {
  // This reuses find, so the row's function is copied only to be tested. A registration running at
  // the same time can make the answer stale as soon as it returns.
  return impl_->find(bot_type) != nullptr;
}

std::vector<std::string> BotFactoryTable::bot_types() const {
  std::lock_guard lock(impl_->mu);
  // The lock is held while the names are gathered, so the list reflects one consistent state of
  // the table.
  return impl_->rows.exact_names();
}

Result<std::unique_ptr<Bot>> BotFactoryTable::create_bot(
    const std::string& bot_type, const std::optional<std::string>& credential_bot_type) const {
  BotFactoryFn fn = impl_->find(bot_type);
  if (!fn)
    return fail(ErrorCode::kInvalidArgument, fmt::format("unknown bot type: '{}'", bot_type));
  try {
    // A failure Result from the factory is returned unchanged. Only a success that holds a null
    // pointer is rewritten below, so callers never receive an empty bot.
    auto bot = fn(bot_type, credential_bot_type);
    if (bot && !*bot)
      return fail(ErrorCode::kInternal,
                  fmt::format("bot factory for '{}' built nothing", bot_type));
    return bot;
  } catch (const std::exception& e) {
    // Exceptions do not escape create_bot; each one is logged and turned into a kInternal failure
    // that carries e.what().
    LOG_ERROR("[BotFactory] building a '{}' bot failed: {}", bot_type, e.what());
    return fail(ErrorCode::kInternal,
                fmt::format("building a '{}' bot failed: {}", bot_type, e.what()));
  } catch (...) {
    LOG_ERROR("[BotFactory] building a '{}' bot failed", bot_type);
    return fail(ErrorCode::kInternal, fmt::format("building a '{}' bot failed", bot_type));
  }
}

BotFactoryTable& bot_factory_table() {
  // A function-local static is constructed once, on the first call, and that construction is
  // thread-safe. Registrations made during start-up from other translation units therefore always
  // find a built table.
  static BotFactoryTable table;
  return table;
}

void register_bot_type(std::string bot_type, BotFactoryFn fn) {
  bot_factory_table().register_bot_type(std::move(bot_type), std::move(fn));
}

void register_bot_type_prefix(std::string prefix, BotFactoryFn fn) {
  bot_factory_table().register_bot_type_prefix(std::move(prefix), std::move(fn));
}

Result<std::unique_ptr<Bot>> create_bot(const std::string& bot_type,
                                        const std::optional<std::string>& credential_bot_type) {
  return bot_factory_table().create_bot(bot_type, credential_bot_type);
}

}  // namespace kiv
