/*
 * Implements the edit tool. execute validates the arguments, resolves the path, takes that path's
 * lock, refuses secret files, checks the real file and decodes it as text. It then builds the new
 * content by appending or by replacing matched spans, reviews it and writes it atomically through
 * encode_text_file. The lock is released before the diff and the memory-index notice. step_hook_
 * is called at "checked" and at "before_write", and any exception ends as a failure answer.
 */
#include "agent/tools/file/edit_tool.h"

#include <cerrno>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "agent/tools/file/credential_guard.h"
#include "agent/tools/file/file_access.h"
#include "agent/tools/file/file_state.h"
#include "agent/tools/file/line_endings.h"
#include "agent/tools/file/path_locks.h"
#include "agent/tools/file/syntax_check.h"
#include "agent/tools/file/text_match.h"
#include "agent/tools/file/unified_diff.h"
#include "agent/tools/file/write_support.h"
#include "common/atomic_write.h"
#include "common/log.h"
#include "common/utf8.h"

namespace kiv {
namespace {

using namespace file_tools;

constexpr const char* kEditDescription =
    "Edit a file by replacing exact text, or append to the end of the file when oldText is "
    "empty. For a replacement, oldText must match exactly (including whitespace and newlines) "
    "and must be unique in the file unless replaceAll is true. IMPORTANT: the '12|' line prefixes "
    "that the read tool shows are for display only - never include them in oldText or newText.";

constexpr const char* kEditParams = R"json({
  "type": "object",
  "properties": {
    "path": {
      "type": "string",
      "description": "Path of the file to edit (relative or absolute)"
    },
    "oldText": {
      "type": "string",
      "description": "Text to find and replace, copied from the file without the read tool's line-number prefixes. Empty to append newText at the end of the file. Must match exactly, including whitespace"
    },
    "newText": {
      "type": "string",
      "description": "Replacement text, without line-number prefixes"
    },
    "replaceAll": {
      "type": "boolean",
      "description": "Replace every occurrence instead of requiring a unique one (default false)"
    }
  },
  "required": ["path", "oldText", "newText"]
})json";

// The error code or the saved errno can each mark a permission failure, so EACCES or EPERM from
// any step gives the same message.
bool is_permission_failure(const Error& error) {
  return error.code == ErrorCode::kPermission || error.sys_errno == EACCES ||
         error.sys_errno == EPERM;
}

// A failure while finding, reading or replacing the file, as the model reads it.
ToolResult file_failure(const Error& error, const std::string& path) {
  // The message names the path as the model gave it, not the resolved one.
  if (is_permission_failure(error))
    return ToolResult::fail("Error: Permission denied accessing " + path);
  if (error.code == ErrorCode::kNotFound) return ToolResult::fail("Error: File not found: " + path);
  return ToolResult::fail("Error editing file: " + error.message);
}

