/*
 * Reads, rewrites and masks credentials files in two textual forms. One is a plain KEY=VALUE list;
 * the other is environment-style, with optional export, quoted values and bare names without a
 * value. Both parsers split lines, trim them and merge repeated keys in place. A missing file
 * reads as empty. update_credentials does a read-change-write under one process-wide mutex,
 * writing the keys sorted with an atomic write and then forcing mode 0600. The masking and
 * redaction helpers measure values in UTF-8 characters.
 */
#include "agent/tools/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/atomic_write.h"
#include "common/environment.h"
#include "common/file_util.h"
#include "common/no_destructor.h"
#include "common/secrets.h"
#include "common/state_dir.h"
#include "common/text_util.h"
#include "common/utf8.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kSecretMode = 0600;
// Values of up to this many characters are masked entirely.
constexpr size_t kMaskThreshold = 10;
// Shorter values are not offered for redaction.
constexpr size_t kRedactMinChars = 6;

// Serialises every read-change-write of any credentials file in this process. Never destroyed,
// so changes made while the process ends cannot meet a dead mutex.
std::mutex& credentials_mutex() {
  static NoDestructor<std::mutex> mu;
  return *mu;
}

// Lines split at line feeds and carriage returns; separators are not kept.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // "\r\n" gives an empty line between its two parts, and text ending in a separator gives a
  // trailing empty line; callers skip empty lines. Empty text gives one empty line.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return lines;
}

// Dictionary-style insertion: a repeated key keeps its first position and takes the later value.
template <typename Entry, typename Value>
void put(std::vector<Entry>& entries, std::string key, Value value) {
  auto it =
      std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.key == key; });
  if (it != entries.end()) {
    it->value = std::move(value);
  } else {
    entries.push_back(Entry{std::move(key), std::move(value)});
  }
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The value part of an environment-reading line, unquoted when it is wholly enclosed in quotes.
std::string env_value(std::string_view raw) {
  // Unquoting needs the same quote at both ends: `"abc` keeps its quote.
  if (raw.size() >= 2 && raw.front() == raw.back() && (raw.front() == '\'' || raw.front() == '"')) {
    std::string_view inner = raw.substr(1, raw.size() - 2);
    // Single-quoted values are taken literally, backslashes included.
    if (raw.front() == '\'') return std::string(inner);
    std::string out;
    out.reserve(inner.size());
    for (size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\\' && i + 1 < inner.size()) {
        char next = inner[i + 1];
        switch (next) {
          case '\\':
          case '"':
            out += next;
            ++i;
            continue;
          case 'n':
            out += '\n';
            ++i;
            continue;
          case 'r':
            out += '\r';
            ++i;
            continue;
          case 't':
            out += '\t';
            ++i;
            continue;
          // Other escapes keep the backslash, e.g. \q stays \q; a trailing lone backslash is kept
          // too.
          default:
            break;
        }
      }
      out += inner[i];
    }
    return out;
  }
  return std::string(raw);
}

