#include "common/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "common/file_util.h"
#include "common/log.h"
#include "common/random.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Symbolic links followed before giving up, as the kernel does (ELOOP).
constexpr int kMaxLinkHops = 40;
// Random part of a temporary sibling's name.
constexpr int kRandomDigits = 12;
constexpr int kCreateAttempts = 8;

// "." + name + "." + hex + ".tmp". A name so long that the sibling would exceed the file-system's
// name limit is shortened (on a UTF-8 character boundary) rather than making the write impossible.
fs::path temp_sibling(const fs::path& target) {
  constexpr size_t kDecoration = 1 + 1 + kRandomDigits + 4;
  std::string name = target.filename().string();
  if (name.size() + kDecoration > NAME_MAX) {
    size_t keep = NAME_MAX - kDecoration;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name.resize(keep);
  }
  return target.parent_path() / ("." + name + "." + random_hex(kRandomDigits) + ".tmp");
}

struct Target {
  fs::path path;  // the file to replace, symbolic links followed
  bool exists = false;
  mode_t mode = 0;  // st_mode of the existing file
};

// Follows symbolic links on the last component until it names a non-link or nothing. Unlike
// weakly_canonical this keeps a dangling link's destination, so the link is never overwritten.
Result<Target> resolve_target(const fs::path& path) {
  if (path.empty()) return fail(ErrorCode::kInvalidArgument, "empty target path");
  fs::path p = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      int err = errno;
      if (err == ENOENT) return Target{p, false, 0};
      return fail(errno_error("cannot write " + path.string(), err));
    }
    if (!S_ISLNK(st.st_mode)) return Target{p, true, st.st_mode};
    std::error_code ec;
    fs::path dest = fs::read_symlink(p, ec);
    if (ec) return fail(errno_error("cannot write " + path.string(), ec.value()));
    p = dest.is_absolute() ? dest : p.parent_path() / dest;
  }
  return fail(errno_error("cannot write " + path.string(), ELOOP));
}

bool allows_in_place(int err) {
  return err == EACCES || err == EPERM || err == EBUSY || err == EXDEV;
}

Result<void> write_in_place(const fs::path& target, std::string_view bytes, int cause) {
  LOG_WARNING("[AtomicWrite] Cannot replace {} ({}), writing in place", target.string(),
              std::strerror(cause));
  int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(errno_error("cannot write " + target.string(), errno));
  int err = write_all(fd, bytes);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return fail(errno_error("cannot write " + target.string(), err));
  return {};
}

Result<void> replace_file(const fs::path& path, std::string_view bytes,
                          const WriteOptions& options) {
  auto resolved = resolve_target(path);
  if (!resolved) return fail(resolved.error());
  const Target& target = *resolved;
  if (target.exists && !S_ISREG(target.mode)) {
    return fail(Error{ErrorCode::kInvalidArgument,
                      "target is not a regular file: " + target.path.string(), EINVAL});
  }
  const fs::path name = target.path.filename();
  if (!target.exists && (name.empty() || name == "." || name == "..")) {
    return fail(Error{ErrorCode::kInvalidArgument,
                      "target is not a regular file: " + target.path.string(), EINVAL});
  }

  const mode_t create_mode =
      target.exists ? (target.mode & 0777) : (options.new_file_mode.value_or(0666) & 0777);
  fs::path temp_path;
  int fd = -1;
  for (int attempt = 0; attempt < kCreateAttempts && fd < 0; ++attempt) {
    temp_path = temp_sibling(target.path);
    fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    int err = errno;
    if (target.exists && allows_in_place(err)) return write_in_place(target.path, bytes, err);
    return fail(errno_error("cannot write " + path.string(), err));
  }

  TempFile temp(temp_path, fd);
  if (int err = write_all(temp.fd(), bytes)) {
    return fail(errno_error("cannot write " + temp.path().string(), err));
  }
  // Exact bits of the old file (setuid and friends included), not reduced by the umask. A
  // failure only costs the bits, never the content, so it is ignored.
  if (target.exists) (void)::fchmod(temp.fd(), target.mode & 07777);
  if (::fsync(temp.fd()) != 0) {
    return fail(errno_error("cannot write " + temp.path().string(), errno));
  }
  if (int err = temp.close()) {
    return fail(errno_error("cannot write " + temp.path().string(), err));
  }

  if (::rename(temp.path().c_str(), target.path.c_str()) != 0) {
    int err = errno;
    // The temporary file holds exactly `bytes`, so the in-place write uses them directly; the
    // temporary file is removed by its owner either way.
    if (target.exists && allows_in_place(err)) return write_in_place(target.path, bytes, err);
    return fail(errno_error("cannot replace " + target.path.string(), err));
  }
  temp.keep();
  sync_directory(target.path.parent_path());
  return {};
}

// Line feeds are already the platform's separator on POSIX systems, so both modes write the text
// as given.
std::string_view encode_newlines(std::string_view text, NewlineMode mode) {
  switch (mode) {
    case NewlineMode::kPlatform:
    case NewlineMode::kVerbatim:
      return text;
  }
  return text;
}

template <typename Json>
Result<void> write_json(const fs::path& path, const Json& value, int indent, bool ascii_only,
                        const WriteOptions& options) {
  std::string text;
  try {
    text = value.dump(indent, ' ', ascii_only, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return fail(ErrorCode::kInvalidArgument,
                std::string("cannot serialise JSON for ") + path.string() + ": " + e.what());
  }
  return write_text_atomic(path, text, options);
}

}  // namespace

Result<void> write_text_atomic(const fs::path& path, std::string_view text,
                               const WriteOptions& options) {
  try {
    return replace_file(path, encode_newlines(text, options.newline), options);
  } catch (const std::exception& e) {
    return fail(ErrorCode::kInternal,
                std::string("cannot write ") + path.string() + ": " + e.what());
  }
}

Result<void> write_json_atomic(const fs::path& path, const nlohmann::json& value, int indent,
                               bool ascii_only, const WriteOptions& options) {
  return write_json(path, value, indent, ascii_only, options);
}

Result<void> write_json_atomic(const fs::path& path, const nlohmann::ordered_json& value,
                               int indent, bool ascii_only, const WriteOptions& options) {
  return write_json(path, value, indent, ascii_only, options);
}

}  // namespace kiv
