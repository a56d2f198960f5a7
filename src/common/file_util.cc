/*
 * Thin helpers over POSIX calls: file name parsing, reading a file's tail, writing and syncing,
 * tightening permissions and owning descriptors. Failed system calls become errno_error results
 * that name the path, except in write_all and the close methods, which return the plain errno.
 * tail_lines reads backwards with pread and splits lines itself, so it reads only the blocks that
 * hold the last lines.
 */
#include "common/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "common/text_util.h"
#include "common/utf8.h"

namespace kiv {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The path part of "scheme://authority/path?query#fragment", or nullopt when `text` has no scheme.
std::optional<std::string_view> url_path(std::string_view text) {
  // A scheme is a letter followed by letters, digits, '+', '.' or '-', then "://"; anything else
  // is treated as a plain path.
  if (text.empty() || !is_alpha(text[0])) return std::nullopt;
  size_t i = 1;
  while (i < text.size() && (is_alpha(text[i]) || is_ascii_digit(text[i]) || text[i] == '+' ||
                             text[i] == '.' || text[i] == '-'))
    ++i;
  if (text.compare(i, 3, "://") != 0) return std::nullopt;
  std::string_view rest = text.substr(i + 3);
  size_t path_start = rest.find_first_of("/?#");
  if (path_start == std::string_view::npos || rest[path_start] != '/') return std::string_view{};
  std::string_view path = rest.substr(path_start);
  return path.substr(0, path.find_first_of("?#"));
}

// Lines with their endings, as LF, CR and CRLF split them.
std::vector<std::string_view> split_keep_ends(std::string_view data) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\n' || data[i] == '\r') {
      size_t end = i + 1;
      if (data[i] == '\r' && end < data.size() && data[end] == '\n') ++end;
      lines.push_back(data.substr(start, end - start));
      start = end;
      // Resuming at end - 1 lets the loop's increment land on end, so CRLF yields one line rather
      // than two.
      i = end - 1;
    }
  }
  if (start < data.size()) lines.push_back(data.substr(start));
  return lines;
}

}  // namespace

std::string get_path_suffix(std::string_view path) {
  if (auto p = url_path(path)) path = *p;
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t first = name.find_first_not_of('.');
  if (first == std::string_view::npos) return "";
  size_t dot = name.rfind('.');
  // ".bashrc" gives first 1 and dot 0, so dot < first and there is no suffix; for "a.tar.gz", dot
  // is 5 and the result is "gz".
  if (dot == std::string_view::npos || dot < first) return "";
  return std::string(name.substr(dot + 1));
}

Result<std::vector<std::string>> tail_lines(const std::filesystem::path& path, long count,
                                            std::optional<uint64_t> offset) {
  std::vector<std::string> out;
  if (count <= 0) return out;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(errno_error("cannot open " + path.string(), errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno_error("cannot stat " + path.string(), errno));
  // Clamps a negative size to zero; an offset only shortens the range read, never lengthens it.
  uint64_t end = static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
  if (offset && *offset < end) end = *offset;

  constexpr uint64_t kBlock = 8192;
  std::vector<std::string> blocks;  // last block first
  uint64_t pos = end;
  uint64_t line_feeds = 0;
  // Stops once more than count line feeds are seen: count full lines ending in LF need one more LF
  // to mark where the first begins. Only LF is counted, so a file whose lines end in bare CR is
  // read back to its start.
  while (pos > 0 && line_feeds <= static_cast<uint64_t>(count)) {
    uint64_t size = std::min(kBlock, pos);
    pos -= size;
    std::string block(size, '\0');
    size_t got = 0;
    while (got < size) {
      ssize_t n = ::pread(fd.get(), block.data() + got, size - got, static_cast<off_t>(pos + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errno_error("cannot read " + path.string(), errno));
      if (n == 0) break;  // the file shrank meanwhile
      got += static_cast<size_t>(n);
    }
    block.resize(got);
    line_feeds += static_cast<uint64_t>(std::count(block.begin(), block.end(), '\n'));
    blocks.push_back(std::move(block));
  }
  std::string data;
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) data += *it;

  auto lines = split_keep_ends(data);
  // With 5 lines and count 2, indices 3 and 4 are kept; the first, possibly partial, line of the
  // earliest block is dropped whenever enough lines follow it.
  size_t keep = std::min(lines.size(), static_cast<size_t>(count));
  for (size_t i = lines.size() - keep; i < lines.size(); ++i)
    out.push_back(utf8::to_valid(lines[i]));
  return out;
}

std::string corrupted_copy_name(const std::filesystem::path& file) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills a caller-owned tm; the 16-byte buffer holds the 14 digits plus the
  // terminator.
  localtime_r(&now, &tm);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  return file.string() + ".corrupted-" + stamp;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take fewer bytes than offered; the loop drops what was written and retries on
    // EINTR.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

void sync_directory(const std::filesystem::path& dir) {
  // An empty path means the current directory; open and fsync failures are ignored.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Result<bool> restrict_to_owner(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail(errno_error("cannot inspect " + path.string(), errno));
  }
  // Only files and folders: a link to a device (run.log pointed at /dev/null) keeps its mode.
  if ((!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) || (st.st_mode & 077) == 0) return false;
  if (::chmod(path.c_str(), st.st_mode & 07700) != 0)
    return fail(errno_error("cannot restrict " + path.string(), errno));
  return true;
}

Result<void> create_private_directories(const std::filesystem::path& dir) {
  std::filesystem::path so_far;
  // For an absolute path the root comes first; mkdir on it fails, stat finds a folder, and the
  // loop continues.
  for (const std::filesystem::path& part : dir.lexically_normal()) {
    if (part.empty()) continue;  // a trailing separator
    so_far /= part;
    if (::mkdir(so_far.c_str(), 0700) == 0) continue;
    // errno is saved before stat can overwrite it, so the reported error is mkdir's.
    const int err = errno;
    struct stat st {};
    if (::stat(so_far.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return fail(ErrorCode::kInvalidArgument, so_far.string() + " exists and is not a folder");
    }
    return fail(errno_error("cannot create " + so_far.string(), err));
  }
  return {};
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  // keep() clears path_, which is the only thing that stops this unlink.
  if (!path_.empty()) ::unlink(path_.c_str());
}

int TempFile::close() {
  int rc = ::close(fd_);
  // fd_ is reset even when close fails, so the destructor never closes the number a second time.
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

int UniqueFd::close() {
  const int rc = ::close(fd_);
  const int err = rc == 0 ? 0 : errno;
  fd_ = -1;
  // Linux closes the descriptor even when interrupted.
  return err == EINTR ? 0 : err;
}

}  // namespace kiv
