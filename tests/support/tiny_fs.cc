/*
 * Mounts a size-limited tmpfs over a folder and reports failure through error_ rather than
 * throwing. fill grows one filler file in the mount until writes stop succeeding, free_space
 * deletes it to give the room back, and set_read_only remounts with the options saved at
 * construction.
 */
#include "support/tiny_fs.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace kiv::testing_support {
namespace {

constexpr const char kFillerName[] = "filler.bin";

}  // namespace

TinyFileSystem::TinyFileSystem(std::filesystem::path dir, size_t bytes) : dir_(std::move(dir)) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) {
    error_ = "cannot create " + dir_.string() + ": " + ec.message();
    return;
  }
  // Kept in options_ so a remount restores the same size and mode.
  options_ = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options_.c_str()) != 0) {
    error_ = "cannot mount a tmpfs over " + dir_.string() + ": " + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

TinyFileSystem::~TinyFileSystem() {
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

size_t TinyFileSystem::fill() {
  const std::string path = (dir_ / kFillerName).string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::vector<char> block(4096, 'x');
  size_t written = 0;
  // Whole blocks first, then single bytes for what a partial block leaves.
  for (size_t size : {block.size(), size_t{1}}) {
    for (;;) {
      const ssize_t n = ::write(fd, block.data(), size);
      // An interrupted write is retried at the same size. Any other failure or zero-byte write
      // ends that size's loop, so the block pass hands the leftover room to the single-byte pass.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return written;
}

bool TinyFileSystem::set_read_only(bool read_only) {
  if (!mounted_) return false;
  // MS_NOSUID and MS_NODEV are repeated so the remount keeps them.
  const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (read_only ? MS_RDONLY : 0);
  return ::mount("tmpfs", dir_.c_str(), "tmpfs", flags, options_.c_str()) == 0;
}

void TinyFileSystem::free_space() {
  std::error_code ec;
  // The error_code overload makes deleting an absent filler file a silent no-op.
  std::filesystem::remove(dir_ / kFillerName, ec);
}

}  // namespace kiv::testing_support
