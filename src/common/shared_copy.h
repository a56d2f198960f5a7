// One immutable copy of a value for every holder of an equal one in the process.
//
// Objects built per conversation (an agent, its model client) often hold large values that are
// equal from one conversation to the next (a tool list, its wire text). shared_copy_of answers
// the copy already held elsewhere when an equal value is alive, else a new one, so a hundred
// conversations keep one copy instead of a hundred. Values are compared whole (operator==): a
// holder always gets a value equal to the one it passed. Meant for values that change rarely:
// every call takes one process-wide lock per type and compares against each distinct live value.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "common/no_destructor.h"

namespace kiv {

template <typename T>
std::shared_ptr<const T> shared_copy_of(const T& value) {
  struct Registry {
    std::mutex mu;
    std::vector<std::weak_ptr<const T>> copies;  // guarded by mu
  };
  static NoDestructor<Registry> registry;
  std::lock_guard lock(registry->mu);
  std::erase_if(registry->copies,
                [](const std::weak_ptr<const T>& copy) { return copy.expired(); });
  for (const std::weak_ptr<const T>& copy : registry->copies) {
    if (std::shared_ptr<const T> held = copy.lock(); held != nullptr && *held == value) return held;
  }
  // Allocated apart from its control block, so that a weak entry left behind holds no copy.
  std::shared_ptr<const T> made(std::make_unique<const T>(value));
  registry->copies.push_back(made);
  return made;
}

}  // namespace kiv
