// One immutable copy of a value for every holder of an equal one in the process.
//
// Objects built per conversation (an agent, its model client) often hold large values that are
// equal from one conversation to the next (a tool list, its wire text). shared_copy_of answers
// the copy already held elsewhere when an equal value is alive, else a new one, so a hundred
// conversations keep one copy instead of a hundred. Values are compared whole (operator==): a
// holder always gets a value equal to the one it passed. Every call takes one process-wide lock
// per type and looks at each distinct live value of that type (by hash first, where the type has
// a standard one): meant for values made once per run or less, held by tens to hundreds.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/no_destructor.h"

namespace kiv {

template <typename T>
std::shared_ptr<const T> shared_copy_of(const T& value) {
  // Values with a standard hash are told apart by it first, so that a new value is compared in
  // full only with the live ones that hash alike.
  const size_t hash = [&]() -> size_t {
    if constexpr (requires { std::hash<T>{}(value); }) {
      return std::hash<T>{}(value);
    } else {
      return 0;
    }
  }();
  struct Copy {
    size_t hash = 0;
    std::weak_ptr<const T> value;
  };
  struct Registry {
    std::mutex mu;
    std::vector<Copy> copies;  // guarded by mu
  };
  static NoDestructor<Registry> registry;
  std::lock_guard lock(registry->mu);
  std::erase_if(registry->copies, [](const Copy& copy) { return copy.value.expired(); });
  for (const Copy& copy : registry->copies) {
    if (copy.hash != hash) continue;
    if (std::shared_ptr<const T> held = copy.value.lock(); held != nullptr && *held == value)
      return held;
  }
  // Allocated apart from its control block, so that a weak entry left behind holds no copy.
  std::shared_ptr<const T> made(std::make_unique<const T>(value));
  registry->copies.push_back(Copy{hash, made});
  return made;
}

}  // namespace kiv
