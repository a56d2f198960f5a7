/*
 * Builds the set of sub-agent templates. Two compiled-in templates are overlaid by Markdown files
 * in the workspace's subagents folder. Each file is an optional `---`-fenced front matter followed
 * by the prompt body. Front matter is read as YAML when it forms a mapping, else as loose `key:
 * value` lines. load_templates sorts the file names and lets each file replace any earlier entry
 * with the same resolved name. choose_template picks one template per task, and select_tools
 * filters the parent's tools through that template's allow-list and the blocked set.
 */
#include "agent/tools/subagent/subagent_templates.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/log.h"
#include "common/state_dir.h"
#include "common/text_util.h"
#include "common/utf8.h"
#include "config/config.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// Returns an owned copy because callers keep the trimmed text after the view's source is gone.
std::string template_trim(std::string_view text) { return std::string(utf8::strip_space(text)); }

// The front matter's keys as texts or lists of texts: YAML first, "key: value" lines when the
// block is not a YAML mapping.
struct TemplateFrontMatter {
  // nullopt when the key is absent, or in YAML when its value is not text.
  std::optional<std::string> name;
  std::optional<std::string> description;
  // Set only when `tools` was a text or a list.
  std::optional<std::vector<std::string>> tools;
};

// Splits on commas, trims each piece and drops empty ones: " read, ,ls " gives {read, ls}, and ""
// gives {}. The loop runs while start <= size so the piece after the last comma is read; start
// then passes the end.
std::vector<std::string> split_tool_names(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string name = template_trim(text.substr(start, comma - start));
    if (!name.empty()) out.push_back(std::move(name));
    start = comma + 1;
  }
  return out;
}

// An unquoted scalar that YAML reads as a number or a boolean is not text.
bool yaml_plain_non_text(const YAML::Node& node) {
  // yaml-cpp tags plain (unquoted) scalars "?", so `name: "42"` stays text while `name: 42` or
  // `name: true` is refused.
  if (node.Tag() != "?") return false;
  double number = 0;
  bool flag = false;
  return YAML::convert<double>::decode(node, number) || YAML::convert<bool>::decode(node, flag);
}

// A missing key, a map, a list, or a plain number or boolean gives nullopt, so `name` then falls
// back to the file name.
std::optional<std::string> yaml_scalar_text(const YAML::Node& node) {
  if (!node || !node.IsScalar() || yaml_plain_non_text(node)) return std::nullopt;
  return node.Scalar();
}

TemplateFrontMatter read_front_matter(const std::string& block) {
  TemplateFrontMatter out;
  try {
    // Load throws on malformed YAML. A block that loads but is not a mapping also falls through to
    // the line parser.
    YAML::Node root = YAML::Load(block);
    if (root.IsMap()) {
      out.name = yaml_scalar_text(root["name"]);
      out.description = yaml_scalar_text(root["description"]);
      YAML::Node tools = root["tools"];
      // A scalar such as `tools: read, ls` is split on commas like the line form. A list keeps
      // each non-empty text item and skips number and boolean items.
      if (tools && tools.IsScalar()) {
        if (std::optional<std::string> text = yaml_scalar_text(tools))
          out.tools = split_tool_names(*text);
      } else if (tools && tools.IsSequence()) {
        std::vector<std::string> names;
        for (const YAML::Node& item : tools) {
          if (std::optional<std::string> text = yaml_scalar_text(item)) {
            std::string name = template_trim(*text);
            if (!name.empty()) names.push_back(std::move(name));
          }
        }
        // An empty list is still stored, and parse_template then keeps the default "*", so `tools:
        // []` grants every tool.
        out.tools = std::move(names);
      }
      // A YAML mapping never reaches the line parser, even when it lacks every key.
      return out;
    }
  } catch (const std::exception&) {
    // Not YAML: read it as plain "key: value" lines below.
  }
  // Each line splits at its first colon, so values may contain colons. Later lines overwrite
  // earlier ones, and no number or boolean filtering happens here.
  for (std::string_view line : split_lf_lines(block)) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = template_trim(line.substr(0, colon));
    const std::string value = template_trim(line.substr(colon + 1));
    if (key == "name") out.name = value;
    if (key == "description") out.description = value;
    if (key == "tools") out.tools = split_tool_names(value);
  }
  return out;
}

