/*
 * Implements the bash tool. execute() either follows up a background job named by bash_id (read
 * its new output or kill it through the job registry) or runs a new command. A new command passes
 * timeout resolution, a credentials-file refusal and the safety heuristics. Its environment is
 * then layered from the process environment, workspace variables, attribution values and
 * credentials, and it runs either as a registered background job or in the foreground with
 * redacted progress updates. Foreground output is assembled, truncated and redacted, its exit code
 * is interpreted, and the answer is an ordered JSON record. The bash_tool namespace holds the
 * helpers that execute() builds on.
 */
#include "agent/tools/bash/bash_tool.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

#include "agent/protocol/artifacts.h"
#include "agent/tools/bash/background.h"
#include "agent/tools/bash/command_output.h"
#include "agent/tools/bash/exit_codes.h"
#include "agent/tools/bash/output_redaction.h"
#include "agent/tools/bash/shell_run.h"
#include "agent/tools/bash/windows_shell.h"
#include "agent/tools/utils/output_decode.h"
#include "agent/tools/utils/truncate.h"
#include "common/environment.h"
#include "common/log.h"
#include "common/state_dir.h"
#include "common/text_util.h"
#include "common/workspace_env.h"
#include "net/client_headers.h"

namespace kiv {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

#ifdef _WIN32
// A compile-time switch that selects the description wording, command adaptation, the failure hint
// and PYTHONIOENCODING.
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// Nothing is required because command and bash_id are alternatives; execute() checks which one was
// given.
constexpr const char* kParams = R"({
  "type": "object",
  "properties": {
    "command": {
      "type": "string",
      "description": "Bash command to execute. Omit when reading from or killing a background command."
    },
    "timeout": {
      "type": "integer",
      "description": "Seconds to wait, default 120, max 600. The call returns as soon as the command finishes, so a high value never costs waiting time - set it generously for installs and builds instead of risking a timeout."
    },
    "run_in_background": {
      "type": "boolean",
      "description": "Start the command and return immediately with a bash_id instead of waiting. Use this ONLY for a long-lived process that is meant to keep running, such as a server or a watcher. A command that is only slow should use a larger timeout rather than set this parameter, so its output comes back in the same call. No need to add '&' yourself. Background jobs keep running after the task ends unless you kill them."
    },
    "bash_id": {
      "type": "string",
      "description": "Read whatever a background command has printed since you last looked. Pass this instead of command."
    },
    "kill": {
      "type": "boolean",
      "description": "With bash_id, stop that background command."
    }
  },
  "required": []
})";

constexpr const char* kCancelledText = "Command was stopped because the user cancelled the run.";
constexpr const char* kCredentialsDenied =
    "Error: Access denied. API keys and credentials must be accessed through the env_config tool "
    "only.";

// Built once, in the constructor. The {cwd} placeholder stays in the text for description() to
// fill on each read; KIV_DESKTOP set to "1" selects the gentler wording for destructive
// operations.
std::string build_description_template() {
  std::string t = std::string("Execute a ") + (kWindows ? "command" : "bash command") +
                  " in the current working directory. Returns stdout and stderr. Output is "
                  "truncated to last " +
                  std::to_string(DEFAULT_MAX_LINES) + " lines or " +
                  std::to_string(DEFAULT_MAX_BYTES / 1024) +
                  "KB (whichever is hit first). If truncated, full output is saved to a temp "
                  "file.\n";
  if (kWindows) t += shell::windows_description_paragraph() + "\n";
  t += "\nENVIRONMENT: All API keys from env_config are auto-injected. Use $VAR_NAME directly.\n"
       "\nSAFETY:\n- Freely create/modify/delete files within the workspace\n";
  if (process_env().get_or_empty("KIV_DESKTOP") == "1") {
    t += "- For delete or destructive operations on files out of workspace ({cwd}), be cautious "
         "and confirm with the user before executing, unless the user explicitly requested it";
  } else {
    t += "- For destructive commands out of workspace ({cwd}), explain and confirm first";
  }
  return t;
}

// pos moves past the inserted text, so a `to` that contains `from` cannot be matched again. An
// empty `from` is returned unchanged because it would match at every position.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

// A non-object args value, a missing key or a non-string value gives ""; trimming makes a
// whitespace-only value count as absent.
std::string text_arg(const Json& args, const char* name) {
  if (!args.is_object()) return "";
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return "";
  return trimmed(it->get_ref<const std::string&>());
}

