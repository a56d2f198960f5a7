/*
 * Turns the two spooled streams of a finished command into the text the model reads. decode_stream
 * runs one spool's bytes through a Utf8Sanitizer piece by piece, and decode_output_text joins
 * standard output and standard error through a single OutputRedactor. assemble_output makes one
 * counting pass that keeps only a bounded tail. When the cut tail is truncated, write_log runs the
 * same decode pass a second time into a new log under output_log_dir, after prune_output_logs has
 * trimmed older logs. is_blank and stream_head_text look at a single stream without building the
 * whole text.
 */
#include "agent/tools/bash/command_output.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "agent/tools/bash/output_redaction.h"
#include "agent/tools/utils/output_decode.h"
#include "common/log.h"
#include "common/random.h"
#include "common/utf8.h"

namespace kiv::shell {

namespace {

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Whether well-formed UTF-8 text holds anything but white space.
bool has_visible(std::string_view text) {
  // The lead byte alone gives the sequence length, and continuation bytes are not checked. For
  // example, "\xC2\xA0" gives (0x02 << 6) | 0x20 = 0xA0, the no-break space, which counts as white
  // space. A stray byte below 0xC0 is taken as its own value, one byte long.
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    uint32_t cp = b;
    size_t len = 1;
    if (b >= 0xF0) {
      cp = b & 0x07;
      len = 4;
    } else if (b >= 0xE0) {
      cp = b & 0x0F;
      len = 3;
    } else if (b >= 0xC0) {
      cp = b & 0x1F;
      len = 2;
    }
    // A sequence cut short by the end of `text` is built from the bytes that are there.
    for (size_t k = 1; k < len && i + k < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    if (!is_white_space(cp)) return true;
    i += len;
  }
  return false;
}

// Hands the decoded text of one stream to `sink`, piece by piece.
Result<void> decode_stream(const OutputSpool& spool,
                           const std::function<void(std::string_view)>& sink) {
  // One sanitizer serves every block that read_all hands over, so a character split between two 64
  // KiB blocks is decoded whole; finish() gives out whatever it still holds at the end.
  Utf8Sanitizer sanitizer;
  auto read = spool.read_all([&](std::string_view bytes) { sink(sanitizer.feed(bytes)); });
  // On a read failure the sink never receives the sanitizer's remainder.
  if (!read) return read;
  sink(sanitizer.finish());
  return {};
}

Result<void> decode_output_text(const OutputSpool& out, const OutputSpool& err, bool stdout_only,
                                const std::vector<std::string>& redact_values,
                                const std::function<void(std::string_view)>& sink) {
  // A single redactor spans both streams and the joining line feed, so its held-back state carries
  // from standard output into standard error.
  OutputRedactor redactor(redact_values);
  auto redacted = [&](std::string_view text) { sink(redactor.feed(text)); };
  auto r = decode_stream(out, redacted);
  if (!r) return r;
  // An empty standard error adds no line feed, and so does stdout_only.
  if (!stdout_only && !err.empty()) {
    redacted("\n");
    r = decode_stream(err, redacted);
    if (!r) return r;
  }
  // Flushes text the redactor held back as a possible match at the very end.
  sink(redactor.finish());
  return r;
}

struct LogEntry {
  std::string path;
  int64_t mtime_ns = 0;
};

// Creates the log exclusively and answers its path and descriptor.
Result<std::pair<std::string, int>> create_log(const std::string& dir) {
  // Up to 8 random names are tried. O_EXCL turns an existing name into EEXIST and a new try, and
  // O_NOFOLLOW refuses a symbolic link planted at the path.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string path = dir + "/bash-" + random_hex(16) + ".log";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::fchmod(fd, 0600);
      return std::make_pair(path, fd);
    }
    // Any error other than a taken name ends the attempts at once.
    if (errno != EEXIST) return fail(errno_error("cannot create " + path, errno));
  }
  return fail(ErrorCode::kIo, "cannot create a unique output log in " + dir);
}

Result<std::string> write_log(const std::string& dir, const OutputSpool& out,
                              const OutputSpool& err, bool stdout_only,
                              const std::vector<std::string>& redact_values) {
  // Pruning comes first, so the log about to be made is never counted or removed.
  prune_output_logs(dir);
  auto created = create_log(dir);
  if (!created) return fail(created.error());
  auto [path, fd] = *created;
  std::optional<Error> write_error;
  // A second decode and redact pass over the spools, so the log holds the same redacted text
  // without the whole of it ever being in memory.
  auto r = decode_output_text(out, err, stdout_only, redact_values, [&](std::string_view text) {
    size_t done = 0;
    // Short writes continue from where they stopped. Once an error is recorded, later pieces are
    // skipped by this condition.
    while (!write_error && done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_error = errno_error("cannot write " + path, errno);
        break;
      }
      done += static_cast<size_t>(n);
    }
  });
  if (::close(fd) != 0 && !write_error) write_error = errno_error("cannot write " + path, errno);
  // A spool read failure takes precedence over any write error.
  if (!r) write_error = r.error();
  if (write_error) {
    ::unlink(path.c_str());
    return fail(*write_error);
  }
  return path;
}

}  // namespace

bool is_blank(const OutputSpool& spool) {
  bool visible = false;
  // Once a visible character is seen, later pieces are no longer scanned.
  auto r = decode_stream(spool, [&](std::string_view text) {
    if (!visible && has_visible(text)) visible = true;
  });
  // A spool that cannot be read counts as not blank.
  return r && !visible;
}

