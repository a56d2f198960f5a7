/*
 * Replaces a target directory with a source tree by staging beside it. The source is copied or
 * moved into a hidden staging directory next to the target. The old target is renamed into that
 * staging directory, and the new tree is renamed into place. Staging's destructor moves back a
 * source whose swap never happened and deletes the staging directory, keeping it whenever a
 * restore fails. Exceptions become kInternal results at the public entry point.
 */
#include "common/directory_replace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>

#include "common/log.h"
#include "common/random.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr int kDirectoryCreateAttempts = 8;

// The error_code's value is passed on as the errno for the message.
Error fs_error(const std::string& what, const std::error_code& ec) {
  return errno_error(what, ec.value());
}

// True when `inner` is `outer` or lies below it; both are absolute and normalised.
bool is_within(const fs::path& inner, const fs::path& outer) {
  // Each component of outer must equal inner's component at the same position, and components
  // compare whole. With outer "/a/b", inner "/a/b/c" is within it, but "/a/bc" is not, because
  // "bc" differs from "b".
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Checking both directions refuses a target that contains the source and a source that contains
// the target.
bool overlap(const fs::path& a, const fs::path& b) { return is_within(a, b) || is_within(b, a); }

// Copies the tree; links are kept as links so that nothing outside the source is pulled in.
Result<void> copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // copy_symlinks copies each link itself rather than what it points to.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) return fail(fs_error("cannot copy " + from.string() + " to " + to.string(), ec));
  return {};
}