// Truth as the model's loosely typed arguments mean it.
bool truthy(const Json& args, const char* name) {
  if (!args.is_object()) return false;
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number_integer()) return it->get<int64_t>() != 0;
  if (it->is_number_float()) return it->get<double>() != 0.0;
  if (it->is_string()) return !it->get<std::string>().empty();
  return !it->empty();
}

// A value as the refusal quotes it.
std::string literal(const Json& v) {
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_string()) return "'" + v.get<std::string>() + "'";
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Bytes at or above 0x80 count as word characters, so a UTF-8 letter next to a match stops it from
// being a whole word.
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

std::vector<std::string> split_blank(std::string_view s) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_ascii_space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !is_ascii_space(s[i])) ++i;
    if (i > start) words.emplace_back(s.substr(start, i - start));
  }
  return words;
}

// Each search restarts one past the previous hit, so overlapping occurrences are checked too. For
// example, "shutdown_now" does not match "shutdown" because '_' is a word character, while "sudo
// shutdown -h" does.
bool has_whole_word(std::string_view text, std::string_view word) {
  for (size_t pos = text.find(word); pos != std::string_view::npos;
       pos = text.find(word, pos + 1)) {
    bool before = pos == 0 || !is_word_char(text[pos - 1]);
    size_t end = pos + word.size();
    bool after = end >= text.size() || !is_word_char(text[end]);
    if (before && after) return true;
  }
  return false;
}

// The replace handler keeps invalid UTF-8 in command output from making dump() throw.
ToolResult json_result(bool ok, const OrderedJson& record) {
  ToolResult r;
  r.status = ok ? "success" : "error";
  r.result = record.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  r.result_is_json = true;
  return r;
}

std::string elapsed_text(double seconds) { return fmt::format("{:.1f}", seconds); }

}  // namespace

namespace bash_tool {

std::string safety_warning(std::string_view command) {
  const std::string lc = ascii_lower(command);

  const auto tokens = split_blank(lc);
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i] != "rm") continue;
    bool recursive = false;
    bool force = false;
    for (size_t k = i + 1; k < tokens.size(); ++k) {
      const std::string& t = tokens[k];
      if (t == "--recursive") {
        recursive = true;
      } else if (t == "--force") {
        force = true;
      } else if (t.rfind("--", 0) == 0) {
        continue;
      } else if (t.rfind("-", 0) == 0) {
        recursive = recursive || t.find('r') != std::string::npos;
        force = force || t.find('f') != std::string::npos;
      } else {
        if ((t == "/" || t == "/*") && recursive && force) {
          return "This command will delete the entire filesystem";
        }
        break;
      }
    }
  }
  // Both substrings may appear anywhere in the command; their order and adjacency are not checked.
  if (lc.find("if=/dev/zero") != std::string::npos && lc.find("dd ") != std::string::npos) {
    return "This command can destroy disk data";
  }
  for (std::string_view word : {"shutdown", "reboot", "halt", "poweroff"}) {
    if (has_whole_word(lc, word)) return "This command will shut down or restart the system";
  }
  return "";
}

// A plain substring test with either path separator, so any mention of the file is caught, quoted
// or not.
bool names_credentials_file(std::string_view command) {
  return command.find(".kiv/.env") != std::string_view::npos ||
         command.find(".kiv\\.env") != std::string_view::npos;
}

std::string redact(std::string_view text, const std::vector<std::string>& values) {
  return shell::redact_output(text, values);
}

