#include "agent/tools/file/send_tool.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/tools/file/credential_guard.h"
#include "agent/tools/file/file_access.h"
#include "common/file_util.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/state_dir.h"
#include "common/text_util.h"
#include "common/utf8.h"
#include "config/sendable_files.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using file_tools::FileKind;

constexpr const char* kSendParams = R"({
  "type": "object",
  "properties": {
    "path": {
      "type": "string",
      "description": "Local file to send: an absolute path, or a path relative to the workspace. Not a URL."
    },
    "message": {
      "type": "string",
      "description": "Optional message to accompany the file."
    }
  },
  "required": ["path"]
})";

constexpr const char* kSendDescription =
    "Send a local file (image, video, audio, document) to the user. Only for local file paths: "
    "do not pass URLs. To share a URL, write it directly into your text reply; the system "
    "handles it.";

std::mutex& publisher_mutex() {
  static std::mutex mutex;
  return mutex;
}
SendPublisher& publisher_slot() {
  static SendPublisher publisher;
  return publisher;
}
SendPublisher current_publisher() {
  std::lock_guard lock(publisher_mutex());
  return publisher_slot();
}

// (stem, extension) of a file name; the extension is the final dot-suffix, none when the only dot
// leads the name.
std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
  size_t lead = name.find_first_not_of('.');
  size_t dot = name.rfind('.');
  if (lead == std::string_view::npos || dot == std::string_view::npos || dot < lead)
    return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string last_component(std::string_view path) {
  return std::string(path.substr(path.find_last_of('/') + 1));
}

std::string default_message(const std::string& message, const std::string& file_name) {
  return message.empty() ? "正在发送 " + file_name : message;
}

// A URL is delivered as a link or inline image by the channel; nothing is fetched here.
OrderedJson url_record(const std::string& url, const std::string& message) {
  std::string_view rest = url;
  rest.remove_prefix(rest.find("://") + 3);
  size_t cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  size_t slash = rest.find('/');
  std::string_view url_path = slash == std::string_view::npos ? "" : rest.substr(slash);
  std::string file_name = last_component(url_path);
  if (file_name.empty()) file_name = "file";
  send_tool::FileClass cls =
      send_tool::classify_extension(ascii_lower(split_extension(file_name).second));
  if (cls.file_type == "file") cls = {"image", "image/jpeg"};
  OrderedJson out;
  out["type"] = "file_to_send";
  out["file_type"] = cls.file_type;
  out["path"] = url;
  out["url"] = url;
  out["file_name"] = file_name;
  out["mime_type"] = cls.mime_type;
  out["message"] = default_message(message, file_name);
  return out;
}

std::string local_stamp(const Clock& clock) {
  std::time_t t = std::chrono::system_clock::to_time_t(clock.wall_now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%d%H%M%S", &tm);
  return buffer;
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Copies the open file `in` (status `st`) to `target`, created exclusively so that a concurrent
// send never shares the name; a taken name fails with sys_errno EEXIST.
Result<void> copy_file_to(int in, const struct stat& st, const std::string& target) {
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) return fail(errno_error("cannot create " + target, errno));
  FdCloser closer{out};
  auto failed = [&target](Error error) {
    ::unlink(target.c_str());
    return fail(std::move(error));
  };
  if (::lseek(in, 0, SEEK_SET) < 0) return failed(errno_error("cannot rewind", errno));
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno_error("cannot read", errno));
    if (n == 0) break;
    if (int err = write_all(out, std::string_view(buffer, static_cast<size_t>(n))))
      return failed(errno_error("cannot write " + target, err));
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::fchmod(out, st.st_mode & 07777) != 0 || ::futimens(out, times) != 0)
    return failed(errno_error("cannot copy the attributes of " + target, errno));
  return {};
}

// Copies `real` (a regular file) into `dir` under the first free stamped name, contents, times
// and mode bits; answers the copy's path.
Result<std::string> copy_into(const std::string& real, const fs::path& dir,
                              const std::string& stamp) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ErrorCode::kIo, "cannot create " + dir.string() + ": " + ec.message());
  int in = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return fail(errno_error("cannot open " + real, errno));
  FdCloser closer{in};
  struct stat st {};
  if (::fstat(in, &st) != 0) return fail(errno_error("cannot inspect " + real, errno));
  if (!S_ISREG(st.st_mode))
    return fail(ErrorCode::kInvalidArgument, real + " is not a regular file");
  const std::string name = last_component(real);
  for (int n = 0; n < 10000; ++n) {
    const std::string target = (dir / send_tool::stamped_copy_name(name, stamp, n)).string();
    auto copied = copy_file_to(in, st, target);
    if (copied) return target;
    if (copied.error().sys_errno != EEXIST) return fail(copied.error());
  }
  return fail(ErrorCode::kIo, "no free name for the copy");
}

}  // namespace

