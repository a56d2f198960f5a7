/*
 * Lays out an agent's workspace folders and starting files, and turns the workspace's Markdown
 * files into the context texts of the system prompt. ensure_workspace creates folders first and
 * templates second; a folder error stops the call before any template is written.
 * load_context_files stamps each asked-for file, reads it through a process-wide stamp cache, and
 * passes it through a second memo keyed by path and text object, so the blank, placeholder and
 * MEMORY.md checks run once per file version. The onboarding check reuses the stamps that
 * load_context_files has already taken, and decides whether BOOTSTRAP.md is loaded or deleted.
 */
#include "agent/prompt/workspace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "agent/prompt/section_util.h"
#include "agent/prompt/templates.h"
#include "common/file_stamp.h"
#include "common/i18n.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "common/state_dir.h"
#include "common/text_util.h"
#include "common/utf8.h"
#include "config/config.h"

namespace kiv::prompt {
namespace {

namespace fs = std::filesystem;

// Any error while checking, such as a denied permission, counts as absent.
bool exists_no_throw(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

Result<void> create_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  // An already existing folder sets no error, so only a real failure reaches this line.
  if (ec) return fail(errno_error("cannot create " + p.string(), ec.value()));
  return {};
}

// A write may take only part of the text, and a signal may interrupt it, so the loop keeps going
// until every byte is written.
Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("write failed", errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Exclusive creation lets exactly one of several concurrent callers write the file; the others
// find it present. A file that could not be written whole is removed again, so that the next
// call writes it afresh instead of finding a truncated template.
void create_template_if_missing(const fs::path& file, std::string_view content) {
  // This check only saves an open call; the race between callers is settled by O_EXCL below, where
  // EEXIST means another caller won.
  if (exists_no_throw(file)) return;
  // The mode 0666 is reduced by the process umask.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST) return;
    LOG_ERROR("[Workspace] Failed to create template {}: {}", file.string(),
              errno_error("open failed", err).message);
    return;
  }
  auto written = write_all(fd, content);
  // A close error only replaces a successful write result, so a write failure keeps its own
  // message.
  if (::close(fd) != 0 && written) written = fail(errno_error("close failed", errno));
  if (!written) {
    ::unlink(file.c_str());
    LOG_ERROR("[Workspace] Failed to create template {}: {}", file.string(),
              written.error().message);
    return;
  }
  LOG_DEBUG("[Workspace] Created template: {}", file.filename().string());
}

bool is_en_lang() { return i18n::get_language() == i18n::EN; }

// The workspace files are read for every prompt: their texts are kept until their stamps change.
StampedTextCache& workspace_text_cache() {
  // Built on first use and never destroyed, so the cache stays usable while the process is
  // exiting.
  static NoDestructor<StampedTextCache> cache(&read_file);
  return *cache;
}

template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& needles) {
  for (auto needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

// Whether one onboarding file decides: nullopt when it is missing, unreadable or blank.
// `stamp` is the file's, when the caller has just taken it.
std::optional<bool> onboarding_filled(const fs::path& file,
                                      const std::array<std::string_view, 2>& placeholders,
                                      std::optional<FileStamp> stamp = std::nullopt) {
  if (!stamp) stamp = stamp_file(file);
  // A directory or other non-regular file at the path decides nothing, just like a missing one.
  if (!stamp || !stamp->regular) return std::nullopt;
  auto text = detail::read_workspace_utf8(file, *stamp);
  // A read error, non-UTF-8 text or whitespace-only text also gives nullopt.
  if (!text || trim_ascii(**text).empty()) return std::nullopt;
  // For example, an AGENT.md that still holds "*(filled during the first conversation" gives
  // false, and one whose name line was rewritten gives true.
  return !contains_any(**text, placeholders);
}

// What a context file's text gives the prompt (nothing: blank, or an untouched template), kept
// with the text it came from: the text stays the same object while the file is unchanged
// (workspace_text_cache), so the checks and the cut of MEMORY.md run once per version.
std::optional<std::string> context_content_of(const fs::path& file, bool is_memory,
                                              const std::shared_ptr<const std::string>& text);

}  // namespace

Result<WorkspaceFiles> ensure_workspace(const std::string& workspace_dir, bool create_templates) {
  const fs::path ws(workspace_dir);
  // This is taken before any template is written. Otherwise the AGENT.md created below would make
  // every workspace look old, and BOOTSTRAP.md would never be written.
  const bool is_new = !exists_no_throw(ws / DEFAULT_AGENT_FILENAME);

  if (auto r = create_dirs(ws); !r) return fail(r.error());
  if (auto r = create_dirs(ws / "memory"); !r) return fail(r.error());
  if (auto r = skills_dir({.base = ws, .ensure = true}); !r) return fail(r.error());
  if (auto r = websites_dir({.base = ws, .ensure = true}); !r) return fail(r.error());

  const bool knowledge = conf().get_bool("knowledge", true);
  std::optional<fs::path> knowledge_folder;
  if (knowledge) {
    auto dir = knowledge_dir({.base = ws, .ensure = true});
    if (!dir) return fail(dir.error());
    knowledge_folder = *dir;
  }

  // Template failures are only logged inside create_template_if_missing, so the call still
  // succeeds and returns the paths.
  if (create_templates) {
    const bool en = is_en_lang();
    create_template_if_missing(ws / DEFAULT_AGENT_FILENAME,
                               workspace_template(TemplateFile::kAgent, en));
    create_template_if_missing(ws / DEFAULT_USER_FILENAME,
                               workspace_template(TemplateFile::kUser, en));
    create_template_if_missing(ws / DEFAULT_RULE_FILENAME,
                               workspace_template(TemplateFile::kRule, en));
    create_template_if_missing(ws / DEFAULT_MEMORY_FILENAME,
                               workspace_template(TemplateFile::kMemory, en));
    if (knowledge_folder) {
      // Empty content skips the write loop, so the file is created empty.
      create_template_if_missing(*knowledge_folder / "index.md", "");
      create_template_if_missing(*knowledge_folder / "log.md", "");
    }
    if (is_new) {
      create_template_if_missing(ws / DEFAULT_BOOTSTRAP_FILENAME,
                                 workspace_template(TemplateFile::kBootstrap, en));
    }
    LOG_DEBUG("[Workspace] Initialized workspace at: {}", workspace_dir);
  }

  // The paths are returned whether or not the files exist, for example when create_templates is
  // false.
  return WorkspaceFiles{
      .agent_path = (ws / DEFAULT_AGENT_FILENAME).string(),
      .user_path = (ws / DEFAULT_USER_FILENAME).string(),
      .rule_path = (ws / DEFAULT_RULE_FILENAME).string(),
      .memory_path = (ws / DEFAULT_MEMORY_FILENAME).string(),
      .memory_dir = (ws / "memory").string(),
  };
}

Result<std::shared_ptr<const std::string>> detail::read_workspace_utf8(const fs::path& file,
                                                                       const FileStamp& stamp) {
  // The cache hands back the same shared text until the file's stamp changes, and
  // context_content_of relies on that identity.
  auto text = workspace_text_cache().read(file, stamp);
  if (!text) return fail(text.error());
  if (!text->utf8) {
    return fail(ErrorCode::kInvalidArgument, "'utf-8' codec can't decode " + file.string());
  }
  return std::move(text->text);
}

bool is_template_placeholder(std::string_view content) {
  size_t meaningful = 0;
  bool marked = false;
  // For example, "# Name\n\n*(optional)" has one meaningful line, and it holds a marker, so the
  // result is true. Four meaningful lines give false at once, whatever they hold.
  for (std::string_view raw : split_lf_lines(content)) {
    std::string_view line = trim_ascii(raw);
    if (line.empty() || line.front() == '#') continue;
    if (++meaningful > 3) return false;
    if (!marked) marked = contains_any(line, PLACEHOLDER_MARKERS);
  }
  return marked;
}

namespace {

// is_onboarding_done, given the stamps of workspace files the caller has just taken (by name).
bool onboarding_done_given(const std::string& workspace_dir,
                           const std::vector<std::pair<std::string, FileStamp>>& taken) {
  auto known = [&](std::string_view name) -> std::optional<FileStamp> {
    for (const auto& [each, stamp] : taken) {
      if (each == name) return stamp;
    }
    return std::nullopt;
  };
  const fs::path ws(workspace_dir);
  // A filled AGENT.md is enough. An AGENT.md that still has its placeholder, or that decides
  // nothing, leaves the decision to USER.md.
  if (auto agent = onboarding_filled(ws / DEFAULT_AGENT_FILENAME, AGENT_ONBOARDING_PLACEHOLDERS,
                                     known(DEFAULT_AGENT_FILENAME)))
    if (*agent) return true;
  if (auto user = onboarding_filled(ws / DEFAULT_USER_FILENAME, USER_ONBOARDING_PLACEHOLDERS,
                                    known(DEFAULT_USER_FILENAME)))
    if (*user) return true;
  return false;
}

}  // namespace

bool is_onboarding_done(const std::string& workspace_dir) {
  return onboarding_done_given(workspace_dir, {});
}

std::string truncate_memory_content(std::string_view content) {
  const std::vector<std::string_view> lines = split_lf_lines(content);
  size_t first = lines.size() > MEMORY_MAX_LINES ? lines.size() - MEMORY_MAX_LINES : 0;
  // Bytes of lines[first..] joined with "\n".
  size_t bytes = 0;
  // Each kept line after the first adds one byte for its "\n" separator.
  for (size_t i = first; i < lines.size(); ++i) bytes += lines[i].size() + (i > first ? 1 : 0);
  while (first < lines.size() && bytes > MEMORY_MAX_BYTES) {
    // Dropping the oldest kept line also removes the separator after it, unless it is the last
    // line. Example: 10 lines of 3000 bytes come to 30009 bytes; dropping two lines (3001 bytes
    // each) leaves 24007 bytes.
    bytes -= lines[first].size() + (first + 1 < lines.size() ? 1 : 0);
    ++first;
  }
  // Nothing was dropped, so the text is returned byte for byte.
  if (first == 0) return std::string(content);

  std::string out(MEMORY_TRUNCATION_NOTE);
  // Every line was dropped, for example one single line longer than MEMORY_MAX_BYTES, so only the
  // note is left.
  if (first == lines.size()) return out;
  out += "\n\n";
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

std::vector<ContextFile> load_context_files(
    const std::string& workspace_dir,
    const std::optional<std::vector<std::string>>& files_to_load) {
  std::vector<std::string> names;
  if (files_to_load) {
    names = *files_to_load;
  } else {
    names.assign(DEFAULT_CONTEXT_FILES.begin(), DEFAULT_CONTEXT_FILES.end());
  }

  std::vector<ContextFile> loaded;
  const fs::path ws(workspace_dir);
  // The onboarding check reads AGENT.md and USER.md, whose stamps were taken just before.
  std::vector<std::pair<std::string, FileStamp>> taken;
  for (const auto& name : names) {
    const fs::path file = ws / name;
    const std::optional<FileStamp> stamp = stamp_file(file);
    // The stamp is recorded even for a missing file. onboarding_done_given then treats that file
    // as undecided and does not stamp it again.
    if (stamp) taken.emplace_back(name, *stamp);
    if (!stamp || !stamp->exists) continue;

    // AGENT.md and USER.md come before BOOTSTRAP.md in the default order, so their stamps are
    // already in `taken`. In a custom order without them, onboarding_filled stamps them itself.
    if (name == DEFAULT_BOOTSTRAP_FILENAME && onboarding_done_given(workspace_dir, taken)) {
      std::error_code ec;
      fs::remove(file, ec);
      if (ec) {
        LOG_WARNING("[Workspace] Failed to remove {}: {}", name, ec.message());
      } else {
        LOG_INFO("[Workspace] Auto-removed BOOTSTRAP.md (onboarding already complete)");
      }
      continue;
    }

    // A file that is not UTF-8 is logged here and skipped, just like a file that cannot be read.
    auto text = detail::read_workspace_utf8(file, *stamp);
    if (!text) {
      LOG_WARNING("[Workspace] Failed to load {}: {}", name, text.error().message);
      continue;
    }
    std::optional<std::string> content =
        context_content_of(file, name == DEFAULT_MEMORY_FILENAME, *text);
    if (!content) continue;

    loaded.push_back(ContextFile{.path = name, .content = std::move(*content)});
    LOG_DEBUG("[Workspace] Loaded context file: {}", name);
  }
  return loaded;
}

namespace {

std::optional<std::string> context_content_of(const fs::path& file, bool is_memory,
                                              const std::shared_ptr<const std::string>& text) {
  // Results are keyed by the file's native path and the text object. A changed file brings a new
  // text object from the cache, and so a new computation.
  static NoDestructor<detail::ValuesByText<std::optional<std::string>>> memo;
  return memo->get(file.native(), text, [&]() -> std::optional<std::string> {
    const std::string_view trimmed = trim_ascii(*text);
    // The checks and the cap work on the trimmed text, so the leading and trailing blank lines of
    // a file never count toward MEMORY.md's caps.
    if (trimmed.empty() || is_template_placeholder(trimmed)) return std::nullopt;
    return is_memory ? truncate_memory_content(trimmed) : std::string(trimmed);
  });
}

}  // namespace

}  // namespace kiv::prompt
