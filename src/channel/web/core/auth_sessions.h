// The console's sign-in sessions: the ids of the tokens that are still signed in, kept in a file of
// the service's secret folder so that signing out holds across restarts.
//
// Every token names its session by a random id. Signing in lists the id with the token's issue
// time; signing out takes it off the list; a token whose id is not listed is refused however good
// its signature and age. Each addition also drops the sessions issued before the oldest issue
// time that can still be valid (the caller passes it from the lifetime configured now), so the
// list stays small; a session dropped that way stays dropped if the lifetime is raised later.
//
// File format: one line per session, "<id> <issue time, Unix seconds>", newest last; the file is
// created 0600 and replaced whole on each change. A missing file is an empty list; malformed
// lines are skipped. When the file cannot be written the change still holds in memory for this
// process (a warning is logged): a restart then forgets sessions, which signs everyone out, and
// never signs anyone in.
//
// Safe for concurrent use: the list is guarded by one mutex; writes of the file are serialised by
// a second one and always write the list as it is when the write starts, so the last write holds
// the latest list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/mutex.h"
#include "common/result.h"

namespace kiv::web {

class SignInSessions {
 public:
  // The most sessions kept; an addition beyond it drops the oldest.
  static constexpr size_t kMaxSessions = 1000;

  // Reads the list from `file` (which need not exist yet).
  explicit SignInSessions(std::filesystem::path file);
  SignInSessions(const SignInSessions&) = delete;
  SignInSessions& operator=(const SignInSessions&) = delete;

  // Lists `id` (issued at `issued`, Unix seconds), drops sessions issued before `oldest_valid`
  // and writes the file.
  void add(std::string_view id, int64_t issued, int64_t oldest_valid);
  // Whether `id` is listed.
  bool contains(std::string_view id) const;
  // Takes `id` off the list and writes the file; false when it was not listed (nothing written).
  bool remove(std::string_view id);

  const std::filesystem::path& file() const { return file_; }

 private:
  void write_file();

  const std::filesystem::path file_;
  mutable Mutex mu_;
  std::unordered_map<std::string, int64_t> issued_by_id_ GUARDED_BY(mu_);
  Mutex write_mu_;  // serialises writes of the file; taken before mu_, never inside it
};

// The sessions of the current secret folder. The same instance while the folder stays; a new one
// (read from its file) when the folder changes, as it does between tests with their own homes.
std::shared_ptr<SignInSessions> sign_in_sessions();

}  // namespace kiv::web