std::string stream_head_text(const OutputSpool& spool, size_t max_chars) {
  // A character takes at most four bytes; a cut character at the end is dropped below.
  std::string bytes = spool.head(max_chars * 4);
  // The trailing partial character is trimmed only when the spool goes on past the bytes read;
  // when the whole spool fit, its end is the real end. For example, max_chars 10 reads 40 bytes.
  if (bytes.size() < spool.size()) bytes.resize(bytes.size() - incomplete_utf8_tail(bytes));
  std::string text = decode_output(bytes);
  return std::string(utf8::prefix(text, max_chars));
}

Result<std::string> output_log_dir() {
  const uid_t me = ::geteuid();
  const std::string dir = temp_dir() + "/kiv-" + std::to_string(me);
  // An existing entry is accepted here and is checked by the lstat below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(errno_error("cannot create " + dir, errno));
  }
  struct stat st {};
  // lstat does not follow a link, so a symbolic link at this name fails S_ISDIR.
  if (::lstat(dir.c_str(), &st) != 0) return fail(errno_error("cannot examine " + dir, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != me) {
    return fail(ErrorCode::kPermission, dir + " is not a folder of this user");
  }
  // The mode is narrowed only when group or other bits are set.
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail(errno_error("cannot restrict " + dir, errno));
  }
  return dir;
}

Result<CommandOutput> assemble_output(const OutputSpool& out, const OutputSpool& err,
                                      bool stdout_only,
                                      const std::vector<std::string>& redact_values,
                                      const std::string& log_dir_arg) {
  // One byte beyond the default byte limit is kept in the tail.
  const size_t window = static_cast<size_t>(DEFAULT_MAX_BYTES) + 1;
  std::string tail;
  int64_t total_bytes = 0;
  // Text without a line feed is one line, and each line feed adds one. For example, "a\nb" counts
  // 2.
  int64_t total_lines = 1;
  // Reset at each line feed, so it ends as the byte length after the last one.
  int64_t last_line_bytes = 0;
  auto counted =
      decode_output_text(out, err, stdout_only, redact_values, [&](std::string_view text) {
        total_bytes += static_cast<int64_t>(text.size());
        for (char c : text) {
          if (c == '\n') {
            ++total_lines;
            last_line_bytes = 0;
          } else {
            ++last_line_bytes;
          }
        }
        tail.append(text);
        // The tail may grow to twice the window before its front is cut back to one window, which
        // spreads the cost of erase over many pieces.
        if (tail.size() > 2 * window) tail.erase(0, tail.size() - window);
      });
  if (!counted) return fail(counted.error());
  // Final trim to exactly one window.
  if (tail.size() > window) tail.erase(0, tail.size() - window);

  TruncationResult cut = truncate_tail_of(tail, total_lines, total_bytes);
  CommandOutput result;
  result.text = cut.content.empty() ? "(no output)" : cut.content;
  if (!cut.truncated) return result;

  // An empty argument means the default folder. A failure here or in write_log is only logged; the
  // result still comes back, with an empty full_output_path.
  Result<std::string> log =
      log_dir_arg.empty() ? output_log_dir() : Result<std::string>(log_dir_arg);
  if (log) log = write_log(*log, out, err, stdout_only, redact_values);
  if (log) {
    result.full_output_path = *log;
  } else {
    LOG_WARNING("[Bash] full output could not be saved: {}", log.error().message);
  }
  const std::string shown_path = log ? *log : "(could not be saved)";
  const int64_t first = cut.total_lines - cut.output_lines + 1;
  const int64_t last = cut.total_lines;
  if (cut.last_line_partial) {
    result.text +=
        fmt::format("\n\n[Showing last {} of line {} (line is {}). Full output: {}]",
                    format_size(cut.output_bytes), last, format_size(last_line_bytes), shown_path);
  } else if (cut.truncated_by == "lines") {
    result.text += fmt::format("\n\n[Showing lines {}-{} of {}. Full output: {}]", first, last,
                               cut.total_lines, shown_path);
  } else {
    result.text += fmt::format("\n\n[Showing lines {}-{} of {} ({} limit). Full output: {}]", first,
                               last, cut.total_lines, format_size(cut.max_bytes), shown_path);
  }
  result.truncation = std::move(cut);
  return result;
}

void prune_output_logs(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<LogEntry> logs;
  const uid_t me = ::geteuid();
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name.size() < 9 || name.substr(0, 5) != "bash-" || name.substr(name.size() - 4) != ".log")
      continue;
    std::string path = dir + "/" + std::string(name);
    struct stat st {};
    // Entries that are not regular files of this user, symbolic links included, are left alone.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me) continue;
    logs.push_back(
        {path, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
  }
  ::closedir(d);
  // Sorted newest first, so the loop index counts how many newer logs exist.
  std::sort(logs.begin(), logs.end(),
            [](const LogEntry& a, const LogEntry& b) { return a.mtime_ns > b.mtime_ns; });
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const int64_t oldest_ns =
      now_ns - std::chrono::duration_cast<std::chrono::nanoseconds>(kLogRetention).count();
  for (size_t i = 0; i < logs.size(); ++i) {
    // Room is left for the log about to be made.
    if (i + 1 >= kLogMaxFiles || logs[i].mtime_ns < oldest_ns) ::unlink(logs[i].path.c_str());
  }
}

}  // namespace kiv::shell
