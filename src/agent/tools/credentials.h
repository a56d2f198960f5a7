// The credentials file: the API keys and other variables that the person running the service
// hands to tools and skills, one "KEY=value" entry a line, mode 0600.
//
// The file is the service's credentials file, ~/.kiv/.env (credentials_file_path() of
// common/state_dir.h: a fixed place, whatever the data root or workspace), the same file the
// permission policy guards.
//
// Two readings exist. The entry reading (read_credential_entries) is what the env_config tool
// edits: trimmed lines, "#" comment lines skipped, split at the first "=", nothing unquoted. The
// environment reading (read_credential_env) is what shell commands and reloads see: the same
// lines, plus an optional "export " prefix, a value wholly enclosed in single quotes (taken
// literally) or double quotes (with the escapes \\ \" \n \r \t) is unquoted, and a line without "="
// names a key with no value. Unquoted values are taken verbatim — a "#" or "$" inside is part of
// the value, never a comment or an expansion — because the tool writes every value unquoted. Both
// readings agree on every entry whose value is not wholly quoted.
//
// Threading: the readers and formatters are pure or read the file afresh and are safe for
// concurrent use. Every change of the file goes through update_credentials(), which holds one
// process-wide lock around read, change and crash-safe replacement, so concurrent changes (two
// agents, the tool and agent initialisation) never lose one another.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kiv {

class Environment;

// One entry of the file. Keys are unique within a list; lists keep the file's order, a key
// repeated later in the file keeps its first position and takes the later value.
struct CredentialEntry {
  std::string key;
  std::string value;

  bool operator==(const CredentialEntry&) const = default;
};
using CredentialEntries = std::vector<CredentialEntry>;

// One entry of the environment reading: a key given without "=" has no value.
struct CredentialEnvEntry {
  std::string key;
  std::optional<std::string> value;

  bool operator==(const CredentialEnvEntry&) const = default;
};

// Header lines written by the env_config tool and by agent initialisation's synchronisation.
inline constexpr std::string_view kCredentialsToolHeader =
    "# Environment variables for agent skills\n# Auto-managed by env_config tool\n";
inline constexpr std::string_view kCredentialsSyncHeader =
    "# Environment variables for agent\n# Auto-managed - synced from config.json on startup\n";

// The service's credentials file (~/.kiv/.env); it need not exist.
[[nodiscard]] Result<std::filesystem::path> credentials_file();

// ---- Readings (a missing file reads as no entries) ----

// The entry reading of a text.
CredentialEntries parse_credential_entries(std::string_view text);
[[nodiscard]] Result<CredentialEntries> read_credential_entries(const std::filesystem::path& file);

// The environment reading of a text. Keys are unique as above; entries whose key or value holds a
// NUL character are dropped (no environment can carry them).
std::vector<CredentialEnvEntry> parse_credential_env(std::string_view text);
[[nodiscard]] Result<std::vector<CredentialEnvEntry>> read_credential_env(
    const std::filesystem::path& file);

// What a child process gets from the file: the environment reading without the keys that have no
// value, in file order. Lay these over the child's environment; they win over every other value.
[[nodiscard]] Result<CredentialEntries> credentials_for_child(const std::filesystem::path& file);

// The values that must never appear in output shown to the model or a person: every value of 6 or
// more characters (code points), in the order of `entries`. Shorter values are left alone (they
// would match ordinary words).
std::vector<std::string> credential_values_to_redact(const CredentialEntries& entries);

// Lays every entry with a value over `env` (overriding). Never removes a variable.
void load_credentials_into(Environment& env, const std::vector<CredentialEnvEntry>& entries);

// ---- Writing ----

// The file's text: `header` (its lines end with a line feed), an empty line, then one "key=value"
// line per entry sorted by key (byte order), each ending with a line feed.
std::string format_credentials(const CredentialEntries& entries, std::string_view header);

// Creates the file's folder (with parents, each new folder owner-only: 0700, so the secret folder
// is private whoever makes it first) and an empty file (mode 0600) when missing, then sets
// mode 0600 (a failure to set the mode is ignored). Answers whether the file was created. Fails
// when the folder or file cannot be created, or the path names something other than a file.
[[nodiscard]] Result<bool> ensure_credentials_file(const std::filesystem::path& file);

// Reads the file (entry reading), lets `change` edit the entries and, when it answers true,
// replaces the file crash-safely with format_credentials(entries, header) and sets mode 0600.
// The whole sequence runs under the process-wide credentials lock, so `change` always sees the
// latest content; `change` must be quick and must not call back into this module. Answers whether
// the file was written; fails when it cannot be read or written (the file is then unchanged).
using CredentialsChange = std::function<bool(CredentialEntries& entries)>;
[[nodiscard]] Result<bool> update_credentials(const std::filesystem::path& file,
                                              const CredentialsChange& change,
                                              std::string_view header = kCredentialsToolHeader);

// A value as it may be shown: "***" for one of at most 10 characters, else its first 6
// characters, "***" and its last 4 (characters are code points).
std::string mask_credential(std::string_view value);
// The value of the entry `key` as it may be shown: "***" for a password (is_password_key of
// common/secrets.h: never shown in part), else mask_credential(value).
std::string mask_credential(std::string_view key, std::string_view value);

}  // namespace kiv
