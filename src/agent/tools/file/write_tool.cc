/*
 * Runs the write tool's call. It checks the path and content arguments, then resolves the target
 * under the access rules. Under the path lock it reads any previous text, runs the review, applies
 * the line-ending style and replaces the file atomically. After the lock is released it notifies
 * the memory index and answers a JSON record whose warning joins the staleness, review and
 * memory-index notes. Any failure before the write answers an error text; an exception is caught
 * and reported the same way.
 */
#include "agent/tools/file/write_tool.h"

#include <cerrno>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "agent/tools/file/file_access.h"
#include "agent/tools/file/file_state.h"
#include "agent/tools/file/line_endings.h"
#include "agent/tools/file/path_locks.h"
#include "agent/tools/file/syntax_check.h"
#include "agent/tools/file/text_match.h"
#include "agent/tools/file/write_support.h"
#include "common/atomic_write.h"
#include "common/log.h"
#include "common/utf8.h"

namespace kiv {
namespace {

using namespace file_tools;

constexpr const char* kWriteDescription =
    "Write content to a file. Creates the file if it does not exist and overwrites it if it "
    "does. Parent directories are created automatically. To modify an existing file prefer the "
    "edit tool: it only sends the text being changed. Use write only for new files or complete "
    "rewrites.";

constexpr const char* kWriteParams = R"json({
  "type": "object",
  "properties": {
    "path": {
      "type": "string",
      "description": "Path of the file to write (relative or absolute)"
    },
    "content": {
      "type": "string",
      "description": "Content to write to the file"
    }
  },
  "required": ["path", "content"]
})json";

// Either the error code or a raw errno of EACCES or EPERM counts as a permission failure. A
// refused access check and a refused system call therefore both get the permission message.
bool is_permission_failure(const Error& error) {
  return error.code == ErrorCode::kPermission || error.sys_errno == EACCES ||
         error.sys_errno == EPERM;
}

// The failure of one call as the model reads it.
ToolResult failure(const Error& error, const std::string& path) {
  if (is_permission_failure(error))
    return ToolResult::fail("Error: " + (error.message.empty()
                                             ? "Permission denied writing to " + path
                                             : error.message));
  return ToolResult::fail("Error writing file: " + error.message);
}

// The line ending new content gets: the previous file's when it had line breaks, else the
// platform's separator.
LineEnding ending_for(const std::optional<std::string>& previous) {
  // An empty or one-line previous text has no ending to copy, so it falls back to the platform
  // default. For example, "abc" with no CR or LF gives kLf outside Windows.
  if (previous && !previous->empty() && previous->find_first_of("\r\n") != std::string::npos)
    return detect_line_ending(*previous);
#ifdef _WIN32
  return LineEnding::kCrlf;
#else
  return LineEnding::kLf;
#endif
}

}  // namespace

Write::Write() {
  set_name("write");
  set_description(kWriteDescription);
  set_params_json(kWriteParams);
}

ToolResult Write::execute(const nlohmann::json& args) {
  std::string path;
  try {
    auto path_arg = text_arg(args, "path");
    // Surrounding blanks are stripped, so a path of only blanks counts as missing.
    path = path_arg ? std::string(utf8::strip_space(*path_arg)) : std::string();
    if (path.empty()) return ToolResult::fail("Error: path parameter is required");
    auto content_arg = text_arg(args, "content");
    if (!content_arg) return ToolResult::fail("Error: content parameter must be a string");
    const std::string& content = *content_arg;
    if (looks_like_line_numbered_block(content))
      return ToolResult::fail(
          "Error: content looks like read tool output ('12|content'), not file content. Those "
          "line-number prefixes are display only - strip them before writing " +
          path + ".");

    const std::string cwd = working_folder();
    AccessScope scope;
    scope.cwd = cwd;
    // The setting is read with truthy_arg, so "yes" or 1 also confine writes to the working
    // folder.
    scope.confine_writes = truthy_arg(config(), "restrict_to_workspace");
    auto target = resolve_for_access(path, FileAccess::kWrite, scope);
    if (!target) return failure(target.error(), path);
    const std::string& real = target->real;

    // Under the lock the previous content, the review and the replacement form one step.
    auto lock = lock_path(real);
    if (!lock) return failure(lock.error(), path);
    if (auto made = ensure_parent_dirs(real); !made) return failure(made.error(), path);
    if (step_hook_) step_hook_("checked");

    std::optional<std::string> staleness = staleness_warning(real);

    std::optional<std::string> previous;  // raw, line endings untouched
    std::optional<std::string> previous_lf;
    // Only a regular file that reads and decodes as text counts as previous content. A missing,
    // special or undecodable file leaves both values nullopt, so the review gets no previous text
    // and the platform ending is used.
    if (auto status = stat_path(real); status && status->kind == FileKind::kRegular) {
      if (auto bytes = read_file_bytes(real)) {
        if (auto decoded = decode_text_file(*bytes)) {
          previous = std::move(*bytes);
          previous_lf = std::move(decoded->text);
        }
      }
    }

    ReviewResult verdict = review(real, previous_lf, content);
    if (verdict.error) return ToolResult::fail("Error: " + *verdict.error);

    // Content that already holds CRLF is written as sent. Otherwise its LF breaks take the
    // previous file's ending, so "a\nb" written over a CRLF file becomes "a\r\nb".
    std::string text = content.find("\r\n") != std::string::npos
                           ? content
                           : restore_line_endings(content, ending_for(previous));

    if (step_hook_) step_hook_("before_write");
    WriteOptions options;
    // Verbatim keeps the ending chosen above rather than converting newlines a second time.
    options.newline = NewlineMode::kVerbatim;
    if (auto written = write_text_atomic(real, text, options); !written)
      return failure(written.error(), path);
    // The write is recorded while the lock is still held. The lock is then released before the
    // memory index is notified, so the notification runs outside it.
    note_write(real);
    lock->unlock();

    // A memory-index failure does not fail the call: the file is already saved, so the failure
    // becomes a warning in the record.
    std::optional<std::string> memory_failure;
    if (auto reason = notify_memory_index(memory_index_.get(), real, cwd)) {
      LOG_WARNING("[write] memory index notification failed for {}: {}", real, *reason);
      memory_failure = "File saved, but memory index notification failed: " + *reason;
    }

    nlohmann::ordered_json record;
    // The message and bytes_written count bytes after the line-ending conversion, so they can
    // exceed the length of the content sent.
    record["message"] = "Successfully wrote " + std::to_string(text.size()) + " bytes to " + path;
    record["path"] = path;
    record["bytes_written"] = text.size();
    std::string warning = join_warnings({staleness, verdict.warning, memory_failure});
    if (!warning.empty()) record["warning"] = warning;
    return record_result(record);
  } catch (const std::exception& e) {
    // The path is empty in this log line when the exception came before it was set.
    LOG_WARNING("[write] writing {} failed: {}", path, e.what());
    return ToolResult::fail(std::string("Error writing file: ") + e.what());
  }
}

}  // namespace kiv
