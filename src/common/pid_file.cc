/*
 * Reads, claims and releases a process id file. parse_pid accepts only a trimmed positive decimal
 * that fits pid_t, and process_alive probes with signal 0. read_pid deletes a file naming a dead
 * process, so claim_pid_file can then overwrite it.
 */
#include "common/pid_file.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <system_error>

#include "common/atomic_write.h"
#include "common/text_util.h"

namespace kiv {

namespace {

std::optional<long> parse_pid(std::string_view text) {
  text = trim_ascii(text);
  long pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // Text after the digits, as in "12x", is rejected, and so are zero and negatives: kill() with 0
  // would address the caller's own process group.
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  // Beyond pid_t a value would wrap (to -1, say) and kill() would then address a process group.
  if (pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return pid;
}

std::optional<long> file_pid(const std::filesystem::path& pid_file) {
  std::ifstream in(pid_file);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_pid(text);
}

bool process_alive(long pid) {
  // EPERM: the process exists but belongs to someone else.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

std::optional<long> read_pid(const std::filesystem::path& pid_file) {
  std::error_code ec;
  if (!std::filesystem::exists(pid_file, ec)) return std::nullopt;
  std::optional<long> pid = file_pid(pid_file);
  if (pid && process_alive(*pid)) return pid;
  // A missing file was answered above; here it is unreadable, unparsable or names a process that
  // is gone.
  std::filesystem::remove(pid_file, ec);
  return std::nullopt;
}

Result<bool> claim_pid_file(const std::filesystem::path& pid_file) {
  std::optional<long> running = read_pid(pid_file);
  // A file already naming this process is rewritten and claimed, so claiming twice answers true.
  if (running && *running != static_cast<long>(::getpid())) return false;
  Result<void> written = write_text_atomic(pid_file, std::to_string(::getpid()),
                                           WriteOptions{NewlineMode::kVerbatim, 0644});
  if (!written) return fail(written.error());
  return true;
}

void release_pid_file(const std::filesystem::path& pid_file) {
  std::optional<long> pid = file_pid(pid_file);
  // A file rewritten by another process since the claim is left in place.
  if (!pid || *pid != static_cast<long>(::getpid())) return;
  std::error_code ec;
  std::filesystem::remove(pid_file, ec);
}

}  // namespace kiv