// The whole file as bytes; a missing file reads as empty.
Result<std::string> read_file_or_empty(const fs::path& file) {
  std::error_code ec;
  fs::file_status st = fs::status(file, ec);
  if (ec || !fs::exists(st)) {
    // A missing file reads as empty, but any other status error is reported as kIo.
    if (!ec || ec == std::errc::no_such_file_or_directory) return std::string();
    return fail(ErrorCode::kIo, "cannot read " + file.string() + ": " + ec.message());
  }
  if (!fs::is_regular_file(st)) {
    return fail(ErrorCode::kInvalidArgument, "not a regular file: " + file.string());
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(errno_error("cannot read " + file.string(), errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only bad() marks a failure; fail and eof are expected once the whole file has been read.
  if (in.bad()) return fail(ErrorCode::kIo, "cannot read " + file.string());
  return text;
}

void set_secret_mode(const fs::path& file) {
  // Platforms or file systems that cannot hold the mode are not an error.
  (void)::chmod(file.c_str(), kSecretMode);
}

}  // namespace

Result<fs::path> credentials_file() { return credentials_file_path(); }

CredentialEntries parse_credential_entries(std::string_view text) {
  CredentialEntries entries;
  for (std::string_view line : split_lines(text)) {
    line = trim_ascii(line);
    // The key runs to the first '=', so "A = b=c" gives key "A" and value "b=c". Values are not
    // unquoted in this form.
    if (line.empty() || line.front() == '#' || line.front() == '=') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    put(entries, std::string(trim_ascii(line.substr(0, eq))),
        std::string(trim_ascii(line.substr(eq + 1))));
  }
  return entries;
}

Result<CredentialEntries> read_credential_entries(const fs::path& file) {
  Result<std::string> text = read_file_or_empty(file);
  if (!text) return fail(text.error());
  return parse_credential_entries(*text);
}

std::vector<CredentialEnvEntry> parse_credential_env(std::string_view text) {
  std::vector<CredentialEnvEntry> entries;
  for (std::string_view line : split_lines(text)) {
    line = trim_ascii(line);
    if (line.empty() || line.front() == '#') continue;
    // "export" must be followed by a blank and more text; "exportFOO=1" keeps the key "exportFOO".
    if (line.size() > 7 && line.substr(0, 6) == "export" && is_blank(line[6])) {
      line = trim_ascii(line.substr(7));
    }
    // Lines holding a NUL byte are dropped.
    if (line.find('\0') != std::string_view::npos) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      // A bare name; anything with blanks in it is not one.
      if (std::any_of(line.begin(), line.end(), is_blank)) continue;
      // A bare name replaces an earlier value: "A=1" followed later by "A" leaves A at its first
      // position with no value.
      put(entries, std::string(line), std::optional<std::string>());
      continue;
    }
    std::string_view key = trim_ascii(line.substr(0, eq));
    if (key.empty()) continue;
    put(entries, std::string(key),
        std::optional<std::string>(env_value(trim_ascii(line.substr(eq + 1)))));
  }
  return entries;
}

Result<std::vector<CredentialEnvEntry>> read_credential_env(const fs::path& file) {
  Result<std::string> text = read_file_or_empty(file);
  if (!text) return fail(text.error());
  return parse_credential_env(*text);
}

Result<CredentialEntries> credentials_for_child(const fs::path& file) {
  Result<std::vector<CredentialEnvEntry>> env = read_credential_env(file);
  if (!env) return fail(env.error());
  CredentialEntries out;
  for (CredentialEnvEntry& e : *env) {
    // Bare names are dropped here; the rest keep their first-seen order.
    if (e.value) out.push_back(CredentialEntry{std::move(e.key), std::move(*e.value)});
  }
  return out;
}

std::vector<std::string> credential_values_to_redact(const CredentialEntries& entries) {
  std::vector<std::string> values;
  for (const CredentialEntry& e : entries) {
    // Length is counted in UTF-8 characters, not bytes.
    if (utf8::length(e.value) >= kRedactMinChars) values.push_back(e.value);
  }
  return values;
}

void load_credentials_into(Environment& env, const std::vector<CredentialEnvEntry>& entries) {
  for (const CredentialEnvEntry& e : entries) {
    if (e.value) env.set(e.key, *e.value);
  }
}

std::string format_credentials(const CredentialEntries& entries, std::string_view header) {
  std::vector<const CredentialEntry*> sorted;
  sorted.reserve(entries.size());
  for (const CredentialEntry& e : entries) sorted.push_back(&e);
  // The stable sort orders keys bytewise and keeps duplicate keys in their given order.
  std::stable_sort(
      sorted.begin(), sorted.end(),
      [](const CredentialEntry* a, const CredentialEntry* b) { return a->key < b->key; });
  // The header line comes first; values are written raw, with no quoting.
  std::string out(header);
  out += '\n';
  for (const CredentialEntry* e : sorted) {
    out += e->key;
    out += '=';
    out += e->value;
    out += '\n';
  }
  return out;
}

Result<bool> ensure_credentials_file(const fs::path& file) {
  std::error_code ec;
  if (file.has_parent_path()) {
    if (auto made = create_private_directories(file.parent_path()); !made) {
      return fail(ErrorCode::kIo, "cannot create folder " + file.parent_path().string() + ": " +
                                      made.error().message);
    }
  }
  bool created = false;
  // O_EXCL creates the file only when it is missing, so `created` is true only for the call that
  // made it.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kSecretMode);
  if (fd >= 0) {
    ::close(fd);
    created = true;
  } else if (errno != EEXIST) {
    return fail(errno_error("cannot create " + file.string(), errno));
  }
  fs::file_status st = fs::status(file, ec);
  if (!ec && fs::exists(st) && !fs::is_regular_file(st)) {
    return fail(ErrorCode::kInvalidArgument, "not a regular file: " + file.string());
  }
  // Both new and existing files end at 0600 when the platform allows it.
  set_secret_mode(file);
  return created;
}

Result<bool> update_credentials(const fs::path& file, const CredentialsChange& change,
                                std::string_view header) {
  std::lock_guard lock(credentials_mutex());
  // Read under the lock: a change made by another thread a moment ago must be the base.
  Result<CredentialEntries> entries = read_credential_entries(file);
  if (!entries) return fail(entries.error());
  // A change that reports false leaves the file untouched and yields false.
  if (!change(*entries)) return false;
  WriteOptions options;
  options.new_file_mode = kSecretMode;
  Result<void> written = write_text_atomic(file, format_credentials(*entries, header), options);
  if (!written) return fail(written.error());
  // Applied again after the atomic write, so an existing file also ends at 0600.
  set_secret_mode(file);
  return true;
}

std::string mask_credential(std::string_view value) {
  // Up to 10 characters gives just "***". Longer values show the first 6 and last 4 characters,
  // e.g. 12 characters "abcdefghijkl" become "abcdef***ijkl", and 11 characters hide only one.
  if (utf8::length(value) <= kMaskThreshold) return "***";
  std::string out(utf8::prefix(value, 6));
  out += "***";
  out += utf8::suffix(value, 4);
  return out;
}

std::string mask_credential(std::string_view key, std::string_view value) {
  // Keys judged to be passwords are fully masked whatever the value's length.
  return is_password_key(key) ? std::string("***") : mask_credential(value);
}

}  // namespace kiv
