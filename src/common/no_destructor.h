// NoDestructor<T>: a process-wide object built in place and never destroyed, for function-local
// statics that threads may still use while the process exits (after main returns or during
// std::exit, the destructors of statics run while detached or pool threads may still read them).
//
//   Registry& registry() {
//     static NoDestructor<Registry> instance(args...);   // built on first use, thread-safe
//     return *instance;
//   }
//   static const NoDestructor<std::map<K, V>> table(std::map<K, V>{{...}, ...});
//
// It replaces `static T* x = new T(...)`: same lifetime, no heap allocation, and leak checkers
// see no leaked block. Neither copyable nor movable.
#pragma once

#include <new>
#include <utility>

namespace kiv {

template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  ~NoDestructor() = default;  // deliberately leaves the object alive

  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace kiv
