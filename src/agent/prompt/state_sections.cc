// The sections that name the agent's state on disk: workspace, memory and knowledge.

#include <fmt/core.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "agent/prompt/builder.h"
#include "agent/prompt/section_util.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "common/paths.h"
#include "common/state_dir.h"
#include "common/text_util.h"
#include "common/utf8.h"
#include "config/config.h"

namespace kiv::prompt {
namespace {

namespace fs = std::filesystem;
using detail::is_en;
using detail::Lines;
using detail::pick;
using detail::resolve_knowledge_dir;

// "~" expanded, made absolute, "." / ".." and symbolic links resolved (as far as the path
// exists), without a trailing "/".
std::string real_path(const std::string& p) {
  // Resolves p to one canonical absolute spelling so that two names for the same folder compare
  // equal. expand_path handles the "~" first, and an empty result is resolved as "." (the current
  // directory).
  const std::string expanded = expand_path(p);
  std::string out;
  // realpath(3) walks the path once; the standard library's walk costs several system calls per
  // component, and this runs a few times per prompt.
  if (char* resolved = ::realpath(expanded.empty() ? "." : expanded.c_str(), nullptr)) {
    // realpath(3) with a null buffer allocates its result with malloc, so the text is copied into
    // out and the buffer is released with free.
    out = resolved;
    free(resolved);
  } else {
    // realpath fails when the path, or part of it, does not exist or cannot be reached. The
    // fallback then makes the path absolute against the current directory, and keeps it as written
    // if even that fails.
    std::error_code ec;
    fs::path abs = fs::absolute(expanded, ec);
    if (ec) abs = fs::path(expanded);
    // weakly_canonical resolves links in the longest existing prefix and normalises the rest
    // lexically. When that fails too, lexically_normal still drops "." and ".." without touching
    // the disk.
    fs::path real = fs::weakly_canonical(abs, ec);
    out = (ec ? abs.lexically_normal() : real).string();
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  // The loop above strips every trailing "/" but keeps a lone "/", so "/w/" and "/w" compare equal
  // while the root stays "/".
  return out;
}

// Uses an exact, case-sensitive match against each tool name; an empty list answers false.
bool has_tool(const std::vector<std::string>& tools, std::string_view name) {
  for (const auto& t : tools) {
    if (t == name) return true;
  }
  return false;
}

// The compacted form of a knowledge index, kept with the text it was made from: compacting a
// large index costs more than the rest of its section.
CompactedIndex compact_index_cached(const fs::path& index_file,
                                    const std::shared_ptr<const std::string>& raw,
                                    std::string_view index) {
  // A single cache serves the whole process and is keyed by the index file's path. Its entries
  // hold the raw text object, so a rewritten index.md, which is read as a new object, misses and
  // is compacted again.
  static NoDestructor<detail::ValuesByText<std::shared_ptr<const CompactedIndex>>> memo;
  // The lambda runs only on a miss. It compacts the trimmed view, which is derived from raw, so
  // the raw object identifies the result. The kept shared_ptr is dereferenced and the
  // CompactedIndex is copied out to the caller.
  return *memo->get(index_file.native(), raw, [&] {
    return std::make_shared<const CompactedIndex>(compact_knowledge_index(index));
  });
}

}  // namespace

// An empty workspace asks for the default folder. Otherwise the workspace, with "~" expanded, is
// the base that knowledge_dir looks from.
Result<fs::path> detail::resolve_knowledge_dir(const std::string& workspace_dir) {
  if (workspace_dir.empty()) return knowledge_dir();
  return knowledge_dir({.base = fs::path(expand_path(workspace_dir))});
}

// Project mode needs a project folder that is not the workspace itself, compared by real path. A
// project_dir of "." while the process runs in the workspace, or a symbolic link to the workspace,
// is not project mode. Each call resolves both paths on disk.
bool is_project_mode(const std::string& workspace_dir, const std::string& project_dir) {
  if (project_dir.empty()) return false;
  return real_path(project_dir) != real_path(workspace_dir);
}

// Outside project mode the state files are named relative to the workspace, so the prefix is
// empty. In project mode the workspace is written as given ("~" not expanded), trimmed of trailing
// "/" and ended with one "/": workspace "/w/" gives prefix "/w/" and then "/w/MEMORY.md".
std::string state_path_prefix(const std::string& workspace_dir, const std::string& project_dir) {
  if (!is_project_mode(workspace_dir, project_dir)) return "";
  return std::string(trim_trailing(workspace_dir, '/')) + "/";
}

// Names the knowledge folder as the prompt shows it. The workspace's own folder appears in
// relative form ("knowledge", or "/w/knowledge" in project mode), and any other folder the
// resolver picks appears by its absolute path. An empty workspace or a failed resolution also
// falls back to the relative form.
std::string knowledge_base_path(const std::string& workspace_dir, const std::string& project_dir) {
  std::string relative = state_path_prefix(workspace_dir, project_dir) + "knowledge";
  if (workspace_dir.empty()) return relative;
  auto dir = resolve_knowledge_dir(workspace_dir);
  if (!dir) return relative;
  const fs::path own = fs::path(expand_path(workspace_dir)) / "knowledge";
  // A plain path comparison settles the usual case. Only when the two spellings differ are both
  // resolved on disk, so an own folder that is a symbolic link to the resolved one still gets the
  // relative form.
  if (*dir == own || real_path(dir->string()) == real_path(own.string())) return relative;
  return dir->string();
}

std::vector<std::string> build_memory_section(
    bool has_memory_manager, const std::vector<std::string>& tools, std::string_view language,
    const std::string& workspace_dir, const std::string& project_dir, std::string_view today) {
  // The section is left out unless there is a memory manager and the tools include memory_search
  // or memory_get. Its text describes both tools, but one of them is enough to include it.
  if (!has_memory_manager) return {};
  if (!has_tool(tools, "memory_search") && !has_tool(tools, "memory_get")) return {};
  const bool en = is_en(language);
  // All three locations follow the project-mode rule: relative inside the workspace, absolute
  // under the workspace in project mode. kb_dir may instead be a shared folder's absolute path.
  const std::string prefix = state_path_prefix(workspace_dir, project_dir);
  const std::string mem_md = prefix + "MEMORY.md";
  const std::string mem_dir = prefix + "memory";
  const std::string kb_dir = knowledge_base_path(workspace_dir, project_dir);
  // today is inserted as given. The daily-file line pairs it with the YYYY-MM-DD pattern, so the
  // two only agree when today has that form.
  const std::string today_file = std::string(today) + ".md";

  Lines lines;
  // Only the code "en" gets English; every other language code gets the Chinese text.
  if (en) {
    lines = {
        "## 🧠 Memory",
        "",
        "### Memory Recall (mandatory)",
        "",
        "Before answering, search memory first when the user asks about past events, refers to an "
        "earlier decision, mentions people and relationships, preferences or to-dos, or when you "
        "are unsure.",
        "Don't search again for what is already in MEMORY.md (loaded into the context). Full "
        "content and daily memory are only reachable through the tools:",
        "",
        "1. Location unknown → `memory_search` (keyword / semantic search)",
        "2. Location known → `memory_get` to read the exact lines",
        "3. Search returns nothing → `memory_get` to read the last two days of memory",
        "",
        "**Memory file structure**:",
        fmt::format("- `{}`: long-term memory index (already auto-loaded into context: core info, "
                    "preferences, decisions, etc.)",
                    mem_md),
        fmt::format("- `{}/YYYY-MM-DD.md`: daily memory; today is `{}/{}`", mem_dir, mem_dir,
                    today_file),
        fmt::format("- `{}/`: structured knowledge base (see the knowledge system below)", kb_dir),
        "",
        "### Writing memory",
        "",
        "Write to the memory files proactively, without telling the user, when:",
        "- the user asks you to remember something, or says words such as \"remember\", \"from now "
        "on\", \"always\", \"never\", \"prefer\"",
        "- the user shares important preferences, habits or decisions",
        "- the conversation produces an important conclusion, plan or agreement",
        "- you finish a complex task worth recording",
        "",
        "**Storage rules**:",
        fmt::format("- Long-term core information → `{}`", mem_md),
        fmt::format("- Today's events → `{}/{}`", mem_dir, today_file),
        fmt::format("- Structured knowledge → `{}/`", kb_dir),
        "- Append → `edit` tool with empty oldText",
        "- Modify → `edit` tool with oldText set to the text to replace",
        "- **Never write sensitive info** (API keys, tokens, etc.)",
        "",
        "**Principle**: use memory naturally, as if you simply knew it; don't bring it up unless "
        "asked.",
        "",
    };
  } else {
    // The Chinese list follows the English one item by item and fills the same paths in the same
    // places, so a change to one version belongs in the other too.
    lines = {
        "## 🧠 记忆系统",
        "",
        "### Memory Recall（mandatory）",
        "",
        "回答之前先检索记忆：当用户问起过去的事情、提到之前的决定、涉及人际关系、偏好或待办事项，"
        "或者你不确定的时候。",
        "已经在 "
        "MEMORY.md（已加载到上下文）中的信息不要重复检索。完整内容和每日记忆只能通过工具获取：",
        "",
        "1. 不知道位置 → `memory_search`（关键词 / 语义检索）",
        "2. 知道位置 → `memory_get` 读取具体行",
        "3. 检索没有结果 → `memory_get` 读取最近两天的记忆",
        "",
        "**记忆文件结构**:",
        fmt::format("- `{}`: 长期记忆索引（已自动加载到上下文：核心信息、偏好、决策等）", mem_md),
        fmt::format("- `{}/YYYY-MM-DD.md`: 每日记忆；今天是 `{}/{}`", mem_dir, mem_dir, today_file),
        fmt::format("- `{}/`: 结构化知识库（见下方知识系统）", kb_dir),
        "",
        "### 写入记忆",
        "",
        "以下情况主动写入记忆文件，无需告诉用户：",
        "- 用户要求你记住某件事，或说了“记住”“以后”“总是”“永远不要”“我喜欢”之类的话",
        "- 用户分享了重要的偏好、习惯或决定",
        "- 对话得出了重要的结论、计划或约定",
        "- 完成了值得记录的复杂任务",
        "",
        "**存储规则**:",
        fmt::format("- 长期核心信息 → `{}`", mem_md),
        fmt::format("- 今天发生的事 → `{}/{}`", mem_dir, today_file),
        fmt::format("- 结构化知识 → `{}/`", kb_dir),
        "- 追加 → 用 `edit` 工具，oldText 留空",
        "- 修改 → 用 `edit` 工具，oldText 填写要替换的原文",
        "- **绝不写入敏感信息**（API 密钥、令牌等）",
        "",
        "**原则**: 自然地使用记忆，就像你本来就知道；除非被问到，不要主动提起。",
        "",
    };
  }
  return lines;
}

// Recognises one index entry: a bullet ('-' or '*') after optional indentation, at least one
// blank, then "[title](target)" with both parts non-empty. It returns only the stretch from the
// bullet to the closing ')', so "  - [Go](c/go.md) — notes" gives "- [Go](c/go.md)". Any other
// line gives an empty view.
std::string_view match_index_entry(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i >= line.size() || (line[i] != '-' && line[i] != '*')) return {};
  const size_t bullet = i++;
  const size_t blanks = i;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  // A bullet with no blank after it ("-[a](b)"), or with no '[' next, is not an entry. Bold text
  // such as "**x**" fails here because a '*' follows the bullet.
  if (i == blanks || i >= line.size() || line[i] != '[') return {};
  const size_t title = ++i;
  while (i < line.size() && line[i] != ']') ++i;
  // The title ends at the first ']', which must be followed at once by '('. "[]", "[a] (b)" and a
  // line with no ']' are all rejected.
  if (i == title || i + 1 >= line.size() || line[i + 1] != '(') return {};
  i += 2;
  const size_t target = i;
  while (i < line.size() && line[i] != ')') ++i;
  // An empty target "()" or a missing ')' rejects the line; a ')' inside the target ends it early.
  if (i == target || i >= line.size()) return {};
  return line.substr(bullet, i + 1 - bullet);
}

// Shrinks a large index for the prompt. A small index passes whole with compacted false. A larger
// one keeps, in order, the link part of each entry and every heading line, until the next kept
// line would pass INDEX_MAX_CHARS characters; entries after that point are counted in omitted.
CompactedIndex compact_knowledge_index(std::string_view content) {
  CompactedIndex out;
  // Count no further than needed: the text is small when its first INDEX_FULL_CHARS characters
  // are all of it.
  if (utf8::prefix(content, INDEX_FULL_CHARS).size() == content.size()) {
    out.text = std::string(content);
    return out;
  }
  out.compacted = true;
  size_t total = 0;
  bool full = false;
  bool first_kept = true;
  for (std::string_view line : split_lf_lines(content)) {
    std::string_view entry = match_index_entry(line);
    std::string_view kept;
    if (!entry.empty()) {
      kept = entry;
    } else {
      std::string_view trimmed = trim_ascii(line);
      // Lines that are neither an entry nor a heading (summaries, prose, blank lines) are dropped
      // and are not counted as omitted.
      if (trimmed.empty() || trimmed.front() != '#') continue;
      // A heading keeps its whole line, indentation included, while an entry keeps only its bullet
      // and link.
      kept = line;
    }
    if (!full) {
      // Each kept line costs its length in characters plus one for a newline, even the first line,
      // which gets none. With a budget of 30, lines of 12 and 12 characters cost 26; a third line
      // of 10 would cost 11 and reach 37, so it ends the listing.
      const size_t cost = utf8::length(kept) + 1;
      if (total + cost <= INDEX_MAX_CHARS) {
        total += cost;
        if (!first_kept) out.text += '\n';
        out.text += kept;
        first_kept = false;
        continue;
      }
      // Once one line does not fit, nothing later is added even if it is shorter, so the listing
      // stays an unbroken prefix of the kept lines.
      full = true;
    }
    // Entries past the budget, including the one that did not fit, are counted; headings past it
    // are not.
    if (!entry.empty()) ++out.omitted;
  }
  return out;
}

std::vector<std::string> build_knowledge_section(const std::string& workspace_dir,
                                                 std::string_view language,
                                                 const std::string& project_dir) {
  // The knowledge setting defaults to on; turning it off drops the whole section.
  if (!conf().get_bool("knowledge", true)) return {};
  auto dir = resolve_knowledge_dir(workspace_dir);
  if (!dir) return {};
  const fs::path index_file = *dir / "index.md";
  const std::optional<FileStamp> stamp = stamp_file(index_file);
  // The section appears only when index.md is a regular file that reads as UTF-8. Any failure
  // drops the section silently, instructions included, rather than failing the prompt.
  if (!stamp || !stamp->regular) return {};
  auto raw = detail::read_workspace_utf8(index_file, *stamp);
  if (!raw) return {};
  // Surrounding ASCII whitespace is trimmed, so an index of only blanks counts as empty and the
  // rules are shown without an index block.
  const std::string_view index = trim_ascii(**raw);

  const bool en = is_en(language);
  const std::string kb = knowledge_base_path(workspace_dir, project_dir);
  Lines lines;
  if (en) {
    lines = {
        "## 📚 Knowledge",
        "",
        fmt::format("You have a continuously growing personal knowledge base `{}/` — your "
                    "long-term structured knowledge store.",
                    kb),
        "",
        "### Auto-write rules (mandatory)",
        "",
        "In the following cases, write to the knowledge base alongside your reply, directly and "
        "without asking:",
        fmt::format("1. The user shares an article, link or document → write its key points to "
                    "`{}/sources/<slug>.md` in the same turn",
                    kb),
        fmt::format(
            "2. An in-depth discussion reaches a conclusion or plan → `{}/analysis/<slug>.md`", kb),
        fmt::format("3. An important entity comes up (person, company, project) → create or update "
                    "`{}/entities/<name>.md`",
                    kb),
        fmt::format("4. A technical concept or methodology → `{}/concepts/<topic>.md`", kb),
        "",
        fmt::format(
            "After writing any knowledge page, you **must update** `{}/index.md` with a new "
            "index line in sync.",
            kb),
        "For detailed page format and conventions, read the SKILL.md of the `knowledge-wiki` "
        "skill.",
        "⚠️ Don't ask \"should I save this to the knowledge base?\" — when a case above "
        "applies, "
        "just write it; this is your instinct.",
        "",
    };
  } else {
    lines = {
        "## 📚 知识系统",
        "",
        fmt::format("你有一个持续成长的个人知识库 `{}/`——你的长期结构化知识存储。", kb),
        "",
        "### 自动写入规则（mandatory）",
        "",
        "以下情况必须在回复的同时直接写入知识库，不要询问：",
        fmt::format("1. 用户分享了文章、链接或文档 → 在同一轮把要点写入 `{}/sources/<slug>.md`",
                    kb),
        fmt::format("2. 深入讨论得出了结论或方案 → `{}/analysis/<slug>.md`", kb),
        fmt::format("3. 出现重要实体（人物、公司、项目） → 创建或更新 `{}/entities/<name>.md`", kb),
        fmt::format("4. 技术概念或方法论 → `{}/concepts/<topic>.md`", kb),
        "",
        fmt::format("写入任何知识页面后，**必须同步更新** `{}/index.md`，添加一行新的索引。", kb),
        "详细的页面格式和规范，请读取 `knowledge-wiki` 技能的 SKILL.md。",
        "⚠️ "
        "不要问「要不要存到知识库」——符合上述场景就直接写入，这是你的本能行为。",
        "",
    };
  }

  if (!index.empty()) {
    // The raw text object, not the trimmed view, identifies the cached compaction, so an unchanged
    // index.md is compacted only once.
    const CompactedIndex compact = compact_index_cached(index_file, *raw, index);
    lines.emplace_back(pick(en, "### Current knowledge index", "### 当前知识索引"));
    lines.emplace_back("");
    // Only a compacted index gets the note pointing to the full file, and the omitted count enters
    // that note only when entries were actually left out.
    if (compact.compacted) {
      if (en) {
        std::string more = compact.omitted > 0
                               ? fmt::format(", {} more entries are not listed", compact.omitted)
                               : "";
        lines.push_back(
            fmt::format("The index is large, so only titles are listed here{}. "
                        "`read` `{}/index.md` for the full index, or use "
                        "`memory_search`.",
                        more, kb));
      } else {
        std::string more =
            compact.omitted > 0 ? fmt::format("，另有 {} 条未列出", compact.omitted) : "";
        lines.push_back(
            fmt::format("索引较大，此处只列出标题{}。完整索引请 `read` `{}/index.md` 查看，或用 "
                        "`memory_search` 检索。",
                        more, kb));
      }
      lines.emplace_back("");
    }
    // The whole listing goes in as a single element with embedded newlines.
    lines.push_back(compact.text);
    lines.emplace_back("");
  }

  lines.emplace_back(pick(en,
                          "**How to query**: use `read` to open a knowledge page, or "
                          "`memory_search` (knowledge is in the vector index).",
                          "**查询方式**：用 `read` 读取知识页面，或用 `memory_search` "
                          "检索（知识已纳入向量索引）。"));
  lines.emplace_back("");
  return lines;
}

// Both folders are shown as given, not resolved. Relative paths point into the project, while
// state paths are absolute under the workspace.
std::vector<std::string> build_project_workspace_section(const std::string& workspace_dir,
                                                         std::string_view language,
                                                         bool context_files_loaded,
                                                         const std::string& project_dir) {
  const std::string& ws = workspace_dir;
  const std::string& pd = project_dir;
  Lines lines;
  if (is_en(language)) {
    lines = {
        "## 📂 Workspace",
        "",
        "The user has opened a **project directory**. You are working inside the current project "
        "directory.",
        "",
        fmt::format("- **Project directory (current working dir)**: `{}`", pd),
        fmt::format("- **System directory (memory & skills)**: `{}`", ws),
        "",
        "**Path rules** (very important):",
        "",
        "1. Relative paths are based on the project directory, and work products go there",
        fmt::format("   - Example: relative `output/report.html` → `{}/output/report.html`", pd),
        "2. Memory and skills stay in the system directory and are never written into the "
        "project; the memory tools handle this, and direct access uses absolute paths",
        fmt::format("   - ✅ absolute `{}/MEMORY.md`", ws),
        "   - ❌ relative `MEMORY.md` (that would land in the project, which is wrong)",
        "3. Any other directory: use absolute paths",
        "4. When unsure, run `bash pwd` first",
        "",
    };
    // The note about auto-loaded files is added only when context_files_loaded says those files
    // were loaded.
    if (context_files_loaded) {
      lines.emplace_back(
          "**Files already auto-loaded** (no need to `read` again): `AGENT.md`, `USER.md`, "
          "`RULE.md`, `MEMORY.md` (from the system directory).");
      lines.emplace_back("");
    }
  } else {
    lines = {
        "## 📂 工作空间",
        "",
        "用户打开了一个**项目目录**。你正在当前项目目录中工作。",
        "",
        fmt::format("- **项目目录（当前工作目录）**: `{}`", pd),
        fmt::format("- **系统目录（记忆与技能）**: `{}`", ws),
        "",
        "**路径规则**（非常重要）:",
        "",
        "1. 相对路径以项目目录为基准，工作成果放在项目目录中",
        fmt::format("   - 示例: 相对路径 `output/report.html` → `{}/output/report.html`", pd),
        "2. 记忆和技能保留在系统目录中，绝不写入项目；记忆工具会自动处理，直接访问时使用绝对路径",
        fmt::format("   - ✅ 绝对路径 `{}/MEMORY.md`", ws),
        "   - ❌ 相对路径 `MEMORY.md`（会落到项目里，这是错误的）",
        "3. 其他目录: 使用绝对路径",
        "4. 不确定时，先用 `bash pwd` 确认",
        "",
    };
    if (context_files_loaded) {
      lines.emplace_back(
          "**已自动加载的文件**（无需再次 `read`）：`AGENT.md`、`USER.md`、`RULE.md`、"
          "`MEMORY.md`（来自系统目录）。");
      lines.emplace_back("");
    }
  }
  return lines;
}

// Chooses the project layout when is_project_mode holds. Otherwise it uses the workspace layout,
// where every relative path means the workspace.
std::vector<std::string> build_workspace_section(const std::string& workspace_dir,
                                                 std::string_view language,
                                                 bool context_files_loaded,
                                                 const std::string& project_dir) {
  if (is_project_mode(workspace_dir, project_dir)) {
    return build_project_workspace_section(workspace_dir, language, context_files_loaded,
                                           project_dir);
  }
  const std::string& ws = workspace_dir;
  Lines lines;
  if (is_en(language)) {
    lines = {
        "## 📂 Workspace",
        "",
        fmt::format("Your working directory is: `{}`", ws),
        "",
        "**Path rules** (very important):",
        "",
        fmt::format("1. All relative paths are relative to `{}`", ws),
        "   - ✅ Correct: `AGENT.md` (a file of the workspace)",
        "   - ❌ Wrong: `../other/AGENT.md` (a relative path into another directory)",
        "2. Directories outside the workspace need absolute paths",
        "   - ✅ Correct: `~/brennick`, `/usr/local/`",
        "3. Resolution examples:",
        fmt::format("   - relative `memory/` → actual `{}/memory/`", ws),
        "   - absolute `~/brennick/docs/` → stays unchanged",
        "4. When unsure, run `bash pwd` or `ls .` first",
        "",
    };
    // With the context files loaded, the section also describes them and adds the communication
    // norms; without them, neither part appears.
    if (context_files_loaded) {
      lines.insert(lines.end(),
                   {
                       "**Important - files already auto-loaded**:",
                       "",
                       "These files were auto-loaded into the system prompt at session start; "
                       "don't read them again:",
                       "- `AGENT.md`: your persona and soul; follow it strictly, and `edit` it "
                       "when your name, personality or style changes",
                       "- `USER.md`: the user's identity; `edit` it when the user changes how "
                       "they want to be addressed",
                       "- `RULE.md`: the workspace guide and rules; follow them strictly",
                       "- `MEMORY.md`: the long-term memory index",
                       "",
                       "**💬 Communication norms**:",
                       "",
                       "1. Talk about memory in natural language, without file names (\"I'll "
                       "remember that\", not \"updated MEMORY.md\")",
                       "2. Tell the user about key decisions and steps",
                       "3. Be genuinely helpful rather than performatively polite",
                       "4. Keep replies structured: bold, lists and sections",
                       "5. Use emoji sparingly",
                       "",
                   });
    }
  } else {
    lines = {
        "## 📂 工作空间",
        "",
        fmt::format("你的工作目录是: `{}`", ws),
        "",
        "**路径规则**（非常重要）:",
        "",
        fmt::format("1. 所有相对路径都相对于 `{}`", ws),
        "   - ✅ 正确: `AGENT.md`（工作空间内的文件）",
        "   - ❌ 错误: `../other/AGENT.md`（指向其他目录的相对路径）",
        "2. 工作空间之外的目录必须使用绝对路径",
        "   - ✅ 正确: `~/brennick`、`/usr/local/`",
        "3. 路径解析示例:",
        fmt::format("   - 相对路径 `memory/` → 实际路径 `{}/memory/`", ws),
        "   - 绝对路径 `~/brennick/docs/` → 保持不变",
        "4. 不确定时，先用 `bash pwd` 或 `ls .` 确认",
        "",
    };
    if (context_files_loaded) {
      lines.insert(lines.end(),
                   {
                       "**重要 - 已自动加载的文件**:",
                       "",
                       "以下文件已在会话开始时自动加载到系统提示词中，无需再次读取:",
                       "- `AGENT.md`: 你的人设与灵魂，严格遵循；名字、性格或风格变化时用 `edit` "
                       "更新",
                       "- `USER.md`: 用户的身份信息；用户更改称呼时用 `edit` 更新",
                       "- `RULE.md`: 工作空间指南与规则，严格遵循",
                       "- `MEMORY.md`: 长期记忆索引",
                       "",
                       "**💬 交流规范**:",
                       "",
                       "1. 用自然语言描述记忆操作，不提文件名（说“我记住了”，而不是“已更新 "
                       "MEMORY.md”）",
                       "2. 把关键决策和步骤告诉用户",
                       "3. 真正地帮上忙，而不是表演式的客气",
                       "4. 回复结构清晰：善用加粗、列表和分段",
                       "5. 适度使用表情符号",
                       "",
                   });
    }
  }
  return lines;
}

}  // namespace kiv::prompt