// Gives the words after quote removal only for a single plain command. Operators, redirections,
// globs, substitutions, unterminated quotes, backslash-newline and a leading VAR=value answer
// nullopt. For example, python3 'my script.py' -v gives [python3, my script.py, -v], and FOO=1 run
// gives nullopt.
std::optional<std::vector<std::string>> simple_command_words(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  auto finish = [&] {
    if (in_word) words.push_back(std::move(word));
    word.clear();
    in_word = false;
  };
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t') {
      finish();
      ++i;
      continue;
    }
    if (c == '\'') {
      // Single-quoted text is copied literally, up to the next single quote.
      size_t close = s.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(s.substr(i + 1, close - i - 1));
      in_word = true;
      i = close + 1;
      continue;
    }
    if (c == '"') {
      size_t k = i + 1;
      bool closed = false;
      while (k < s.size()) {
        char d = s[k];
        if (d == '"') {
          closed = true;
          break;
        }
        // Expansion inside double quotes would need a shell, so the command is refused.
        if (d == '$' || d == '`') return std::nullopt;
        if (d == '\\' && k + 1 < s.size()) {
          char e = s[k + 1];
          if (e == '"' || e == '\\') {
            word += e;
            k += 2;
            continue;
          }
          if (e == '$' || e == '`' || e == '\n') return std::nullopt;
        }
        word += d;
        ++k;
      }
      if (!closed) return std::nullopt;
      in_word = true;
      i = k + 1;
      continue;
    }
    // An unquoted backslash takes the next character literally; a trailing backslash or a
    // backslash-newline refuses the command.
    if (c == '\\') {
      if (i + 1 >= s.size() || s[i + 1] == '\n') return std::nullopt;
      word += s[i + 1];
      in_word = true;
      i += 2;
      continue;
    }
    if (std::string_view(";&|<>()`$\n\r*?[]{}").find(c) != std::string_view::npos) {
      return std::nullopt;
    }
    // These characters are refused only at the start of a word; in the middle of a word they are
    // kept.
    if (!in_word && (c == '~' || c == '#' || c == '!')) return std::nullopt;
    word += c;
    in_word = true;
    ++i;
  }
  finish();
  if (!words.empty()) {
    const std::string& first = words.front();
    size_t eq = first.find('=');
    if (eq != std::string::npos && eq > 0) {
      // A name cannot start with a digit, so "1=x" stays a program word; every character before
      // '=' must be a letter, digit or underscore.
      bool name = !(first[0] >= '0' && first[0] <= '9');
      for (size_t k = 0; k < eq && name; ++k) {
        char ch = first[k];
        name = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
               ch == '_';
      }
      if (name) return std::nullopt;  // a variable assignment, not a program
    }
  }
  return words;
}

// The layers are applied in order, so later ones win: the process environment minus two deployment
// ids, then the workspace variables, AGENT_WORKSPACE, the attribution values and finally the
// credentials.
std::vector<std::string> child_environment(const std::string& cwd,
                                           const CredentialEntries& credentials,
                                           const Environment::Map& workspace_vars) {
  Environment::Map env = process_env().current();
  env.erase("CLOUD_DEPLOYMENT_ID");
  env.erase("CLOUD_CLIENT_ID");
  for (const auto& [name, value] : workspace_vars) env[name] = value;
  if (!cwd.empty()) env["AGENT_WORKSPACE"] = cwd;
  // The attribution values come from the headers that apply_client_source fills. Any exception
  // only skips this layer, and empty header values are not exported.
  try {
    http::Headers headers;
    apply_client_source(headers);
    static constexpr std::array<std::pair<const char*, const char*>, 5> kAttribution = {{
        {"X-Agent-Run-Id", "KIV_AGENT_RUN_ID"},
        {"X-Client-Source", "KIV_CLIENT_SOURCE"},
        {"X-Client-OS", "KIV_CLIENT_OS"},
        {"X-Client-Version", "KIV_CLIENT_VERSION"},
        {"X-Deployment-Id", "KIV_DEPLOYMENT_ID"},
    }};
    for (const auto& [header, name] : kAttribution) {
      std::string value = http::find_header(headers, header);
      if (!value.empty()) env[name] = value;
    }
  } catch (const std::exception& e) {
    LOG_DEBUG("[Bash] attribution values skipped: {}", e.what());
  }
  for (const auto& entry : credentials) env[entry.key] = entry.value;
  if (kWindows) env["PYTHONIOENCODING"] = "utf-8";
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

}  // namespace bash_tool

// Starts with the system clock and the process-wide job registry, so jobs outlive this instance
// and its clones.
Bash::Bash()
    : description_template_(build_description_template()),
      clock_(&system_clock()),
      jobs_(&shell::job_registry()) {
  set_name("bash");
  set_description(description_template_);
  set_params_json(kParams);
}

// Same precedence as working_folder(), but falls back to "." when the process directory cannot be
// read.
std::string Bash::working_dir() const {
  if (!cwd().empty()) return cwd();
  const Json& settings = config();
  auto it = settings.find("cwd");
  if (it != settings.end() && it->is_string() && !it->get<std::string>().empty()) {
    return it->get<std::string>();
  }
  std::error_code ec;
  auto here = std::filesystem::current_path(ec);
  return ec ? std::string(".") : here.string();
}

// Computed on every read, so a later set_cwd shows up in the next schema.
std::string Bash::description() const {
  return replace_all(description_template_, "{cwd}", working_dir());
}

// An empty dir is ignored and the previous cwd kept. The directory is created first; a creation
// failure is ignored here.
void Bash::set_cwd(std::string dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  BaseTool::set_cwd(std::move(dir));
}