// The text with every span replaced. Each replacement is judged against the original text (the
// same as replacing from the last span to the first); the result is built in one pass, so a
// replaceAll over many occurrences stays linear in the file's size.
std::string replace_spans(const std::string& text, const MatchResult& match,
                          const std::string& old_text, const std::string& new_text) {
  // Spans must be in ascending order and must not overlap, because copied advances to each span's
  // end. Example: text "a-b-c", spans at 1 and 3, exact match, new text "+": the pieces "a", "+",
  // "b", "+" and "c" are appended.
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (const Span& span : match.spans) {
    out.append(text, copied, span.start - copied);
    if (match.exact) {
      out.append(new_text);
    } else {
      std::string_view matched = std::string_view(text).substr(span.start, span.end - span.start);
      out.append(reindent_replacement(
          matched, old_text, trim_outer_newlines(old_text, new_text, text, span.start, span.end)));
    }
    copied = span.end;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace

Edit::Edit() {
  set_name("edit");
  set_description(kEditDescription);
  set_params_json(kEditParams);
}

ToolResult Edit::execute(const nlohmann::json& args) {
  std::string path;
  try {
    auto path_arg = text_arg(args, "path");
    // Surrounding white space is stripped, so a path made only of white space counts as missing.
    path = path_arg ? std::string(utf8::strip_space(*path_arg)) : std::string();
    if (path.empty()) return ToolResult::fail("Error: path parameter is required");
    auto old_arg = text_arg(args, "oldText");
    // An empty oldText string is accepted here; it selects the append path below.
    if (!old_arg) return ToolResult::fail("Error: oldText must be a string");
    auto new_arg = text_arg(args, "newText");
    if (!new_arg) return ToolResult::fail("Error: newText must be a string");
    const bool replace_all = truthy_arg(args, "replaceAll");

    const std::string cwd = working_folder();
    const std::string resolved = resolve_path(path, cwd);
    // Everything below, the re-read of the file included, runs under the file's lock.
    auto lock = lock_path(resolved);
    if (!lock) return ToolResult::fail("Error editing file: " + lock.error().message);

    // Judged on the resolved path before links are followed; is_credential_path also judges the
    // fully resolved form.
    if (is_credential_path(resolved)) return ToolResult::fail(std::string(DENIED_MESSAGE));
    auto real_result = real_path(resolved);
    if (!real_result) return file_failure(real_result.error(), path);
    const std::string real = std::move(*real_result);
    auto status = stat_path(real);
    if (!status) return file_failure(status.error(), path);
    if (status->kind == FileKind::kMissing)
      return ToolResult::fail("Error: File not found: " + path);
    if (status->kind != FileKind::kRegular)
      return ToolResult::fail("Error: " + path + " is not a regular file");
    if (!is_readable(real) || !is_writable(real))
      return ToolResult::fail("Error: File is not readable/writable: " + path);
    if (step_hook_) step_hook_("checked");

    auto bytes = read_file_bytes(real);
    if (!bytes) {
      // The file can change between stat and read; an invalid-argument error from the read is
      // reported as not a regular file.
      if (bytes.error().code == ErrorCode::kInvalidArgument)  // replaced by a folder meanwhile
        return ToolResult::fail("Error: " + path + " is not a regular file");
      return file_failure(bytes.error(), path);
    }
    auto decoded = decode_text_file(*bytes);
    if (!decoded)
      return ToolResult::fail("Error: File is not a valid text file (encoding error): " + path);
    const TextFile& file = *decoded;
    const std::string& text = file.text;

    // Matching is done on LF text; the written bytes come from encode_text_file, with newlines
    // kept verbatim.
    std::string old_text = normalize_to_lf(*old_arg);
    std::string new_text = normalize_to_lf(*new_arg);
    std::string new_content;
    size_t replaced = 1;
    // The raw argument decides. Example: text "x" and newText "y" give "x\ny"; text "x\n" gives
    // "x\ny"; an empty file gives "y".
    if (old_arg->empty()) {
      new_content = text;
      if (!text.empty() && text.back() != '\n') new_content.push_back('\n');
      new_content += new_text;
    } else {
      MatchResult match = find_match_spans(text, old_text);
      if (match.spans.empty()) {
        // A copy of the read tool's output: try again without its gutters.
        auto stripped = strip_line_number_prefixes(old_text);
        if (stripped && !stripped->empty()) {
          MatchResult retry = find_match_spans(text, *stripped);
          if (!retry.spans.empty()) {
            match = std::move(retry);
            old_text = std::move(*stripped);
            auto stripped_new = strip_line_number_prefixes(new_text);
            if (stripped_new && !stripped_new->empty()) new_text = std::move(*stripped_new);
          }
        }
      }
      if (match.spans.empty())
        return ToolResult::fail("Error: Could not find the exact text in " + path +
                                ". The old text must match exactly including all whitespace and "
                                "newlines.");
      // Several matches without replaceAll are refused with their count rather than replacing the
      // first.
      if (match.spans.size() > 1 && !replace_all)
        return ToolResult::fail(
            "Error: Found " + std::to_string(match.spans.size()) + " occurrences of the text in " +
            path +
            ". The text must be unique. Please provide more context to make it unique, or set "
            "replaceAll to true to replace all of them.");
      replaced = match.spans.size();
      new_content = replace_spans(text, match, old_text, new_text);
    }

    // Checked after the retry and for appends too, so a newText still carrying read gutters is
    // refused.
    if (looks_like_line_numbered_block(new_text))
      return ToolResult::fail(
          "Error: newText looks like read tool output ('12|content'), not file content. Those "
          "line-number prefixes are display only - strip them before editing " +
          path + ".");
    // Catches an edit whose newText equals the matched text, and an append of an empty newText to
    // an empty file or to one already ending in a newline.
    if (new_content == text)
      return ToolResult::fail("Error: No changes made to " + path +
                              ". The replacement produced identical content. This might indicate "
                              "an issue with special characters or the text not existing as "
                              "expected.");

    const std::string stored = encode_text_file(file, new_content);
    // Both are judged against the current file before writing; the staleness warning only joins
    // the answer, while a review error stops the edit.
    std::optional<std::string> staleness = staleness_warning(real);
    ReviewResult verdict = review(real, text, new_content);
    if (verdict.error) return ToolResult::fail("Error: " + *verdict.error);

    if (step_hook_) step_hook_("before_write");
    WriteOptions options;
    options.newline = NewlineMode::kVerbatim;
    // The stored bytes go to the real path, the one every check above was made on.
    if (auto written = write_text_atomic(real, stored, options); !written)
      return file_failure(written.error(), path);
    note_write(real);
    // Released once the write is recorded; the diff and the memory-index notice run without the
    // lock.
    lock->unlock();

    DiffRecord diff = generate_diff_string(text, new_content);
    // A failed notice only logs a warning; the edit still succeeds.
    if (auto reason = notify_memory_index(memory_index_.get(), real, cwd))
      LOG_WARNING("[edit] memory index notification failed for {}: {}", real, *reason);

    nlohmann::ordered_json record;
    record["message"] = replaced > 1 ? "Successfully replaced " + std::to_string(replaced) +
                                           " occurrences in " + path
                                     : "Successfully replaced text in " + path;
    record["path"] = path;
    record["diff"] = diff.diff;
    record["first_changed_line"] =
        diff.first_changed_line ? nlohmann::ordered_json(*diff.first_changed_line) : nullptr;
    // replacements appears only when more than one span was replaced.
    if (replaced > 1) record["replacements"] = replaced;
    std::string warning = join_warnings({staleness, verdict.warning});
    if (!warning.empty()) record["warning"] = warning;
    return record_result(record);
  } catch (const std::exception& e) {
    LOG_WARNING("[edit] editing {} failed: {}", path, e.what());
    return ToolResult::fail(std::string("Error editing file: ") + e.what());
  }
}

}  // namespace kiv
