/*
 * Implements path resolution, the access-scope checks, file status queries and the reading and
 * decoding of text files for the file tools. resolve_path works lexically; resolve_for_access then
 * follows links and applies the secret-file, read-only and confinement checks in that order,
 * mostly against the real path. read_text_file chains read_file_bytes (open, check type and size
 * on the descriptor, read) with decode_text_file (validate UTF-8, split off the mark and the line
 * ending), and encode_text_file reverses that split when storing. system_error maps errno values
 * to permission or not-found codes.
 */
#include "agent/tools/file/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "agent/tools/file/credential_guard.h"
#include "common/paths.h"
#include "common/utf8.h"

namespace kiv::file_tools {
namespace {

namespace fs = std::filesystem;

// EACCES and EPERM become kPermission and ENOENT becomes kNotFound; any other errno keeps the code
// errno_error gives it.
Error system_error(const std::string& what, int err) {
  Error error = errno_error(what, err);
  if (err == EACCES || err == EPERM) error.code = ErrorCode::kPermission;
  if (err == ENOENT) error.code = ErrorCode::kNotFound;
  return error;
}

std::string process_cwd() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // When the working directory cannot be found, resolution falls back to the root so it still
  // yields an absolute path.
  return ec ? std::string("/") : cwd.string();
}

// Keeps a lone "/", so "/a/b/" becomes "/a/b" and "/" stays "/".
std::string without_trailing_slash(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::string resolve_path(std::string_view arg, std::string_view cwd) {
  std::string expanded = expand_path(arg);
  // An absolute expansion is returned as is, without folding "." or "..".
  if (!expanded.empty() && expanded.front() == '/') return expanded;
  fs::path base{std::string(cwd)};
  // Example: arg "src/../a.txt" with cwd "proj" and process directory "/home/u" gives base
  // "/home/u/proj", then "/home/u/proj/a.txt" after normalizing.
  if (cwd.empty())
    base = process_cwd();
  else if (base.is_relative())
    base = fs::path(process_cwd()) / base;
  return without_trailing_slash((base / expanded).lexically_normal().generic_string());
}

Result<ResolvedPath> resolve_for_access(std::string_view arg, FileAccess access,
                                        const AccessScope& scope) {
  ResolvedPath out;
  // Surrounding blanks are trimmed first, so a whitespace-only argument counts as empty.
  out.arg = std::string(utf8::strip_space(arg));
  if (out.arg.empty()) return fail(ErrorCode::kInvalidArgument, "path parameter is required");
  out.path = resolve_path(out.arg, scope.cwd);
  auto real = real_path(out.path);
  if (!real) return fail(real.error());
  out.real = std::move(*real);
  const bool write = access == FileAccess::kWrite;
  // The credential test looks at the lexical path and the .env test at the real path; reads are
  // refused only by the first, writes by either.
  if (is_credential_path(out.path) || (write && is_kiv_env_file(out.real)))
    return fail(ErrorCode::kPermission, std::string(write ? WRITE_DENIED_MESSAGE : DENIED_MESSAGE));
  if (write && scope.read_only)
    return fail(ErrorCode::kPermission, "writing is not allowed in read-only mode: " + out.arg);
  // Confinement is chosen by access kind; the roots are cwd (or the process directory when cwd is
  // empty) followed by extra_roots.
  if (write ? scope.confine_writes : scope.confine_reads) {
    std::vector<std::string> roots{scope.cwd.empty() ? process_cwd() : scope.cwd};
    roots.insert(roots.end(), scope.extra_roots.begin(), scope.extra_roots.end());
    bool inside = false;
    for (const std::string& root : roots) {
      // An empty extra root is skipped rather than resolved, which would otherwise make it the
      // cwd.
      if (root.empty()) continue;
      // Each root is resolved against cwd and its links followed before comparing; a root that
      // does not resolve is ignored, and any one containing the real path is enough.
      auto real_root = real_path(resolve_path(root, scope.cwd));
      if (real_root && is_within(out.real, *real_root)) {
        inside = true;
        break;
      }
    }
    if (!inside)
      return fail(ErrorCode::kPermission, std::string(write ? "writing" : "reading") +
                                              " outside the workspace is not allowed: " + out.arg);
  }
  return out;
}

Result<FileStatus> stat_path(std::string_view path) {
  std::string p(path);
  struct stat st {};
  FileStatus status;
  if (::stat(p.c_str(), &st) != 0) {
    int err = errno;
    // A missing file, or a path running through something that is not a folder, yields a kMissing
    // status rather than an error.
    if (err == ENOENT || err == ENOTDIR) return status;
    return fail(system_error("cannot inspect " + p, err));
  }
  status.kind = S_ISREG(st.st_mode)   ? FileKind::kRegular
                : S_ISDIR(st.st_mode) ? FileKind::kDirectory
                                      : FileKind::kOther;
  status.size = static_cast<uint64_t>(st.st_size);
  // Seconds are widened to 64 bits before scaling; tv_sec 2 and tv_nsec 5 give 2000000005.
  status.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return status;
}

bool is_readable(std::string_view path) { return ::access(std::string(path).c_str(), R_OK) == 0; }
bool is_writable(std::string_view path) { return ::access(std::string(path).c_str(), W_OK) == 0; }

Result<void> ensure_parent_dirs(std::string_view path) {
  fs::path parent = fs::path(std::string(path)).parent_path();
  // A bare file name has no parent, so there is nothing to create.
  if (parent.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(parent, ec)) return {};
  fs::create_directories(parent, ec);
  if (ec) {
    // A file standing where a folder is needed shows up as file_exists or not_a_directory and is
    // reported as kInvalidArgument instead of a system error.
    if (ec == std::errc::file_exists || ec == std::errc::not_a_directory)
      return fail(ErrorCode::kInvalidArgument, parent.string() + " exists and is not a folder");
    return fail(system_error("cannot create " + parent.string(), ec.value()));
  }
  return {};
}

bool looks_binary(std::string_view bytes) {
  // Only the first 8000 bytes are inspected; a NUL further on does not count.
  return bytes.substr(0, 8000).find('\0') != std::string_view::npos;
}

Result<std::string> read_file_bytes(std::string_view path, uint64_t max_bytes) {
  std::string p(path);
  // O_NONBLOCK: opening a named pipe must not wait for a writer; it is refused below anyway.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return fail(ErrorCode::kNotFound, "File not found: " + p);
    return fail(system_error("cannot open " + p, err));
  }
  // Closes the descriptor on every return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Type and size come from the opened descriptor, not the path, so they describe the file
  // actually read.
  if (::fstat(fd, &st) != 0) return fail(system_error("cannot inspect " + p, errno));
  if (!S_ISREG(st.st_mode)) return fail(ErrorCode::kInvalidArgument, p + " is not a regular file");
  if (static_cast<uint64_t>(st.st_size) > max_bytes)
    return fail(ErrorCode::kTooLarge, p + " is " + std::to_string(st.st_size) +
                                          " bytes, over the limit of " + std::to_string(max_bytes));
  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error("cannot read " + p, errno));
    }
    // A zero-length read is end of file.
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    // The file may have grown since fstat.
    if (bytes.size() > max_bytes)
      return fail(ErrorCode::kTooLarge,
                  p + " is over the limit of " + std::to_string(max_bytes) + " bytes");
  }
  return bytes;
}

