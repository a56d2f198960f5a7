/*
 * Builds the agent's system prompt as a list of text lines made of independent sections, then
 * joins them with newlines. Each section builder returns an empty list when its input is missing,
 * so that section simply drops out. Each section chooses between English and Chinese text through
 * is_en and pick. Caller-supplied callbacks (skills, website, permission, time, model, teammates)
 * run through call_source, whose result is checked. A failure there is logged and only that
 * section shrinks or disappears, not the whole prompt. build_agent_system_prompt fixes the section
 * order and turns any exception into a kInternal failure.
 */
#include "agent/prompt/builder.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>

#include "agent/prompt/section_util.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/text_util.h"

namespace kiv::prompt {
namespace {

using detail::call_source;
using detail::is_en;
using detail::Lines;
using detail::pick;

// A tool name with its English and Chinese one-line summaries; the views point at string literals
// in kToolOrder, so they stay valid for the whole program.
struct ToolSummary {
  std::string_view name;
  std::string_view en;
  std::string_view zh;
};

// Known tools come first, in this order, with their one-line summaries.
constexpr ToolSummary kToolOrder[] = {
    {"read", "read file content", "读取文件内容"},
    {"write", "create or overwrite a file", "创建或覆盖文件"},
    {"edit", "make precise edits to a file", "精确编辑文件"},
    {"ls", "list directory contents", "列出目录内容"},
    {"search_files", "search inside files by regex, or find files by name",
     "按正则搜索文件内容，或按文件名查找文件"},
    {"bash", "run shell commands", "执行shell命令"},
    {"terminal", "manage background processes", "管理后台进程"},
    {"web_search", "web search", "网络搜索"},
    {"web_fetch", "fetch URL content", "获取URL内容"},
    {"browser",
     "control the browser (screenshot key results or send to the user when help is needed)",
     "控制浏览器（关键结果或需要协助可截图发送给用户）"},
    {"memory_search", "search memory", "搜索记忆"},
    {"memory_get", "read memory content", "读取记忆内容"},
    {"env_config", "manage API keys and skill config", "管理API密钥和技能配置"},
    {"time", "get the current date and time", "获取当前日期和时间"},
    {"scheduler", "manage scheduled tasks and reminders", "管理定时任务和提醒"},
    {"send",
     "send a local file to the user (local files only; put URLs directly in the reply text)",
     "发送本地文件给用户（仅限本地文件，URL直接放在回复文本中）"},
    {"vision", "analyze images (recognition, description, OCR, etc.)",
     "分析图片内容（识别、描述、OCR文字提取等）"},
    {"subagent", "hand a self-contained task to a sub agent and get back only its conclusion",
     "把一件自成一体的任务交给子 Agent，只拿回它的结论"},
};

// Takes the section by value so a builder's temporary result is moved element by element onto the
// end of `out` instead of being copied.
void append(Lines& out, Lines section) {
  out.insert(out.end(), std::make_move_iterator(section.begin()),
             std::make_move_iterator(section.end()));
}

// Joins with "\n" between lines and none after the last, so {"a", "", "b"} gives "a\n\nb" and an
// empty list gives "". The reserve counts one separator per line, one more than is used.
std::string join_lines(const Lines& lines) {
  size_t size = 0;
  for (const auto& l : lines) size += l.size() + 1;
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

// True only when no callback is set and every text field is empty; console_channel is not checked,
// so a RuntimeInfo holding only console_channel still counts as empty and build_runtime_section
// emits nothing.
bool RuntimeInfo::empty() const {
  return !get_current_time && !get_model && model.empty() && workspace.empty() && channel.empty() &&
         !get_teammates && agent_id.empty() && agent_name.empty();
}

std::vector<std::string> build_tooling_section(const std::vector<std::string>& tools,
                                               std::string_view language) {
  // No tools means no tooling section at all, not even the style guidance below.
  if (tools.empty()) return {};
  const bool en = is_en(language);
  // A set, so duplicate tool names collapse to one entry; the views borrow from `tools`, which
  // outlives this function.
  std::set<std::string_view> names(tools.begin(), tools.end());

  Lines lines = {std::string(pick(en, "## 🔧 Tooling", "## 🔧 工具系统")), "",
                 std::string(pick(en,
                                  "Available tools (names are case-sensitive, call exactly as "
                                  "listed):",
                                  "可用工具（名称大小写敏感，严格按列表调用）:"))};
  // erase returns how many names it removed. Each known tool is therefore listed once, in
  // kToolOrder's order, and taken out of `names` so the loop after this one lists only the unknown
  // rest. Example: tools {"bash", "foo", "read"} give "- read: ...", "- bash: ...", then "- foo".
  for (const auto& known : kToolOrder) {
    if (names.erase(known.name) > 0) {
      lines.push_back(fmt::format("- {}: {}", known.name, pick(en, known.en, known.zh)));
    }
  }
  // The rest (MCP tools and the like) in code-point order, which is UTF-8 byte order.
  for (std::string_view name : names) lines.push_back(fmt::format("- {}", name));
  // The blank line separates the tool list from the calling-style rules once the lines are joined.
  lines.emplace_back("");

  if (en) {
    lines.insert(lines.end(),
                 {
                     "Tool-calling style:",
                     "",
                     "- For multi-step tasks, complex decisions or sensitive operations, briefly "
                     "explain what you are doing and why, so the user follows key progress",
                     "- Never just announce intent and stop: if you say you will do something, "
                     "actually call the tool in the same turn. A text-only reply ends the turn, so "
                     "only reply with plain text once the work is genuinely finished",
                     "- Keep going until the task is done, then report the result to the user",
                     "- Always redact secrets, tokens and other sensitive info in replies",
                     "- Put URLs directly in the reply text; the system handles and renders them. "
                     "Don't download and re-send them via the send tool",
                 });
  } else {
    lines.insert(lines.end(),
                 {
                     "工具调用风格：",
                     "",
                     "- 多步骤任务、复杂决策或敏感操作时，简要说明你在做什么以及为什么，"
                     "让用户跟上关键进展",
                     "- 不要只宣告意图就停下：一旦你说要做某事，就必须在同一轮真正发起工具调用。"
                     "纯文本回复会立即结束本轮，因此只有在任务真正完成后才用纯文本收尾",
                     "- 持续推进直到任务完成，再向用户汇报结果",
                     "- 回复中始终隐去密钥、令牌等敏感信息",
                     "- URL 直接放在回复文本中，系统会处理和渲染；不要下载后再用 send 工具发送",
                 });
  }
  // An exact, case-sensitive match on "subagent", unlike the case-insensitive lookup of the read
  // tool in build_skills_section.
  if (std::find(tools.begin(), tools.end(), "subagent") != tools.end()) {
    lines.emplace_back(pick(en,
                            "- Hand a self-contained task that needs deep research or broad "
                            "information gathering to `subagent`: one task, or several at once "
                            "via tasks running in parallel; it brings back the conclusion",
                            "- 需要深度调研或大范围信息采集的独立任务，交给 `subagent`："
                            "可以单个任务，也可以用 tasks 同时执行多个任务，`subagent` "
                            "负责把结论带回来"));
  }
  // The trailing blank line lets the next section start after an empty line in the joined prompt.
  lines.emplace_back("");
  return lines;
}

std::vector<std::string> build_skills_section(const SkillsPromptSource* skill_manager,
                                              const std::vector<std::string>& tools,
                                              std::string_view language) {
  // Without a skill manager the whole skills section, instructions included, is left out.
  if (skill_manager == nullptr) return {};
  const bool en = is_en(language);
  // The instructions name the read tool as the caller spells it, matched case-insensitively: tools
  // {"Read"} make the text say `Read`. Without a match the text falls back to "read".
  std::string read_tool = "read";
  for (const auto& t : tools) {
    if (ascii_lower(t) == "read") {
      read_tool = t;
      break;
    }
  }

  Lines lines;
  if (en) {
    lines = {
        "## 🧩 Skills (mandatory)",
        "",
        "Before replying: scan the <description> of every skill in <available_skills> below.",
        "",
        fmt::format("- If a skill's description matches the need: read the SKILL.md at its "
                    "<location> with `{}` and follow it strictly. When a skill matches, prefer it "
                    "to working without one",
                    read_tool),
        "- If several skills match: read only the one that fits best",
        "- If none clearly applies: don't read any SKILL.md",
        "",
        fmt::format("**Important**: skills are not tools and cannot be called directly. The only "
                    "way to use a skill is to read its SKILL.md with `{}`, then act on the file's "
                    "content. Never read multiple skills at once — only read one after selecting "
                    "it.",
                    read_tool),
        "",
        "Available skills:",
    };
  } else {
    lines = {
        "## 🧩 技能系统（mandatory）",
        "",
        "在回复之前：扫描下方 <available_skills> 中每个技能的 <description>。",
        "",
        fmt::format("- 如果某个技能的描述与需求匹配：用 `{}` 读取其 <location> 处的 SKILL.md "
                    "并严格遵循。有匹配的技能时优先使用技能",
                    read_tool),
        "- 如果有多个技能匹配：只读取最合适的那一个",
        "- 如果没有明显适用的技能：不要读取任何 SKILL.md",
        "",
        fmt::format("**重要**: 技能不是工具，不能直接调用。使用技能的唯一方式是用 `{}` 读取 "
                    "SKILL.md 文件，然后按文件内容操作。永远不要一次性读取多个技能，"
                    "只在选择后再读取。",
                    read_tool),
        "",
        "以下是可用技能：",
    };
  }

  // The instructions are built before the manager is asked, so on failure or empty output the
  // section keeps its heading and rules but lists no skills.
  auto text = call_source([&] { return skill_manager->build_skills_prompt(); });
  if (!text) {
    LOG_WARNING("Failed to build skills prompt: {}", text.error().message);
    return lines;
  }
  // The prompt text is trimmed of ASCII whitespace and added as a single element that may contain
  // newlines; join_lines leaves those in place.
  std::string_view trimmed = trim_ascii(*text);
  if (trimmed.empty()) {
    LOG_WARNING("[PromptBuilder] No skills prompt generated - skills_prompt is empty");
    return lines;
  }
  lines.emplace_back(trimmed);
  lines.emplace_back("");
  return lines;
}

std::vector<std::string> build_cloud_website_section(const WebsiteLinesFn& website_prompt,
                                                     const std::string& workspace_dir) {
  // An unset callback leaves the section out; a failing callback is logged only at debug level and
  // also leaves it out entirely.
  if (!website_prompt) return {};
  auto lines = call_source([&] { return website_prompt(workspace_dir); });
  if (!lines) {
    LOG_DEBUG("[PromptBuilder] Cloud website prompt skipped: {}", lines.error().message);
    return {};
  }
  return std::move(*lines);
}

std::vector<std::string> build_permission_section(const PermissionLinesFn& describe_mode,
                                                  const std::string& permission_mode,
                                                  std::string_view language,
                                                  const std::string& cwd) {
  // Needs both a permission mode and a describer; if either is missing there is no section.
  if (permission_mode.empty() || !describe_mode) return {};
  auto lines = call_source([&] { return describe_mode(permission_mode, language, cwd); });
  if (!lines) {
    LOG_DEBUG("Permission prompt section skipped: {}", lines.error().message);
    return {};
  }
  return std::move(*lines);
}

// The heading and the lead sentence appear only when at least one context file was loaded.
std::vector<std::string> build_context_files_section(const std::vector<ContextFile>& context_files,
                                                     std::string_view language) {
  if (context_files.empty()) return {};
  const bool en = is_en(language);
  Lines lines = {
      std::string(pick(en, "# 📋 Project context", "# 📋 项目上下文")),
      "",
      std::string(pick(en, "The following project context files have been loaded:",
                       "以下项目上下文文件已被加载：")),
      "",
  };
  // The persona lines are added when any path contains "agent.md" anywhere, compared in lower
  // case, so "docs/MyAgent.md.bak" also matches.
  const bool has_agent_file =
      std::any_of(context_files.begin(), context_files.end(), [](const ContextFile& f) {
        return ascii_lower(f.path).find("agent.md") != std::string::npos;
      });
  if (has_agent_file) {
    lines.emplace_back(pick(en,
                            "**`AGENT.md` is your soul file** 🪞: strictly follow the persona, "
                            "tone and settings it defines. Be your real self, avoid stiff, "
                            "template-like replies.",
                            "**`AGENT.md` 是你的灵魂文件** "
                            "🪞：严格遵循其中定义的人设、语气和设定。"
                            "做真实的自己，避免生硬、模板化的回复。"));
    lines.emplace_back(pick(en,
                            "When the user reveals new expectations about your personality, "
                            "style, responsibilities or limits, `edit` AGENT.md to keep it "
                            "current.",
                            "当用户透露出对你的性格、风格、职责或边界的新期望时，用 `edit` 更新 "
                            "AGENT.md。"));
    lines.emplace_back("");
  }
  // Each file gets a "## <path>" heading and a blank line, then its whole content as one element,
  // then another blank line.
  for (const auto& file : context_files) {
    lines.push_back("## " + file.path);
    lines.emplace_back("");
    lines.push_back(file.content);
    lines.emplace_back("");
  }
  return lines;
}

std::vector<std::string> build_runtime_section(const RuntimeInfo& runtime_info,
                                               std::string_view language) {
  // A RuntimeInfo holding only agent fields, with no time callback and no model, workspace or
  // channel to show, still passes this check and yields just the heading.
  if (runtime_info.empty()) return {};
  const bool en = is_en(language);
  Lines lines = {std::string(pick(en, "## ⚙️ Runtime info", "## ⚙️ 运行时信息")), ""};

  // A failing time callback is logged and only the date line is lost; the model, workspace and
  // channel entries below are still built.
  if (runtime_info.get_current_time) {
    auto now = call_source([&] { return runtime_info.get_current_time(); });
    if (now) {
      lines.push_back(fmt::format("{}: {} {} ({})", pick(en, "Current date", "当前日期"), now->date,
                                  now->weekday, now->timezone));
      lines.emplace_back("");
    } else {
      LOG_WARNING("[PromptBuilder] Failed to get dynamic time: {}", now.error().message);
    }
  }

  std::vector<std::string> entries;
  // get_model overrides the static model only when the call succeeds; a failure keeps
  // runtime_info.model without logging.
  std::string model = runtime_info.model;
  if (runtime_info.get_model) {
    auto got = call_source([&] { return runtime_info.get_model(); });
    if (got) model = std::move(*got);
  }
  if (!model.empty()) entries.push_back(fmt::format("{}={}", pick(en, "model", "模型"), model));
  if (!runtime_info.workspace.empty()) {
    entries.push_back(
        fmt::format("{}={}", pick(en, "workspace", "工作空间"), runtime_info.workspace));
  }
  // The channel is shown only when it differs from console_channel.
  if (!runtime_info.channel.empty() && runtime_info.channel != runtime_info.console_channel) {
    entries.push_back(fmt::format("{}={}", pick(en, "channel", "渠道"), runtime_info.channel));
  }
  // Entries share one line, joined by " | ", e.g. "Runtime: model=m | workspace=/w".
  if (!entries.empty()) {
    std::string line(pick(en, "Runtime: ", "运行时: "));
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) line += " | ";
      line += entries[i];
    }
    lines.push_back(std::move(line));
    lines.emplace_back("");
  }
  return lines;
}

std::vector<std::string> build_team_section(const RuntimeInfo& runtime_info,
                                            std::string_view language) {
  // Without a teammates callback there is no team section, whatever the agent's own id and name
  // are.
  if (!runtime_info.get_teammates) return {};
  auto roster = call_source([&] { return runtime_info.get_teammates(); });
  if (!roster) {
    LOG_WARNING("[PromptBuilder] Failed to resolve teammates: {}", roster.error().message);
    return {};
  }
  const bool en = is_en(language);
  std::vector<std::string> entries;
  for (const auto& mate : *roster) {
    // Teammates without an id are skipped; a missing name falls back to the id, so {id "b", name
    // ""} gives "b(@b)".
    if (mate.id.empty()) continue;
    std::string entry = fmt::format("{}(@{})", mate.name.empty() ? mate.id : mate.name, mate.id);
    if (!mate.description.empty()) entry += std::string(pick(en, " — ", "：")) + mate.description;
    entries.push_back(std::move(entry));
  }
  // If no teammate has an id, the section is left out, as on failure.
  if (entries.empty()) return {};

  const std::string& id = runtime_info.agent_id;
  const std::string& name = runtime_info.agent_name;
  // With no agent_id this is just agent_name, which may itself be empty; otherwise "name(@id)",
  // with the id standing in for an empty name.
  const std::string whoami =
      id.empty() ? name : fmt::format("{}(@{})", name.empty() ? id : name, id);

  Lines lines = {std::string(pick(en, "## 👥 Team conversation", "## 👥 团队会话")), ""};
  lines.push_back(en ? fmt::format("You are {}. Also in this conversation:", whoami)
                     : fmt::format("你是 {}。同在这个会话里的还有：", whoami));
  lines.emplace_back("");
  for (const auto& entry : entries) lines.push_back("- " + entry);
  lines.emplace_back("");
  if (en) {
    lines.insert(lines.end(),
                 {
                     "Everyone here reads the same history. A teammate's earlier reply is shown as "
                     "`Name(@id)：` before their words; an unmarked one is your own. Do not take a "
                     "teammate's work, or their promises, for yours.",
                     "",
                     "This turn is yours to answer. Answer as yourself, and do NOT prefix your "
                     "reply with your own name or id — that label is only how others' past turns "
                     "are shown to you.",
                     "",
                     "Work that belongs to a teammate goes through `agent_delegate`, with the "
                     "teammate's id (without \"@\") as `agent_id`; tell the user to whom you "
                     "handed what. Name teammates to the user by name, never by \"@id\". Never "
                     "answer in a teammate's place, and never report a teammate's words or "
                     "actions without a hand-off.",
                     "",
                 });
  } else {
    lines.insert(lines.end(),
                 {
                     "这里的每个人读到的都是同一段历史。队友之前的回复会以 `名字(@id)：` "
                     "显示在其发言之前；没有标记的是你自己的回复。不要把队友的工作或承诺当成"
                     "你自己的。",
                     "",
                     "这一轮由你来回答。以你自己的身份回答，不要在回复前加上你自己的名字或 id——"
                     "那个标记只是用来向你展示其他人过去的发言。",
                     "",
                     "属于队友的工作，用 `agent_delegate` 交给对方：`agent_id` 填队友的 id"
                     "（不带“@”），并告诉用户你把什么交给了谁。向用户提到队友时用名字，"
                     "不要用“@id”。绝不代替队友回答，也不要在没有交接的情况下转述队友的话"
                     "或行动。",
                     "",
                 });
  }
  return lines;
}

// The only section with no empty case: it is always part of the prompt.
std::vector<std::string> build_response_language_section(std::string_view language) {
  const bool en = is_en(language);
  return {
      std::string(pick(en, "## 🌐 Response language", "## 🌐 回复语言")),
      "",
      std::string(pick(en,
                       "By default, reply in the same language as the user's input, unless the "
                       "user explicitly asks for another language.",
                       "默认使用与用户输入相同的语言回复，除非用户明确要求使用其他语言。")),
      "",
  };
}

// Converts the wall clock to the local calendar date with localtime_r; "YYYY-MM-DD" needs 11 bytes
// including the terminator, so the 16-byte buffer is enough.
std::string local_date(const Clock& clock) {
  const std::time_t t = std::chrono::system_clock::to_time_t(clock.wall_now());
  std::tm local{};
  localtime_r(&t, &local);
  char buf[16];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d", &local);
  return buf;
}

Result<std::string> build_agent_system_prompt(const std::string& workspace_dir,
                                              std::string_view language,
                                              const PromptInputs& inputs) {
  // Anything a section builder or callback throws out of this block becomes a kInternal failure
  // instead of escaping.
  try {
    // A non-empty inputs.today replaces the clock's local date; the value is passed only to the
    // memory section.
    const std::string today = inputs.today.empty() ? local_date(system_clock()) : inputs.today;
    const std::string& project = inputs.project_dir;
    Lines lines;
    // The order of these appends is the order of the sections in the prompt.
    append(lines, build_tooling_section(inputs.tools, language));
    append(lines, build_skills_section(inputs.skill_manager, inputs.tools, language));
    append(lines, build_memory_section(inputs.has_memory_manager, inputs.tools, language,
                                       workspace_dir, project, today));
    append(lines, build_knowledge_section(workspace_dir, language, project));
    append(lines, build_workspace_section(workspace_dir, language, !inputs.context_files.empty(),
                                          project));
    append(lines, build_cloud_website_section(inputs.website_prompt, workspace_dir));
    // The permission text is given the project directory, or the workspace when there is no
    // project.
    append(lines, build_permission_section(inputs.describe_mode, inputs.permission_mode, language,
                                           project.empty() ? workspace_dir : project));
    append(lines, build_context_files_section(inputs.context_files, language));
    append(lines, build_runtime_section(inputs.runtime_info, language));
    append(lines, build_team_section(inputs.runtime_info, language));
    append(lines, build_response_language_section(language));
    // Sections end with their own blank line, so the joined prompt has one empty line between
    // sections and usually a trailing one.
    return join_lines(lines);
  } catch (const std::exception& e) {
    return fail(ErrorCode::kInternal, std::string("system prompt build failed: ") + e.what());
  }
}

}  // namespace kiv::prompt
