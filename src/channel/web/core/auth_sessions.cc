/*
 * Keeps the signed-in sessions in memory as a map from session id to issue time. The map is loaded
 * once from a text file when an instance is built, and the whole file is rewritten after every
 * addition or removal. The reader skips any line that is not "<id> <integer>" with a valid id, so
 * a damaged file loses only its bad lines. `add` and `remove` change the map under `mu_`, release
 * it, then call `write_file`, which copies the map under `mu_` and writes the copy under
 * `write_mu_`. `sign_in_sessions` shares one instance per secret-folder path and builds a new one
 * when that path changes.
 */
#include "channel/web/core/auth_sessions.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "common/atomic_write.h"
#include "common/file_util.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "common/state_dir.h"
#include "common/text_util.h"

namespace kiv::web {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSessionsFileName = "console_sessions.txt";

// A session id as tokens carry it: lower-case hex digits, at most 64.
bool is_session_id(std::string_view id) {
  // Upper-case digits, other characters and ids longer than 64 are refused, so a line such as "ABC
  // 5" is skipped when the file is read.
  return !id.empty() && id.size() <= 64 &&
         id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::unordered_map<std::string, int64_t> read_sessions_file(const fs::path& file) {
  std::unordered_map<std::string, int64_t> out;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (in && std::getline(in, line)) {
    const std::string_view text = trim_ascii(line);
    // The id ends at the first space of the trimmed line; a line with no space is skipped.
    const size_t blank = text.find(' ');
    if (blank == std::string_view::npos) continue;
    const std::string_view id = text.substr(0, blank);
    const std::string_view issued_text = trim_ascii(text.substr(blank + 1));
    int64_t issued = 0;
    const auto [end, ec] =
        std::from_chars(issued_text.data(), issued_text.data() + issued_text.size(), issued);
    // `from_chars` must consume the whole issue text: "abc 12x" stops before "x" and is skipped.
    if (!is_session_id(id) || ec != std::errc() || end != issued_text.data() + issued_text.size()) {
      continue;
    }
    // When an id repeats, the issue time on its last line wins.
    out.insert_or_assign(std::string(id), issued);
  }
  return out;
}

}  // namespace

SignInSessions::SignInSessions(fs::path file)
    : file_(std::move(file)), issued_by_id_(read_sessions_file(file_)) {}

void SignInSessions::add(std::string_view id, int64_t issued, int64_t oldest_valid) {
  {
    MutexLock lock(mu_);
    // Pruning runs before the insert, so the new id is listed even if `issued` is below
    // `oldest_valid`. Example: with oldest_valid 1000, entries issued at 900 and 1200 become just
    // 1200 plus the new one.
    std::erase_if(issued_by_id_,
                  [oldest_valid](const auto& entry) { return entry.second < oldest_valid; });
    issued_by_id_.insert_or_assign(std::string(id), issued);
    // Each pass drops the entry with the smallest issue time, which can be the one just added if
    // it is the oldest.
    while (issued_by_id_.size() > kMaxSessions) {
      issued_by_id_.erase(
          std::min_element(issued_by_id_.begin(), issued_by_id_.end(),
                           [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
  }
  // The file is written after `mu_` is released, so `contains` calls on other threads never wait
  // on disk I/O.
  write_file();
}

bool SignInSessions::contains(std::string_view id) const {
  MutexLock lock(mu_);
  return issued_by_id_.contains(std::string(id));
}

bool SignInSessions::remove(std::string_view id) {
  {
    MutexLock lock(mu_);
    // When the id was not listed, nothing is written.
    if (issued_by_id_.erase(std::string(id)) == 0) return false;
  }
  write_file();
  return true;
}

void SignInSessions::write_file() {
  // `write_mu_` is held for the whole write, and the copy is taken inside it. Two writers that
  // race therefore each write a complete list, and the later writer writes the later copy.
  MutexLock write_lock(write_mu_);
  std::vector<std::pair<int64_t, std::string>> listed;
  {
    MutexLock lock(mu_);
    listed.reserve(issued_by_id_.size());
    for (const auto& [id, issued] : issued_by_id_) listed.emplace_back(issued, id);
  }
  // Sorting the (issue time, id) pairs puts the newest session last, with ties ordered by id, so
  // equal lists always give the same file.
  std::sort(listed.begin(), listed.end());
  std::string text;
  for (const auto& [issued, id] : listed) text += id + " " + std::to_string(issued) + "\n";
  WriteOptions options;
  options.newline = NewlineMode::kVerbatim;
  options.new_file_mode = 0600;
  // The secret folder is created first. If that fails, the write is skipped and only the warning
  // below is logged; the in-memory change stays.
  Result<void> written = create_private_directories(file_.parent_path());
  if (written) written = write_text_atomic(file_, text, options);
  if (!written) {
    LOG_WARNING(
        "[WebChannel] Cannot keep the console's sign-in sessions ({}); a restart will sign "
        "everyone out",
        written.error().message);
  }
}

std::shared_ptr<SignInSessions> sign_in_sessions() {
  struct Cache {
    Mutex mu;
    std::shared_ptr<SignInSessions> sessions GUARDED_BY(mu);
  };
  static NoDestructor<Cache> cache;  // never destroyed: worker threads may outlive main
  const fs::path file = secrets_dir() / kSessionsFileName;
  {
    MutexLock lock(cache->mu);
    // When the path is unchanged, the cached instance is returned without reading the file.
    if (cache->sessions && cache->sessions->file() == file) return cache->sessions;
  }
  // Read outside the lock; when two threads race, the first one stored wins.
  auto loaded = std::make_shared<SignInSessions>(file);
  MutexLock lock(cache->mu);
  // The path is checked again under the lock, so a racing thread's instance stored first is kept
  // and the one just read is discarded.
  if (!cache->sessions || cache->sessions->file() != file) cache->sessions = std::move(loaded);
  return cache->sessions;
}

}  // namespace kiv::web
