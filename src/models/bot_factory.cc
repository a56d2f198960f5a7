#include "models/bot_factory.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "common/log.h"

namespace kiv {

struct BotFactoryTable::Impl {
  mutable std::mutex mu;
  std::map<std::string, BotFactoryFn, std::less<>> exact;
  std::vector<std::pair<std::string, BotFactoryFn>> prefixes;  // longest first

  // A copy of the matching row, so the factory runs without the lock held.
  BotFactoryFn find(std::string_view bot_type) const {
    std::lock_guard lock(mu);
    if (auto it = exact.find(bot_type); it != exact.end()) return it->second;
    for (const auto& [prefix, fn] : prefixes)
      if (bot_type.substr(0, prefix.size()) == prefix) return fn;
    return nullptr;
  }
};

BotFactoryTable::BotFactoryTable() : impl_(std::make_unique<Impl>()) {}
BotFactoryTable::~BotFactoryTable() = default;

void BotFactoryTable::register_bot_type(std::string bot_type, BotFactoryFn fn) {
  std::lock_guard lock(impl_->mu);
  impl_->exact[std::move(bot_type)] = std::move(fn);
}

void BotFactoryTable::register_bot_type_prefix(std::string prefix, BotFactoryFn fn) {
  std::lock_guard lock(impl_->mu);
  auto& rows = impl_->prefixes;
  auto same =
      std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.first == prefix; });
  if (same != rows.end()) {
    same->second = std::move(fn);
    return;
  }
  rows.emplace_back(std::move(prefix), std::move(fn));
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

bool BotFactoryTable::has_bot_type(std::string_view bot_type) const {
  return impl_->find(bot_type) != nullptr;
}

std::vector<std::string> BotFactoryTable::bot_types() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [type, fn] : impl_->exact) out.push_back(type);
  return out;
}

Result<std::unique_ptr<Bot>> BotFactoryTable::create_bot(
    const std::string& bot_type, const std::optional<std::string>& credential_bot_type) const {
  BotFactoryFn fn = impl_->find(bot_type);
  if (!fn)
    return fail(ErrorCode::kInvalidArgument, fmt::format("unknown bot type: '{}'", bot_type));
  try {
    auto bot = fn(bot_type, credential_bot_type);
    if (bot && !*bot)
      return fail(ErrorCode::kInternal,
                  fmt::format("bot factory for '{}' built nothing", bot_type));
    return bot;
  } catch (const std::exception& e) {
    LOG_ERROR("[BotFactory] building a '{}' bot failed: {}", bot_type, e.what());
    return fail(ErrorCode::kInternal,
                fmt::format("building a '{}' bot failed: {}", bot_type, e.what()));
  } catch (...) {
    LOG_ERROR("[BotFactory] building a '{}' bot failed", bot_type);
    return fail(ErrorCode::kInternal, fmt::format("building a '{}' bot failed", bot_type));
  }
}

BotFactoryTable& bot_factory_table() {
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
