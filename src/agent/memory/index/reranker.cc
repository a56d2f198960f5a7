/*
 * Keeps a process-wide reranker registry: a map from normalised provider name to factory, plus a
 * cache holding one instance per (provider, model) pair, both behind one mutex. create_reranker
 * looks up the factory and fills the cache on first use. register_reranker_provider replaces a
 * factory and evicts that provider's cached instances, and clear_reranker_cache evicts them all.
 * The built-in local reranker fails every non-empty scoring call and remembers the failure.
 */
#include "agent/memory/index/reranker.h"

#include <cmath>
#include <map>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/no_destructor.h"
#include "common/text_util.h"
#include "config/config.h"

namespace kiv::memory {
namespace {

struct RerankerRegistry {
  RerankerRegistry() {
    // The constructor seeds the "local" factory, so it is present before any registration; an
    // empty model name falls back to kDefaultRerankModel.
    factories["local"] = [](const std::string& model) -> std::shared_ptr<Reranker> {
      return std::make_shared<SentenceTransformerReranker>(
          model.empty() ? std::string(kDefaultRerankModel) : model);
    };
  }
  std::mutex mu;
  std::map<std::string, RerankerFactory> factories;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Reranker>> instances;
};

RerankerRegistry& reranker_registry() {
  // Built on first use and, held in NoDestructor, not destroyed at exit.
  static NoDestructor<RerankerRegistry> registry;
  return *registry;
}

// "  Local " becomes "local", so registration and lookup agree regardless of case and surrounding
// spaces.
std::string normalised_provider(std::string_view name) { return ascii_lower(trim_ascii(name)); }

// A missing key, a non-string value or an exception from the configuration all give an empty
// string, which create_reranker treats as no reranker.
std::string config_text(std::string_view key) {
  try {
    auto value = conf().get(key);
    if (value && value->is_string()) return value->get<std::string>();
  } catch (...) {
  }
  return {};
}

}  // namespace

SentenceTransformerReranker::SentenceTransformerReranker(std::string model_name)
    : model_name_(std::move(model_name)) {}

Result<std::vector<double>> SentenceTransformerReranker::rerank(
    std::string_view /*query*/, const std::vector<std::string>& documents) {
  // An empty batch succeeds before the lock is taken, so it never sets the failure state or logs.
  if (documents.empty()) return std::vector<double>();
  std::lock_guard lock(mu_);
  // Once the failure is recorded, later calls return at once without logging again.
  if (load_failure_)
    return fail(ErrorCode::kInternal, fmt::format("rerank model '{}' is unavailable", model_name_));
  LOG_INFO("[Reranker] Loading local rerank model '{}'", model_name_);
  // No cross-encoder runtime is linked into this build: remembered, so later calls fail at once.
  load_failure_ = "the local cross-encoder runtime is not installed";
  LOG_WARNING(
      "[Reranker] The local cross-encoder runtime is not installed, so rerank is skipped. To "
      "rerank, register a remote provider and name it in rerank_provider, or leave it empty.");
  return fail(ErrorCode::kInternal, *load_failure_);
}

// Each branch only exponentiates a non-positive number, so exp stays at most 1 and cannot
// overflow; a score of 0 gives 0.5.
double rerank_sigmoid(double score) {
  if (score >= 0) return 1.0 / (1.0 + std::exp(-score));
  const double e = std::exp(score);
  return e / (1.0 + e);
}

std::shared_ptr<Reranker> create_reranker(std::string_view provider, std::string_view model) {
  const std::string name = normalised_provider(provider);
  if (name.empty()) return nullptr;
  auto& registry = reranker_registry();
  std::lock_guard lock(registry.mu);
  auto factory = registry.factories.find(name);
  if (factory == registry.factories.end()) {
    std::vector<std::string> names;
    for (const auto& [known, unused] : registry.factories) names.push_back(known);
    LOG_WARNING("[Reranker] Unknown rerank_provider '{}', rerank is disabled. Available: {}", name,
                fmt::join(names, ", "));
    return nullptr;
  }
  const std::string model_text(trim_ascii(model));
  // The key uses the trimmed model text, so "m" and " m " share one instance, while an empty model
  // is a key of its own.
  auto& slot = registry.instances[{name, model_text}];
  // The factory runs while the registry mutex is held, so it must not call back into the registry.
  if (!slot) slot = factory->second(model_text);
  return slot;
}

std::shared_ptr<Reranker> create_default_reranker() {
  return create_reranker(config_text("rerank_provider"), config_text("rerank_model"));
}

void register_reranker_provider(std::string_view name, RerankerFactory factory) {
  const std::string key = normalised_provider(name);
  auto& registry = reranker_registry();
  std::lock_guard lock(registry.mu);
  registry.factories[key] = std::move(factory);
  // Only this provider's cached instances are dropped; callers already holding one keep it through
  // their shared_ptr.
  std::erase_if(registry.instances, [&](const auto& entry) { return entry.first.first == key; });
}

void clear_reranker_cache() {
  auto& registry = reranker_registry();
  std::lock_guard lock(registry.mu);
  registry.instances.clear();
}

}  // namespace kiv::memory