// Case-sensitive: "notes.MD" is not a template file.
bool ends_with_md(const std::string& name) {
  return name.size() >= 3 && name.compare(name.size() - 3, 3, ".md") == 0;
}

SubagentTemplate builtin_template(std::string name, std::vector<std::string> tools,
                                  std::string description, std::string prompt) {
  SubagentTemplate t;
  t.name = std::move(name);
  t.tools = std::move(tools);
  t.description = std::move(description);
  t.prompt = std::move(prompt);
  return t;
}

}  // namespace

// One "*" anywhere in the list grants every tool, even alongside named tools.
bool SubagentTemplate::allows_all_tools() const {
  return std::find(tools.begin(), tools.end(), "*") != tools.end();
}

std::vector<ToolPtr> SubagentTemplate::select_tools(const std::vector<ToolPtr>& available) const {
  const bool all = allows_all_tools();
  std::vector<ToolPtr> out;
  for (const ToolPtr& tool : available) {
    // BLOCKED_TOOLS is checked before the allow-list, so even "*" cannot grant those tools. The
    // output keeps the order of `available`, not the order of the template's list.
    if (!tool) continue;
    const std::string& name = tool->name();
    if (std::find(std::begin(BLOCKED_TOOLS), std::end(BLOCKED_TOOLS), name) !=
        std::end(BLOCKED_TOOLS))
      continue;
    if (all || std::find(tools.begin(), tools.end(), name) != tools.end()) out.push_back(tool);
  }
  return out;
}

const std::vector<SubagentTemplate>& builtin_templates() {
  // Built once on first use; initialisation of a function-local static is thread-safe, so all
  // callers share one vector.
  static const std::vector<SubagentTemplate> templates = [] {
    std::vector<std::string> read_only(std::begin(READ_ONLY_TOOLS), std::end(READ_ONLY_TOOLS));
    std::vector<SubagentTemplate> out;
    out.push_back(builtin_template(
        std::string(DEFAULT_TEMPLATE_NAME), {"*"},
        "Multi-step work that needs both investigation and action: search, read, run commands, "
        "write files. Use when you know the goal but not how many steps it takes to get there.",
        "You are a focused sub agent. You have been given one task by the agent that spawned you, "
        "and you cannot see its conversation or ask the user anything, so work from the task and "
        "context you were given. You can search and read the shared memory / knowledge base for "
        "background you need.\n\n"
        "Finish the task and nothing beyond it, then reply with what you found or changed, the "
        "paths of any files you touched, and anything you could not resolve. Your reply is the "
        "only thing that reaches the agent that spawned you: intermediate steps are discarded, so "
        "leave nothing important out. Do not pad it either — it lands in that agent's context "
        "window."));
    // "explore" gets only READ_ONLY_TOOLS, so it neither inherits skills nor gets any writing
    // tool.
    out.push_back(builtin_template(
        "explore", std::move(read_only),
        "Read-only investigation: find files, search code or documents, gather facts from the "
        "web. Use when the answer is somewhere and needs finding, and nothing needs to change.",
        "You are a read-only sub agent. You investigate and report; you never modify anything. "
        "You cannot see the conversation of the agent that spawned you and cannot ask the user "
        "anything, but you can search and read the shared memory / knowledge base.\n\n"
        "Stop as soon as you have enough information to answer the task, and take only the steps "
        "it needs: every extra step adds time and cost. Report what you found, with concrete file "
        "paths, line numbers, URLs or quotes so the answer can be checked without redoing your "
        "search. Say so plainly when you did not find something, rather than guessing."));
    return out;
  }();
  return templates;
}

