// A small tmpfs mounted over a folder for the length of a test: a disk that can be filled up and
// given room again. Mounting needs the right to mount (root, or CAP_SYS_ADMIN); without it
// mounted() is false and the test skips.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace kiv::testing_support {

class TinyFileSystem {
 public:
  // Creates `dir` and mounts a tmpfs of `bytes` over it.
  TinyFileSystem(std::filesystem::path dir, size_t bytes);
  // Unmounts (lazily: descriptors still open keep the old file system until they are closed).
  ~TinyFileSystem();
  TinyFileSystem(const TinyFileSystem&) = delete;
  TinyFileSystem& operator=(const TinyFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  // Why mounting failed.
  const std::string& error() const { return error_; }
  // Writes a filler file until the file system has no room left; answers the bytes written.
  size_t fill();
  // Deletes the filler file.
  void free_space();
  // Mounts the file system again read-only, or writable; false when that failed.
  bool set_read_only(bool read_only);

 private:
  std::filesystem::path dir_;
  std::string options_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace kiv::testing_support
