/*
 * Decides whether one tool call may run under a permission mode, turns stored mode text into a
 * mode id, and writes the permission section of the system prompt. check_tool_call normalises the
 * mode, returns ALLOW at once for full-access, and otherwise hands the trimmed tool name and the
 * arguments (an empty object when they are not one) to the read-only or the workspace-write check.
 * Only write, edit, bash and env_config reach the file system in workspace-write. Each such call
 * builds one PathResolver and one WriteArea, and the file and shell checks then share them.
 * Exceptions and errors from either check come back as errors whose message names the tool.
 */
#include "agent/permission/policy.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>

#include "agent/permission/denial.h"
#include "agent/permission/paths.h"
#include "agent/permission/shell_check.h"
#include "common/state_dir.h"
#include "common/text_util.h"
#include "config/config.h"

namespace kiv::permission {

// The allowing Decision with an empty reason, returned by the checks below when they let a call
// through.
const Decision ALLOW{true, ""};

namespace {

using Json = nlohmann::json;

// Looked up only after is_mode fails, on the trimmed, lower-cased value, so " RO " gives
// "read-only"; an alias written with capitals here could never match.
constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"readonly", READ_ONLY},
    {"read_only", READ_ONLY},
    {"ro", READ_ONLY},
    {"workspace", WORKSPACE_WRITE},
    {"workspace_write", WORKSPACE_WRITE},
    {"workspacewrite", WORKSPACE_WRITE},
    {"write", WORKSPACE_WRITE},
    {"full", FULL_ACCESS},
    {"full_access", FULL_ACCESS},
    {"fullaccess", FULL_ACCESS},
    {"danger-full-access", FULL_ACCESS},
    {"all", FULL_ACCESS}};

// Tools that read-only mode judges by their own rules or lets through, never by name; "send" holds
// a mutating verb but is allowed because it is listed here.
constexpr std::string_view kKnownTools[] = {
    "ls",         "bash",       "edit",       "read",         "send",          "time",
    "write",      "vision",     "browser",    "subagent",     "scheduler",     "web_fetch",
    "env_config", "memory_get", "web_search", "search_files", "memory_search", "evolution_undo"};

// Verbs that looks_mutating searches for in the names of unknown tools; a name is judged mutating
// as soon as one of them matches.
constexpr std::string_view kMutatingVerbs[] = {
    "create", "new",    "add",    "insert",  "write",   "update", "edit",    "modify", "patch",
    "set",    "put",    "post",   "delete",  "remove",  "drop",   "destroy", "purge",  "clear",
    "reset",  "rename", "move",   "upload",  "publish", "deploy", "send",    "submit", "execute",
    "exec",   "run",    "invoke", "install", "approve", "merge",  "revoke",  "grant"};

// The action values that change state for each action tool; any other action, or none, counts as
// read-only.
constexpr std::string_view kBrowserActions[] = {"fill", "click", "press", "select", "evaluate"};
constexpr std::string_view kSchedulerActions[] = {"create", "delete", "enable", "disable"};
constexpr std::string_view kEnvConfigActions[] = {"set", "delete"};

// Pairs a tool with its state-changing actions; the span views one of the static arrays above.
struct ActionTool {
  std::string_view tool;
  std::span<const std::string_view> actions;
};
// In read-only mode every listed action is refused; in workspace-write only env_config's actions
// lead to a check, and browser and scheduler calls are allowed.
constexpr ActionTool kActionTools[] = {{"browser", kBrowserActions},
                                       {"scheduler", kSchedulerActions},
                                       {"env_config", kEnvConfigActions}};

// Exact match on a canonical id, so callers trim and lower-case first.
bool is_mode(std::string_view value) {
  return std::find(MODES.begin(), MODES.end(), value) != MODES.end();
}

bool is_known_tool(std::string_view name) {
  return std::find(std::begin(kKnownTools), std::end(kKnownTools), name) != std::end(kKnownTools);
}