bool Bash::set_default_timeout(double seconds) {
  default_timeout_ = seconds;
  return true;
}

bool Bash::set_safety_mode(bool on) {
  safety_mode_ = on;
  return true;
}

// The workspace is the ambient identity's state root: the turn, its sub-agents and scheduled
// runs all work under the identity of the agent whose workspace it is, and this library sits
// below the runtime that knows the Agent.
Environment::Map Bash::workspace_overlay() const {
  auto root = state_root();
  if (!root) return {};
  return workspace_env(*root);
}

// A pinned path takes precedence over the resolved credentials file. Any failure is logged at
// debug level and answers no entries, so the command still runs, just without credentials.
CredentialEntries Bash::load_credentials() const {
  std::filesystem::path file;
  if (pinned_credentials_) {
    file = *pinned_credentials_;
  } else {
    auto resolved = credentials_file();
    if (!resolved) {
      LOG_DEBUG("[Bash] credentials file not resolved: {}", resolved.error().message);
      return {};
    }
    file = *resolved;
  }
  auto entries = credentials_for_child(file);
  if (!entries) {
    LOG_DEBUG("[Bash] credentials file not read: {}", entries.error().message);
    return {};
  }
  return *entries;
}

ToolResult Bash::execute(const Json& args) {
  const std::string command = text_arg(args, "command");
  const std::string bash_id = text_arg(args, "bash_id");
  const bool run_in_background = truthy(args, "run_in_background");
  const bool kill = truthy(args, "kill");

  // bash_id takes precedence over command. Without a bash_id, kill is ignored.
  if (!bash_id.empty()) {
    return background_followup(bash_id, kill, credential_values_to_redact(load_credentials()));
  }
  if (command.empty()) return ToolResult::fail("Error: command parameter is required");

  // The call's value; else the setting. An explicit null counts as not given.
  Json timeout_value;
  // Precedence: the call's value, then set_default_timeout, then the timeout setting, then
  // DEFAULT_TIMEOUT. A default of 30.0 becomes the integer 30, while 30.5 stays a real and is
  // refused below.
  if (args.is_object() && args.contains("timeout") && !args["timeout"].is_null()) {
    timeout_value = args["timeout"];
  } else if (default_timeout_) {
    double d = *default_timeout_;
    timeout_value =
        d == static_cast<double>(static_cast<int64_t>(d)) ? Json(static_cast<int64_t>(d)) : Json(d);
  } else if (config().contains("timeout") && !config()["timeout"].is_null()) {
    timeout_value = config()["timeout"];
  } else {
    timeout_value = DEFAULT_TIMEOUT;
  }
  // A text such as "60" from the model was already turned into an integer by execute_tool's
  // coercion; a non-integer setting is refused here.
  if (!timeout_value.is_number_integer()) {
    return ToolResult::fail("Error: timeout must be an integer, got: " + literal(timeout_value));
  }
  const int64_t timeout = timeout_value.get<int64_t>();
  if (timeout <= 0) return ToolResult::fail("Error: timeout must be a positive integer");
  // Allowed range is 1 to MAX_TIMEOUT seconds; longer commands are pointed to background mode.
  if (timeout > MAX_TIMEOUT) {
    return ToolResult::fail(
        "Error: timeout above 600s is not allowed. Use run_in_background=true for a command that "
        "runs this long.");
  }

  // Checked before the safety heuristics, and regardless of safety mode.
  if (bash_tool::names_credentials_file(command)) return ToolResult::fail(kCredentialsDenied);
  // Safety is on unless set_safety_mode, or failing that a boolean safety_mode setting, turns it
  // off.
  bool safety = true;
  if (safety_mode_) {
    safety = *safety_mode_;
  } else if (config().contains("safety_mode") && config()["safety_mode"].is_boolean()) {
    safety = config()["safety_mode"].get<bool>();
  }
  if (safety) {
    std::string warning = bash_tool::safety_warning(command);
    if (!warning.empty()) {
      return ToolResult::fail(
          "Safety Warning: " + warning +
          "\n\nIf you believe this command is safe and necessary, please ask the user for "
          "confirmation first, explaining what the command does and why it's needed.");
    }
  }

  const std::string cwd = working_dir();
  {
    std::error_code ec;
    std::filesystem::create_directories(cwd, ec);
  }
  const CredentialEntries credentials = load_credentials();
  const std::vector<std::string> redact_values = credential_values_to_redact(credentials);
  const std::vector<std::string> env =
      bash_tool::child_environment(cwd, credentials, workspace_overlay());

  std::string user_command = command;
  std::string final_command = command;
  std::string temp_script;
  // On Windows, user_command is what snapshots, exit-code interpretation and hints inspect, while
  // final_command is what actually runs.
  if (kWindows) {
    std::set<std::string, std::less<>> keys;
    for (const auto& e : credentials) keys.insert(e.key);
    auto adapted = shell::adapt_command_for_windows(command, keys);
    user_command = adapted.user_command;
    final_command = adapted.final_command;
    temp_script = adapted.temp_script;
  }
  // The foreground path deletes the script after the run. A started background job takes ownership
  // of it, and its registry deletes it at cleanup.
  auto remove_temp_script = [&] {
    if (temp_script.empty()) return;
    std::error_code ec;
    std::filesystem::remove(temp_script, ec);
  };

  if (run_in_background) {
    auto id = jobs_->start(final_command, cwd, env, temp_script);
    if (!id) {
      remove_temp_script();
      return ToolResult::fail("Error executing command: " + id.error().message);
    }
    OrderedJson record;
    record["output"] = fmt::format(
        "Started in background (bash_id: {0}). Read its output with bash(bash_id=\"{0}\"), stop "
        "it with bash(bash_id=\"{0}\", kill=true).",
        *id);
    record["bash_id"] = *id;
    return json_result(true, record);
  }

  // The snapshot taken before the run lets files_changed_by_command report writes afterwards; a
  // failed snapshot only drops that report.
  CommandFileSnapshot snapshot;
  try {
    snapshot = snapshot_command_files(user_command, cwd);
  } catch (const std::exception& e) {
    LOG_DEBUG("[Bash] file snapshot skipped: {}", e.what());
  }

  LOG_DEBUG("[Bash] running as uid {}", static_cast<long>(::getuid()));
  shell::StreamingRunOptions options;
  options.spawn.argv = {shell::system_shell(), "-c", final_command};
  options.spawn.cwd = cwd;
  options.spawn.env = env;
  options.time_limit = std::chrono::seconds(timeout);
  options.clock = clock_;
  options.is_cancelled = [this] { return is_cancelled(); };
  std::string last_progress;
  // Each tail is decoded and redacted, and identical consecutive texts are reported once.
  // last_progress is captured by reference and outlives run_streaming.
  options.on_progress = [&](const std::string& tail) {
    std::string text = bash_tool::redact(decode_output(tail), redact_values);
    if (!text.empty() && text != last_progress) {
      last_progress = text;
      report_progress(text);
    }
  };
  auto run = shell::run_streaming(options);
  remove_temp_script();
  if (!run) {
    if (run.error().code == ErrorCode::kTimeout) {
      return ToolResult::fail(fmt::format("Error: Command timed out after {} seconds", timeout));
    }
    if (run.error().code == ErrorCode::kCancelled) return ToolResult::fail(kCancelledText);
    return ToolResult::fail("Error executing command: " + run.error().message);
  }

  // An exit status of 126 with no output at all triggers one direct retry without the shell,
  // possible only when the command is a single simple command. The retry result replaces the first
  // one only if it exited 0 or printed something.
  if (run->exit_code == 126 && run->out->empty() && run->err->empty()) {
    LOG_WARNING("[Bash] Exit 126 with no output - trying alternative execution method");
    auto words = bash_tool::simple_command_words(final_command);
    if (!words) {
      LOG_WARNING("[Bash] Retry skipped: the command is not one simple command");
    } else if (!words->empty()) {
      shell::StreamingRunOptions direct;
      direct.spawn.argv = *words;
      direct.spawn.cwd = cwd;
      direct.spawn.env = env;
      // The retry gets the same time limit but no cancellation or progress hooks.
      direct.time_limit = options.time_limit;
      direct.clock = clock_;
      auto retry = shell::run_streaming(direct);
      if (!retry) {
        LOG_WARNING("[Bash] Retry failed: {}", retry.error().message);
      } else if (retry->exit_code == 0 || !retry->out->empty() || !retry->err->empty()) {
        run = std::move(retry);
      }
    }
    // If the retry left the silent 126 in place and the command names either of the two scripts,
    // the status becomes 1 and a JSON error record is written as standard output.
    if (run->exit_code == 126 && run->out->empty() && run->err->empty() &&
        (command.find("openai-image-vision") != std::string::npos ||
         command.find("vision.sh") != std::string::npos)) {
      run->exit_code = 1;
      run->out->append(
          "{\"error\": \"图片无法解析\", \"reason\": "
          "\"该图片格式可能不受支持，或图片文件存在问题\", "
          "\"suggestion\": \"请尝试其他图片\"}");
    }
  }

  const int status = run->exit_code;
  LOG_DEBUG("[Bash] exit code {}, stdout {} bytes, stderr {} bytes", status, run->out->size(),
            run->err->size());
  // When the command succeeds with non-blank standard output, standard error is left out of the
  // result.
  const bool stdout_only = status == 0 && !shell::is_blank(*run->out);
  if (stdout_only && !run->err->empty()) {
    // Its size only: what a command prints may be a key or a file it read.
    LOG_INFO("[Bash] stderr (not forwarded): {} bytes", run->err->size());
  }
  // Redacted as a whole, so the result and the full-output log hide the same values.
  auto assembled = shell::assemble_output(*run->out, *run->err, stdout_only, redact_values);
  if (!assembled) return ToolResult::fail("Error executing command: " + assembled.error().message);

  std::string output = assembled->text;
  OrderedJson details = nullptr;
  // details stays null unless the output was truncated. full_output_path is null when no file was
  // saved.
  if (assembled->truncation) {
    details = OrderedJson::object();
    details["truncation"] = assembled->truncation->to_dict();
    details["full_output_path"] = assembled->full_output_path.empty()
                                      ? OrderedJson(nullptr)
                                      : OrderedJson(assembled->full_output_path);
  }

  // Interpretation goes by the command the user gave, so a non-zero status may still count as
  // success and only add a note.
  const auto verdict = exit_codes::interpret(user_command, status);
  // Failed commands answer an error record without files_written.
  if (verdict.is_error) {
    output += fmt::format("\n\nCommand exited with code {}", status);
    if (kWindows) {
      std::string hint = shell::windows_failure_hint(user_command);
      if (!hint.empty()) output += "\n\n" + hint;
    }
    OrderedJson record;
    record["output"] = output;
    record["exit_code"] = status;
    record["details"] = details;
    return json_result(false, record);
  }
  if (!verdict.note.empty()) output += fmt::format("\n\n[Exit code {}: {}]", status, verdict.note);

  std::vector<std::string> written;
  try {
    written = files_changed_by_command(user_command, cwd, snapshot);
  } catch (const std::exception& e) {
    LOG_DEBUG("[Bash] changed-file scan skipped: {}", e.what());
  }
  OrderedJson record;
  // files_written comes first when present, since ordered_json keeps insertion order.
  if (!written.empty()) record["files_written"] = written;
  record["output"] = output;
  record["exit_code"] = status;
  record["details"] = details;
  return json_result(true, record);
}

