// Path and file helpers shared by the channels, the tools and the console. Safe on any thread.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace kiv {

// The extension (without the dot) of a path, or of the path part of a URL ("scheme://..."); ""
// when there is none. Only the last one counts ("a.tar.gz" -> "gz"); a leading dot alone, as in
// ".bashrc", is no extension.
std::string get_path_suffix(std::string_view path);

// The name a damaged state file is set aside under: "<file>.corrupted-" followed by the local
// time as fourteen digits (YYYYmmddHHMMSS).
std::string corrupted_copy_name(const std::filesystem::path& file);

// The last `count` lines of a file, each with its line ending (LF, CR or CRLF; the last line may
// have none), ending at byte `offset` when that is before the end of the file. Bytes that are not
// UTF-8 are replaced by U+FFFD. A count of 0 or less gives no lines. Fails when the file cannot be
// opened or read (kNotFound, kPermission or kIo). Reads backwards in blocks, so a large file costs
// only its tail.
[[nodiscard]] Result<std::vector<std::string>> tail_lines(
    const std::filesystem::path& path, long count, std::optional<uint64_t> offset = std::nullopt);

// Writes every byte, resuming after partial writes and signals. Returns 0 or the errno.
int write_all(int fd, std::string_view bytes);

// Makes a rename inside `dir` durable (fsync of the folder). Best effort: never fails.
void sync_directory(const std::filesystem::path& dir);

// Takes the group's and others' permission bits from an existing file or folder (a store, the
// log, a file holding secrets that an older version or a person left open to others). Answers
// whether the mode changed; a missing path is left alone (false); a refused change is the
// system's error.
[[nodiscard]] Result<bool> restrict_to_owner(const std::filesystem::path& path);

// Creates `dir` and its missing parents, each new folder owner-only (0700), so a folder meant for
// secrets is private from its first moment whoever creates it first. Existing folders are left
// as they are. Fails with kInvalidArgument when a component exists and is not a folder, else
// with the system's error.
[[nodiscard]] Result<void> create_private_directories(const std::filesystem::path& dir);

// Closes a descriptor on every path out.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  // Closes now; 0 or the errno a delayed write error shows up as.
  int close();

 private:
  int fd_;
};

// Owns an open descriptor and a temporary file's name: both go away unless keep() is called, so
// an early return or an exception never leaves a temporary file behind.
class TempFile {
 public:
  TempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Closes the descriptor; returns 0 or the errno of close(2).
  int close();
  // The file stays (it was renamed into place).
  void keep() { path_.clear(); }

 private:
  std::filesystem::path path_;
  int fd_;
};

}  // namespace kiv
