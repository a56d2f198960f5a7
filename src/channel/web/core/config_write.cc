#include "channel/web/core/config_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>

#include "common/file_util.h"
#include "common/log.h"
#include "common/random.h"
#include "config/config.h"

namespace kiv::web {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

constexpr int kMaxLinkHops = 40;
constexpr size_t kRandomDigits = 12;
constexpr int kConfigCreateAttempts = 8;

// The target with every symbolic link resolved, also a dangling one, so that the file a link
// points to is replaced and the link itself is kept. Never fails: what cannot be examined is
// taken as written.
fs::path real_path(const fs::path& target) {
  std::error_code ec;
  fs::path p = fs::absolute(target, ec);
  if (ec) p = target;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    fs::path dest = fs::read_symlink(p, ec);
    if (ec) break;
    p = dest.is_absolute() ? dest : p.parent_path() / dest;
  }
  fs::path dir = fs::weakly_canonical(p.parent_path(), ec);
  if (ec) return p.lexically_normal();
  return dir / p.filename();
}

bool is_permission_error(int err) { return err == EACCES || err == EPERM; }

bool allows_in_place_replace(int err) {
  return is_permission_error(err) || err == EBUSY || err == EXDEV;
}

// Truncates the file and writes `text` into it, forced to disk. A file that does not exist yet
// (only possible after a refused rename) is created private, as the temporary file was.
Result<void> write_in_place(const fs::path& target, std::string_view text) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_error("cannot write " + target.string(), errno));
  int err = write_all(fd, text);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return fail(errno_error("cannot write " + target.string(), err));
  return {};
}

Result<std::string> serialise(const OJson& object) {
  try {
    return object.dump(4, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return fail(ErrorCode::kInvalidArgument,
                std::string("cannot serialise the configuration: ") + e.what());
  }
}

Result<void> write_config(const fs::path& requested, const OJson& object) {
  // Serialised before anything is created, so a value that cannot be written never touches the
  // disk.
  auto text = serialise(object);
  if (!text) return fail(text.error());

  const fs::path target = real_path(requested);
  const fs::path dir = target.parent_path();

  fs::path temp_path;
  int fd = -1;
  int create_err = 0;
  for (int attempt = 0; attempt < kConfigCreateAttempts; ++attempt) {
    temp_path = dir / (".config." + random_hex(kRandomDigits) + ".tmp");
    fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    create_err = errno;
    if (create_err != EEXIST) break;
  }
  if (fd < 0) {
    Error error = errno_error("cannot create " + temp_path.string(), create_err);
    struct stat st {};
    const bool regular_target = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (!is_permission_error(create_err) || !regular_target) return fail(std::move(error));
    LOG_WARNING("[WebChannel] Cannot create a temp file beside config.json ({}), writing in place",
                error.message);
    return write_in_place(target, *text);
  }

  TempFile temp(temp_path, fd);
  if (int err = write_all(temp.fd(), *text)) {
    return fail(errno_error("cannot write " + temp.path().string(), err));
  }
  if (::fsync(temp.fd()) != 0) {
    return fail(errno_error("cannot write " + temp.path().string(), errno));
  }
  // The target's exact bits (set-id and sticky included). A target that does not exist yet has
  // none to give, and the file stays private.
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) (void)::fchmod(temp.fd(), st.st_mode & 07777);
  if (int err = temp.close()) {
    return fail(errno_error("cannot write " + temp.path().string(), err));
  }

  if (::rename(temp.path().c_str(), target.c_str()) != 0) {
    const int err = errno;
    Error error = errno_error("cannot replace " + target.string(), err);
    if (!allows_in_place_replace(err)) return fail(std::move(error));
    LOG_WARNING("[WebChannel] Atomic replace of config.json failed ({}), writing in place",
                error.message);
    // The temporary file holds exactly `text`; its owner removes it whatever happens here.
    return write_in_place(target, *text);
  }
  temp.keep();
  sync_directory(dir);
  return {};
}

// The template with its keys in file order. When it cannot be read the configuration loader's
// reader reports that and yields its fallback.
OJson read_template() {
  if (auto text = read_file(get_config_template_path())) {
    OJson parsed = OJson::parse(*text, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) return parsed;
  }
  return OJson(read_config_template());
}

}  // namespace

Result<OJson> read_config_file_for_write() {
  try {
    const fs::path file = get_data_root() / "config.json";
    std::error_code ec;
    const bool exists = fs::exists(file, ec);
    if (ec) return fail(errno_error("cannot read " + file.string(), ec.value()));
    if (!exists) return read_template();
    auto text = read_file(file);
    if (!text) return fail(text.error());
    OJson parsed = OJson::parse(*text, nullptr, false);
    if (parsed.is_discarded()) {
      return fail(ErrorCode::kInvalidArgument, file.string() + " is not valid JSON");
    }
    if (!parsed.is_object()) {
      return fail(ErrorCode::kInvalidArgument, file.string() + " does not hold a JSON object");
    }
    return parsed;
  } catch (const std::exception& e) {
    return fail(ErrorCode::kInternal, std::string("cannot read config.json: ") + e.what());
  }
}

Result<void> write_config_file_for_write(const fs::path& target, const OJson& object) {
  try {
    return write_config(target, object);
  } catch (const std::exception& e) {
    return fail(ErrorCode::kInternal,
                std::string("cannot write ") + target.string() + ": " + e.what());
  }
}

}  // namespace kiv::web