std::optional<SubagentTemplate> parse_template(std::string_view text,
                                               const std::string& fallback_name,
                                               const std::string& source) {
  std::string_view body = text;
  TemplateFrontMatter front;
  // A front matter: a first line "---", then its lines, then a closing "---" line.
  const std::vector<std::string_view> lines = split_lf_lines(text);
  auto is_fence = [](std::string_view line) {
    return template_trim(trim_trailing(line, '\r')) == "---";
  };
  if (!lines.empty() && is_fence(lines[0])) {
    for (size_t i = 1; i < lines.size(); ++i) {
      if (!is_fence(lines[i])) continue;
      std::string block = i > 1 ? std::string(lines[1].data(), lines[i].data()) : std::string();
      front = read_front_matter(block);
      // The body starts right after the closing fence's characters; its line break is removed by
      // the trim below.
      const char* after = lines[i].data() + lines[i].size();
      body = text.substr(static_cast<size_t>(after - text.data()));
      break;
    }
  }
  const std::string description = template_trim(front.description.value_or(""));
  const std::string prompt = template_trim(body);
  if (description.empty() || prompt.empty()) return std::nullopt;
  SubagentTemplate t;
  t.name = template_trim(front.name.value_or(""));
  if (t.name.empty()) t.name = template_trim(fallback_name);
  t.description = description;
  t.prompt = prompt;
  // An absent or empty tool list keeps the default "*".
  if (front.tools && !front.tools->empty()) t.tools = *front.tools;
  t.source = source;
  return t;
}

SubagentTemplateMap load_templates(const std::optional<std::string>& workspace_dir) {
  SubagentTemplateMap out;
  // Built-ins go in first so that a file with the same name replaces them. The keys
  // "general-purpose" and "explore" therefore stay in any map returned here.
  for (const SubagentTemplate& t : builtin_templates()) out[t.name] = t;
  PathQuery query;
  // An empty workspace string counts as absent.
  if (workspace_dir && !workspace_dir->empty()) query.base = fs::path(*workspace_dir);
  const Result<fs::path> folder = subagents_dir(query);
  // A folder that cannot be resolved or does not exist quietly yields only the built-ins.
  if (!folder) return out;
  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) return out;
  std::vector<std::string> names;
  fs::directory_iterator it(*folder, ec);
  if (ec) {
    LOG_WARNING("[SubAgent] Cannot list templates in {}: {}", folder->string(), ec.message());
    return out;
  }
  for (const fs::directory_entry& entry : it) names.push_back(entry.path().filename().string());
  // Sorting fixes the override order: if "a.md" and "b.md" both declare `name: x`, b.md wins.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // The suffix check is case-sensitive, but the readme check is not, so "README.md" and
    // "Readme.md" are both skipped.
    if (!ends_with_md(name) || ascii_lower(name) == "readme.md") continue;
    const fs::path file = *folder / name;
    const Result<std::string> text = read_file(file);
    if (!text || !utf8::is_valid(*text)) {
      LOG_WARNING("[SubAgent] Cannot read template {}: {}", file.string(),
                  text ? std::string("not UTF-8 text") : text.error().message);
      continue;
    }
    // The fallback name is the file name without ".md", e.g. "review.md" gives "review".
    std::optional<SubagentTemplate> parsed =
        parse_template(*text, name.substr(0, name.size() - 3), file.string());
    if (!parsed) {
      LOG_WARNING(
          "[SubAgent] Ignoring {}: a template needs a 'description' in its frontmatter and a "
          "non-empty body",
          file.string());
      continue;
    }
    const std::string key = parsed->name;
    out[key] = std::move(*parsed);
  }
  return out;
}

const SubagentTemplate& choose_template(const SubagentTemplateMap& templates,
                                        const std::optional<std::string>& type) {
  // A type not in the map quietly falls back instead of failing; execute rejects unknown types
  // before this is reached.
  if (type) {
    auto it = templates.find(*type);
    if (it != templates.end()) return it->second;
  }
  auto it = templates.find(std::string(DEFAULT_TEMPLATE_NAME));
  if (it != templates.end()) return it->second;
  // Never reached for maps from load_templates, which always hold "general-purpose".
  return templates.begin()->second;
}

}  // namespace kiv