Result<TextFile> decode_text_file(std::string_view bytes) {
  // Validation covers the whole byte string, mark included, before the mark is split off.
  if (!utf8::is_valid(bytes))
    return fail(ErrorCode::kInvalidArgument, "File is not a valid text file (encoding error)");
  auto [bom, rest] = strip_bom(bytes);
  TextFile file;
  file.bom = std::string(bom);
  // The ending is detected on the text after the mark, before it is converted to LF.
  file.ending = detect_line_ending(rest);
  file.text = normalize_to_lf(rest);
  return file;
}

Result<TextFile> read_text_file(std::string_view path, uint64_t max_bytes) {
  auto bytes = read_file_bytes(path, max_bytes);
  if (!bytes) return fail(bytes.error());
  auto file = decode_text_file(*bytes);
  if (!file) {
    Error error = file.error();
    // Only decode errors get the path appended; read errors already name it.
    error.message += ": " + std::string(path);
    return fail(std::move(error));
  }
  return file;
}

std::string encode_text_file(const TextFile& file, std::string_view lf_text) {
  // A file with mixed endings comes back uniform: "a\r\nb\n" is read as kCrlf and stored as
  // "a\r\nb\r\n".
  return file.bom + restore_line_endings(lf_text, file.ending);
}

}  // namespace kiv::file_tools
