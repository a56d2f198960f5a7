/*
 * Holds the one process-wide embedding provider factory behind a mutex and supplies the
 * interface's default single-text methods on top of embed_batch. create_default_embedding_provider
 * copies the factory under the lock and calls it outside the lock, so a slow factory never holds
 * it.
 */
#include "agent/tools/embedding_provider.h"

#include <exception>
#include <mutex>
#include <utility>

#include "common/no_destructor.h"

namespace kiv {

namespace {

struct FactorySlot {
  std::mutex mu;
  EmbeddingProviderFactory factory;
};

FactorySlot& factory_slot() {
  // Never destroyed, so calls made during static teardown still find a live mutex and factory.
  static NoDestructor<FactorySlot> slot;
  return *slot;
}

}  // namespace

Result<EmbeddingVector> EmbeddingProvider::embed(const std::string& text) {
  auto vectors = embed_batch({text});
  if (!vectors) return tl::unexpected(std::move(vectors.error()));
  if (vectors->empty()) return fail(ErrorCode::kInternal, "the provider answered no vector");
  return std::move(vectors->front());
}

Result<EmbeddingVector> EmbeddingProvider::embed_query(const std::string& text) {
  return embed(text);
}

void set_embedding_provider_factory(EmbeddingProviderFactory factory) {
  std::lock_guard lock(factory_slot().mu);
  factory_slot().factory = std::move(factory);
}

Result<std::shared_ptr<EmbeddingProvider>> create_default_embedding_provider() {
  EmbeddingProviderFactory factory;
  {
    std::lock_guard lock(factory_slot().mu);
    factory = factory_slot().factory;
  }
  // No factory is a success holding a null pointer, which callers read as keyword-only.
  if (!factory) return std::shared_ptr<EmbeddingProvider>();
  try {
    return factory();
  } catch (const std::exception& e) {
    return fail(ErrorCode::kInternal, e.what());
  } catch (...) {
    return fail(ErrorCode::kInternal, "unknown failure");
  }
}

}  // namespace kiv