// The staging directory and what it must undo. Unless kept, it is removed with everything in
// it; a source moved into "new" is first moved back so that a failed replacement loses nothing.
class Staging {
 public:
  explicit Staging(fs::path dir) : dir_(std::move(dir)) {}
  // Restoring comes before removal. If the rename back fails, keep_ prevents remove_all from
  // deleting the only copy of the source, which is still under "new".
  ~Staging() {
    if (!moved_from_.empty() && ::rename(new_dir().c_str(), moved_from_.c_str()) != 0) {
      keep_ = true;
      // The destructor must not throw, so any exception from logging is swallowed.
      try {
        LOG_ERROR("[DirectoryReplace] Could not restore directory; backup retained at {}",
                  new_dir().string());
      } catch (...) {
      }
    }
    if (keep_) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  fs::path new_dir() const { return dir_ / "new"; }
  fs::path previous_dir() const { return dir_ / "previous"; }
  // The source was renamed into "new" and goes back to `source` if the swap does not happen.
  void moved_from(fs::path source) { moved_from_ = std::move(source); }
  void swapped() { moved_from_.clear(); }
  void keep() { keep_ = true; }

 private:
  fs::path dir_;
  fs::path moved_from_;
  bool keep_ = false;
};

Result<void> replace(const fs::path& source, const fs::path& target, bool move_source) {
  std::error_code ec;
  // canonical fails when the source does not exist, and it resolves links so the overlap test sees
  // the real location.
  const fs::path src = fs::canonical(source, ec);
  if (ec) return fail(fs_error("cannot read " + source.string(), ec));
  if (!fs::is_directory(src, ec)) {
    return fail(Error{ErrorCode::kInvalidArgument, "not a directory: " + source.string(), ENOTDIR});
  }

  fs::path dst = fs::absolute(target, ec);
  if (ec) return fail(fs_error("cannot resolve " + target.string(), ec));
  // "dir/" has an empty filename, so the parent path stands for "dir".
  if (!dst.has_filename()) dst = dst.parent_path();  // "dir/" names "dir"
  // A trailing "." or ".." is resolved so that name is a real component; "/x/y/.." becomes "/x".
  if (dst.filename() == "." || dst.filename() == "..") {
    dst = fs::weakly_canonical(dst, ec);
    if (ec) return fail(fs_error("cannot resolve " + target.string(), ec));
  }
  const fs::path name = dst.filename();
  if (name.empty() || name == "." || name == "..") {
    return fail(
        Error{ErrorCode::kInvalidArgument, "invalid target directory: " + target.string(), EINVAL});
  }
  const fs::path dst_resolved = fs::weakly_canonical(dst, ec);
  if (ec) return fail(fs_error("cannot resolve " + target.string(), ec));
  if (overlap(src, dst_resolved)) {
    return fail(
        Error{ErrorCode::kInvalidArgument, "source and target directories overlap", EINVAL});
  }

  bool target_exists = false;
  struct stat st {};
  // lstat is used so that a symbolic link at the target is refused rather than followed.
  if (::lstat(dst.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      return fail(Error{ErrorCode::kInvalidArgument,
                        "cannot replace a directory symlink: " + dst.string(), EINVAL});
    }
    if (!S_ISDIR(st.st_mode)) {
      return fail(Error{ErrorCode::kInvalidArgument, "not a directory: " + dst.string(), ENOTDIR});
    }
    target_exists = true;
  } else if (errno != ENOENT) {
    return fail(errno_error("cannot replace " + dst.string(), errno));
  }

  const fs::path parent = dst.parent_path();
  // Unlike the target itself, missing parent directories are created.
  fs::create_directories(parent, ec);
  if (ec) return fail(fs_error("cannot create " + parent.string(), ec));
  fs::path staging_dir;
  int mkdir_err = EEXIST;
  // A new random name is tried only when mkdir reports EEXIST; any other error ends the loop.
  for (int attempt = 0; attempt < kDirectoryCreateAttempts && mkdir_err == EEXIST; ++attempt) {
    staging_dir = parent / ("." + name.string() + ".replace-" + random_hex(12));
    mkdir_err = ::mkdir(staging_dir.c_str(), 0700) == 0 ? 0 : errno;
  }
  if (mkdir_err != 0) return fail(errno_error("cannot create " + staging_dir.string(), mkdir_err));
  Staging staging(staging_dir);

  bool copied_for_move = false;
  if (move_source) {
    // On one file system the move is a single rename. Recording the source lets Staging put it
    // back if a later step fails.
    if (::rename(src.c_str(), staging.new_dir().c_str()) == 0) {
      staging.moved_from(src);
    } else if (errno == EXDEV) {
      // Another file system: a move is a copy followed by removing the source once the new
      // directory is in place.
      if (auto r = copy_tree(src, staging.new_dir()); !r) return r;
      copied_for_move = true;
    } else {
      return fail(errno_error("cannot move " + src.string(), errno));
    }
  } else {
    if (auto r = copy_tree(src, staging.new_dir()); !r) return r;
  }

  // The old target goes into "previous", which is deleted along with the staging directory on
  // success.
  if (target_exists && ::rename(dst.c_str(), staging.previous_dir().c_str()) != 0) {
    return fail(errno_error("cannot replace " + dst.string(), errno));
  }

  if (::rename(staging.new_dir().c_str(), dst.c_str()) != 0) {
    Error first = errno_error("cannot replace " + dst.string(), errno);
    // If the old target cannot be moved back, the staging directory is kept so that "previous"
    // survives.
    if (target_exists && ::rename(staging.previous_dir().c_str(), dst.c_str()) != 0) {
      staging.keep();
      LOG_ERROR("[DirectoryReplace] Could not restore directory; backup retained at {}",
                staging.previous_dir().string());
    }
    return fail(std::move(first));
  }
  // The tree under "new" is now the target, so the destructor must not rename it back.
  staging.swapped();

  if (copied_for_move) {
    // The source is removed only after the copy is in place. A failure here only logs, because the
    // replacement has already happened.
    fs::remove_all(src, ec);
    if (ec) {
      LOG_WARNING("[DirectoryReplace] Could not remove moved source {}: {}", src.string(),
                  ec.message());
    }
  }
  return {};
}

}  // namespace

Result<void> replace_directory(const fs::path& source, const fs::path& target, bool move_source) {
  try {
    return replace(source, target, move_source);
  } catch (const std::exception& e) {
    return fail(ErrorCode::kInternal, "cannot replace " + target.string() + ": " + e.what());
  }
}

}  // namespace kiv