namespace send_tool {

FileClass classify_extension(std::string_view ext) {
  struct Entry {
    std::string_view ext;
    std::string_view file_type;
    std::string_view mime;
  };
  static constexpr Entry kEntries[] = {
      {".jpg", "image", "image/jpeg"},
      {".jpeg", "image", "image/jpeg"},
      {".png", "image", "image/png"},
      {".gif", "image", "image/gif"},
      {".webp", "image", "image/webp"},
      {".bmp", "image", "image/bmp"},
      {".svg", "image", "image/svg+xml"},
      {".ico", "image", "image/x-icon"},
      {".mp4", "video", "video/mp4"},
      {".avi", "video", "video/x-msvideo"},
      {".mov", "video", "video/quicktime"},
      {".mkv", "video", "video/x-matroska"},
      {".webm", "video", "video/webm"},
      {".flv", "video", "video/x-flv"},
      {".m4v", "video", "video/mp4"},
      {".wmv", "video", "video/mp4"},
      {".mp3", "audio", "audio/mpeg"},
      {".wav", "audio", "audio/wav"},
      {".ogg", "audio", "audio/ogg"},
      {".m4a", "audio", "audio/mp4"},
      {".flac", "audio", "audio/flac"},
      {".aac", "audio", "audio/aac"},
      {".wma", "audio", "audio/mpeg"},
      {".pdf", "document", "application/pdf"},
      {".doc", "document", "application/msword"},
      {".docx", "document",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xls", "document", "application/vnd.ms-excel"},
      {".xlsx", "document", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".ppt", "document", "application/vnd.ms-powerpoint"},
      {".pptx", "document",
       "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".txt", "document", "text/plain"},
      {".md", "document", "text/markdown"},
  };
  for (const Entry& e : kEntries)
    if (e.ext == ext) return {std::string(e.file_type), std::string(e.mime)};
  return {"file", "application/octet-stream"};
}

std::string format_send_size(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB"};
  double value = static_cast<double>(bytes);
  for (const char* unit : kUnits) {
    if (value < 1024.0) return fmt::format("{:.1f}{}", value, unit);
    value /= 1024.0;
  }
  return fmt::format("{:.1f}TB", value);
}

std::string stamped_copy_name(std::string_view name, std::string_view stamp, int n) {
  auto [stem, ext] = split_extension(name);
  if (n == 0) return fmt::format("{}_{}{}", stem, stamp, ext);
  return fmt::format("{}_{}_{}{}", stem, stamp, n, ext);
}

}  // namespace send_tool

void set_send_publisher(SendPublisher publisher) {
  std::lock_guard lock(publisher_mutex());
  publisher_slot() = std::move(publisher);
}

Send::Send(const Clock& clock) : clock_(&clock) {
  set_name("send");
  set_description(kSendDescription);
  set_params_json(kSendParams);
  set_parallel_safe(true);
}

ToolResult Send::execute(const Json& args) {
  std::string arg;
  if (auto it = args.find("path"); it != args.end() && it->is_string())
    arg = std::string(utf8::strip_space(it->get<std::string>()));
  std::string message;
  if (auto it = args.find("message"); it != args.end() && it->is_string())
    message = it->get<std::string>();
  if (arg.empty()) return ToolResult::fail("Error: path parameter is required");

  const std::string lower = ascii_lower(arg);
  if (lower.starts_with("http://") || lower.starts_with("https://"))
    return ToolResult::success_ordered(url_record(arg, message));

  const std::string cwd = working_folder();
  std::string path = file_tools::resolve_path(arg, cwd);
  if (file_tools::is_credential_path(path))
    return ToolResult::fail(std::string(file_tools::DENIED_MESSAGE));
  auto status = file_tools::stat_path(path);
  if (!status || status->kind == FileKind::kMissing)
    return ToolResult::fail("Error: File not found: " + arg);
  if (status->kind != FileKind::kRegular)
    return ToolResult::fail("Error: Not a regular file: " + arg);
  if (!file_tools::is_readable(path))
    return ToolResult::fail("Error: File is not readable: " + arg);
  if (!may_send_file(path)) return ToolResult::fail(std::string(SEND_REFUSED_PREFIX) + arg);

  // Keep the file reachable for later views of the conversation: what lies outside the home
  // folder and the workspace (a download in /tmp) may be gone by then.
  if (auto real = file_tools::real_path(path)) {
    std::string workspace;
    if (auto root = real_state_root()) workspace = *root;
    if (workspace.empty()) {
      if (auto real_cwd = file_tools::real_path(cwd)) workspace = *real_cwd;
    }
    std::string home;
    if (std::string h = home_dir(); !h.empty()) {
      if (auto real_home = file_tools::real_path(h)) home = *real_home;
    }
    const bool reachable =
        file_tools::is_within(*real, home) || file_tools::is_within(*real, workspace);
    if (!reachable && !workspace.empty()) {
      auto copy = copy_into(*real, fs::path(workspace) / "tmp", local_stamp(*clock_));
      if (copy) {
        path = *copy;
      } else {
        LOG_WARNING("[Send] failed to copy {} into workspace: {}", path, copy.error().message);
      }
    }
  }

  const send_tool::FileClass cls =
      send_tool::classify_extension(ascii_lower(split_extension(last_component(path)).second));
  uint64_t size = status->size;
  if (auto now = file_tools::stat_path(path); now && now->kind == FileKind::kRegular)
    size = now->size;
  std::string file_name = last_component(arg);
  if (file_name.empty()) file_name = last_component(path);

  OrderedJson out;
  out["type"] = "file_to_send";
  out["file_type"] = cls.file_type;
  out["path"] = path;
  out["file_name"] = file_name;
  out["mime_type"] = cls.mime_type;
  out["size"] = size;
  out["size_formatted"] = send_tool::format_send_size(size);
  out["message"] = default_message(message, file_name);

  if (SendPublisher publish = current_publisher()) {
    try {
      std::string url = publish(path, cwd);
      if (!url.empty()) out["url"] = url;
    } catch (const std::exception& e) {
      LOG_DEBUG("[Send] publishing {} failed: {}", path, e.what());
    } catch (...) {
      LOG_DEBUG("[Send] publishing {} failed", path);
    }
  }
  return ToolResult::success_ordered(out);
}

}  // namespace kiv