bool is_separator(char c) { return c == '_' || c == '-' || c == '.'; }

// A state-changing verb at the start of the name or after "_", "-" or ".", followed by the end,
// one of those separators or a digit (github_create_issue, notion.update-page, run2; not
// createIssue or runner).
bool looks_mutating(std::string_view tool_name) {
  // Lower-cased first, so "Create_Issue" matches. Tracing "notion.update-page": at i=7, after '.',
  // "update" matches and is followed by '-', so the name is mutating. For "runner", "run" is
  // followed by 'n' and every later position follows a letter, so it is not.
  std::string name = ascii_lower(tool_name);
  for (size_t i = 0; i < name.size(); ++i) {
    // Verbs are tried only where a word starts: at position 0 or just after a separator.
    if (i > 0 && !is_separator(name[i - 1])) continue;
    for (std::string_view verb : kMutatingVerbs) {
      if (name.compare(i, verb.size(), verb) != 0) continue;
      size_t end = i + verb.size();
      if (end == name.size() || is_separator(name[end]) || (name[end] >= '0' && name[end] <= '9')) {
        return true;
      }
    }
  }
  return false;
}

// An argument as text, the way the tools read it: absent or null is empty, other values their
// JSON text.
std::string text_argument(const Json& arguments, std::string_view key) {
  auto it = arguments.find(key);
  if (it == arguments.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  // A non-string value such as 5 becomes "5", so a path given as a number is still checked as
  // text; the replace handler keeps invalid UTF-8 from throwing.
  return it->dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Linear search; nullptr for tools that have no action list.
const ActionTool* action_tool(std::string_view name) {
  for (const ActionTool& t : kActionTools) {
    if (t.tool == name) return &t;
  }
  return nullptr;
}

// The state-changing action named by the call, or "" when it names none.
std::string changing_action(const ActionTool& tool, const Json& arguments) {
  // " Set " becomes "set", so the returned action is the lower-case form from the list.
  std::string action = ascii_lower(trim_ascii(text_argument(arguments, "action")));
  for (std::string_view a : tool.actions) {
    if (a == action) return action;
  }
  return "";
}

// The order matters: write and edit are refused whatever their path, action tools only for their
// state-changing actions, and bash goes to the shell analysis. Any other known tool is allowed.
Decision check_read_only(const std::string& name, const Json& arguments,
                         const CheckContext& context) {
  if (name == "write" || name == "edit") {
    std::string path = text_argument(arguments, "path");
    std::string what = "this session cannot modify files, so " + name + " did not run";
    if (!path.empty()) what += " (target: " + path + ")";
    what += ". Nothing was written.";
    return deny(READ_ONLY, what);
  }
  if (name == "evolution_undo") {
    return deny(READ_ONLY, name + " changes state, which this session cannot do.");
  }
  if (const ActionTool* tool = action_tool(name)) {
    std::string action = changing_action(*tool, arguments);
    if (action.empty()) return ALLOW;
    return deny(READ_ONLY, "the " + name + " action '" + action +
                               "' changes state; its read-only actions are still available.");
  }
  if (name == "bash") return check_bash_read_only(arguments, context.cwd);
  // Known tools are excluded first, so only unknown tools (such as external ones) are judged by
  // their names.
  if (!is_known_tool(name) && looks_mutating(name)) {
    return deny(READ_ONLY, "'" + name +
                               "' looks like it changes state (judged from its name) and this "
                               "session is read-only.");
  }
  return ALLOW;
}

// Whether a tool may write the file `path` (as the call names it) in workspace-write mode.
Result<Decision> check_file_write(const std::string& tool, const std::string& path,
                                  const CheckContext& context, const WriteArea& area,
                                  PathResolver& paths) {
  // The path is resolved exactly as the tool will resolve it. A failure (a NUL character, a
  // symbolic-link loop) is returned as an error, not as a refusal.
  Result<std::string> real = resolve_tool_path(path, context.cwd, &paths);
  if (!real) return fail(real.error());
  // Checked before the roots, so a protected file inside a root gets the protected-file refusal.
  // Reasons quote the path as the call wrote it, not its real form.
  if (area.is_protected(*real)) return deny_protected(path);
  if (!area.inside(*real)) {
    return deny(WORKSPACE_WRITE, "'" + path + "' is outside the writable area (" +
                                     area.roots_hint() + "), so " + tool +
                                     " did not run and nothing was written. Reading it is still "
                                     "allowed.");
  }
  return ALLOW;
}

// Only write, edit, bash and state-changing env_config actions are checked here; every other tool
// is allowed in this mode. An env_config change is judged as a write to the credentials file: the
// context's one when set, otherwise credentials_file_path().
Result<Decision> check_workspace_write(const std::string& name, const Json& arguments,
                                       const CheckContext& context) {
  bool file_tool = name == "write" || name == "edit";
  std::string credentials;
  if (name == "env_config") {
    // action_tool cannot return null here because env_config is listed in kActionTools.
    if (changing_action(*action_tool(name), arguments).empty()) return ALLOW;
    if (context.credentials_file) {
      credentials = *context.credentials_file;
    } else {
      credentials = credentials_file_path().string();
    }
  } else if (!file_tool && name != "bash") {
    return ALLOW;
  }
  std::string target;
  if (file_tool) {
    target = text_argument(arguments, "path");
    if (target.empty()) return ALLOW;  // the tool reports the missing argument itself
  }
  // Built after the early returns, so allowed calls touch no file system. Passing the same
  // resolver to the area and to the checks means directories they share are looked up once.
  PathResolver paths;
  WriteArea area =
      WriteArea::build(context.write_roots, context.cwd, context.protected_paths, &paths);
  if (name == "bash") return check_bash_workspace_write(arguments, context.cwd, area, &paths);
  if (name == "env_config") return check_file_write(name, credentials, context, area, paths);
  return check_file_write(name, target, context, area, paths);
}

}  // namespace

// The fallback is validated first. normalize_mode("  Workspace ", "bogus") gives "workspace-write"
// through the alias table; normalize_mode("x", "bogus") gives "full-access".
std::string normalize_mode(std::string_view value, std::string_view fallback) {
  std::string fb(is_mode(fallback) ? fallback : FULL_ACCESS);
  std::string v = ascii_lower(trim_ascii(value));
  if (is_mode(v)) return v;
  for (const auto& [alias, mode] : kAliases) {
    if (alias == v) return std::string(mode);
  }
  return fb;
}

std::string normalize_mode(const Json& value, std::string_view fallback) {
  // A non-string value is normalised as the empty text, which is neither a mode nor an alias, so
  // the fallback applies.
  if (!value.is_string()) return normalize_mode(std::string_view(), fallback);
  return normalize_mode(std::string_view(value.get_ref<const std::string&>()), fallback);
}

std::string stricter_mode(std::string_view a, std::string_view b) {
  std::string na = normalize_mode(a);
  std::string nb = normalize_mode(b);
  // The rank is the index in MODES; both values are already normalised, so it is always 0 to 2.
  auto rank = [](std::string_view m) {
    return std::find(MODES.begin(), MODES.end(), m) - MODES.begin();
  };
  // Ties keep `a`. ("ro", "full") ranks 0 against 2 and gives "read-only"; an unrecognised value
  // normalises to full-access, so the other mode wins.
  return rank(na) <= rank(nb) ? na : nb;
}

std::string global_mode() {
  try {
    std::optional<Json> value = conf().get(CONFIG_KEY);
    if (!value) return std::string(FULL_ACCESS);
    return normalize_mode(*value);
  } catch (const std::exception&) {
    return std::string(FULL_ACCESS);
  }
}

Result<Decision> check_tool_call(std::string_view mode, std::string_view tool_name,
                                 const Json& arguments, const CheckContext& context) {
  std::string normalized = normalize_mode(mode);
  // Returns before the tool name or the arguments are looked at.
  if (normalized == FULL_ACCESS) return ALLOW;
  std::string name(trim_ascii(tool_name));
  Result<Decision> decision = fail(ErrorCode::kInternal, "the check did not run");
  try {
    // A function-local static, created once; it gives `args` a valid object to refer to when
    // `arguments` is not one.
    static const Json kNoArguments = Json::object();
    const Json& args = arguments.is_object() ? arguments : kNoArguments;
    if (normalized == READ_ONLY) {
      decision = check_read_only(name, args, context);
    } else {
      decision = check_workspace_write(name, args, context);
    }
  } catch (const std::exception& e) {
    decision = fail(ErrorCode::kInternal, e.what());
  }
  if (!decision) {
    Error error = decision.error();
    // For example, "Permission check failed for write: " followed by the path error.
    error.message = "Permission check failed for " + name + ": " + error.message;
    return fail(std::move(error));
  }
  return decision;
}

std::vector<std::string> describe_mode(std::string_view mode, std::string_view language,
                                       const std::optional<std::string>& cwd) {
  std::string normalized = normalize_mode(mode);
  // Full-access adds no section to the prompt.
  if (normalized == FULL_ACCESS) return {};
  // Only the exact code "en" gives English; "EN" or "en-US" gives Chinese.
  bool en = language == "en";
  std::vector<std::string> lines;
  lines.emplace_back(en ? "## 🔐 Permissions" : "## 🔐 权限");
  lines.emplace_back("");
  if (normalized == READ_ONLY) {
    if (en) {
      lines.emplace_back(
          "This session is **read-only**: you cannot modify files, and shell commands are "
          "limited to read-only utilities.");
      lines.emplace_back("");
      lines.emplace_back(
          "- Investigating, reading and explaining are unaffected: `read`, `ls`, `search_files`, "
          "`web_search`, `web_fetch` and read-only shell commands all work.");
      lines.emplace_back(
          "- Do not attempt writes. If the task needs them, say so and ask the user to switch "
          "this session's permission mode.");
    } else {
      lines.emplace_back("当前会话为**只读模式**：不能修改任何文件，命令行也仅限只读类命令。");
      lines.emplace_back("");
      lines.emplace_back(
          "- 查看、分析、解释都不受影响：`read`、`ls`、`search_files`、`web_search`、`web_fetch` "
          "以及只读命令均可正常使用。");
      lines.emplace_back(
          "- 不要尝试写入。如果任务确实需要写入，请说明原因并提示用户切换该会话的权限模式。");
    }
  } else {
    // The directory is named in backticks only when given and non-empty; the list of protected
    // files below is fixed text, not drawn from any CheckContext.
    bool named = cwd && !cwd->empty();
    std::string area = named ? "`" + *cwd + "`" : (en ? "the working directory" : "当前工作目录");
    if (en) {
      lines.push_back(
          "This session is **workspace-write**: you may freely create and change "
          "files inside " +
          area + ".");
      lines.emplace_back("");
      lines.emplace_back("- Writes outside it are refused; reading anywhere is fine.");
      lines.emplace_back(
          "- `mcp.json`, `config.json`, `.env` and the session settings files are not writable "
          "in this mode, even inside it.");
      lines.emplace_back(
          "- If the task genuinely needs to write elsewhere, explain why and let the user switch "
          "the permission mode.");
    } else {
      lines.push_back("当前会话为**工作区可写模式**：可以在 " + area + " 内自由创建和修改文件。");
      lines.emplace_back("");
      lines.emplace_back("- 该目录之外的写入会被拒绝；读取不受限制。");
      lines.emplace_back(
          "- `mcp.json`、`config.json`、`.env` "
          "和会话设置文件在该模式下不可修改，即使位于该目录内。");
      lines.emplace_back("- 如果任务确实需要写到其他位置，请说明原因，由用户切换权限模式。");
    }
  }
  lines.emplace_back("");
  return lines;
}

}  // namespace kiv::permission
