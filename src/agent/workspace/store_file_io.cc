#include "agent/workspace/store_file_io.h"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "common/atomic_write.h"
#include "common/clock.h"
#include "common/file_stamp.h"
#include "common/file_util.h"
#include "common/log.h"
#include "common/state_dir.h"
#include "config/config.h"

namespace kiv::workspace_store {

Result<std::filesystem::path> StoreFile::path_locked() const {
  if (!pinned_.empty()) return pinned_;
  auto root = shared_root();
  if (!root) return fail(root.error());
  return *root / name_;
}

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

struct StoreFile::CachedDoc {
  fs::path file;
  FileStamp stamp;
  OJson doc;
};

std::shared_ptr<const OJson> StoreFile::load_cached_locked(const fs::path& file,
                                                           std::string_view tag) {
  const std::optional<FileStamp> stamp = stamp_file(file);
  if (stamp && cached_ && cached_->file == file && cached_->stamp == *stamp)
    return std::shared_ptr<const OJson>(cached_, &cached_->doc);
  auto loaded = std::make_shared<CachedDoc>();
  loaded->file = file;
  const bool unusable = load_store(file, tag, loaded->doc);
  // The file may have changed between the stamp and the read: only a stamp taken again after the
  // read, and equal to the first, vouches for what was read.
  if (stamp && !unusable && stamp_settled(*stamp) && stamp_file(file) == stamp) {
    loaded->stamp = *stamp;
    cached_ = loaded;
  } else {
    cached_.reset();
  }
  return std::shared_ptr<const OJson>(loaded, &loaded->doc);
}

std::shared_ptr<const OJson> StoreFile::cached_sessions_locked(std::string_view tag) {
  auto file = path_locked();
  if (!file) return nullptr;
  auto doc = load_cached_locked(*file, tag);
  auto sessions = doc->find("sessions");
  if (sessions == doc->end() || !sessions->is_object()) return nullptr;
  return std::shared_ptr<const OJson>(doc, &*sessions);
}

std::string agent_key_prefix(std::string_view agent_id) {
  std::string prefix = agent_id.empty() ? std::string("default") : std::string(agent_id);
  prefix += "::";
  return prefix;
}

std::string session_key(std::string_view session_id, std::string_view agent_id) {
  return agent_key_prefix(agent_id) + std::string(session_id);
}

bool load_store(const fs::path& file, std::string_view tag, OJson& doc) {
  doc = OJson::object();
  auto text = read_file(file);
  if (!text) {
    if (text.error().sys_errno == ENOENT) return false;
    LOG_WARNING("[{}] Could not read {}: {}", tag, file.string(), text.error().message);
    return true;
  }
  OJson parsed = OJson::parse(*text, nullptr, false);
  if (parsed.is_discarded()) {
    LOG_WARNING("[{}] Could not read {}: {}", tag, file.string(), "not valid UTF-8 JSON");
    return true;
  }
  if (!parsed.is_object()) return true;
  doc = std::move(parsed);
  return false;
}

namespace {

// The unusable file may still hold something a person wants back (a hand edit gone wrong); a copy
// beside it keeps that once the store replaces it. Copying, not renaming, keeps the original file
// (and so its permission bits) in place for the replacement.
void set_aside(const fs::path& file, std::string_view tag) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return;
  std::string aside = corrupted_copy_name(file);
  if (fs::copy_file(file, aside, fs::copy_options::skip_existing, ec)) {
    LOG_WARNING("[{}] Unreadable {} copied to {}", tag, file.string(), aside);
  } else if (ec) {
    LOG_WARNING("[{}] Could not keep a copy of unreadable {}: {}", tag, file.string(),
                ec.message());
  }
}

}  // namespace

Result<void> save_store(const fs::path& file, const OJson& doc, bool was_unusable,
                        std::string_view tag) {
  auto failed = [&](const Error& error) -> Result<void> {
    LOG_WARNING("[{}] Could not write {}: {}", tag, file.string(), error.message);
    return fail(error);
  };
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return failed(errno_error("cannot create " + file.parent_path().string(), ec.value()));
  if (was_unusable) set_aside(file, tag);
  // Text from a model or a browser may carry invalid UTF-8: store it replaced rather than refuse.
  std::string text;
  try {
    text = doc.dump(2, ' ', false, OJson::error_handler_t::replace);
  } catch (const std::exception& e) {
    return failed(Error::make(ErrorCode::kInternal, e.what()));
  }
  auto written = write_text_atomic(file, text);
  if (!written) return failed(written.error());
  return {};
}

}  // namespace kiv::workspace_store