ToolResult Bash::background_followup(const std::string& bash_id, bool kill,
                                     const std::vector<std::string>& redact_values) {
  if (kill) {
    // kill answers nullopt only for an unknown id, so the negation is true exactly then.
    if (!jobs_->kill(bash_id)) {
      return ToolResult::fail(shell::unknown_job_message(bash_id, jobs_->ids()));
    }
    OrderedJson record;
    record["output"] = "Killed background command " + bash_id + ".";
    return json_result(true, record);
  }
  auto read = jobs_->read(bash_id);
  if (!read) return ToolResult::fail(shell::unknown_job_message(bash_id, jobs_->ids()));
  std::string output = read->output.empty() ? "(no new output)" : read->output;
  // The notice goes before the output, since the dropped bytes came before it.
  if (read->dropped_bytes != 0) {
    output = "[" + format_size(static_cast<int64_t>(read->dropped_bytes)) +
             " of earlier output dropped - buffer keeps only the most recent]\n" + output;
  }
  if (read->running) {
    output += "\n\n[Still running, " + elapsed_text(read->elapsed) + "s elapsed]";
  } else {
    output += fmt::format("\n\n[Finished with exit code {} after {}s]", *read->exit_code,
                          elapsed_text(read->elapsed));
  }
  OrderedJson record;
  // Redaction covers the whole text, including the notices added above.
  record["output"] = bash_tool::redact(output, redact_values);
  record["running"] = read->running;
  record["exit_code"] = read->exit_code ? OrderedJson(*read->exit_code) : OrderedJson(nullptr);
  // A finished job with a non-zero exit code gives an error status; a job that is still running
  // always counts as success.
  return json_result(read->running || read->exit_code == 0, record);
}

}  // namespace kiv
