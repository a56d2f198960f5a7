/*
 * Thin wrappers over the secret-file list: one swaps a caller's folder in for the secret folder,
 * and one spots a ".env" file inside any folder whose name ends in ".kiv".
 */
#include "agent/tools/file/credential_guard.h"

#include <filesystem>

namespace kiv::file_tools {

bool is_kiv_env_file(std::string_view real_path) {
  std::filesystem::path p{std::string(real_path)};
  if (p.filename() != ".env") return false;
  // Only the immediate parent's name counts: "a/b.kiv/.env" matches, "b.kiv/c/.env" does not.
  return p.parent_path().filename().string().ends_with(".kiv");
}

GuardedFiles secret_files_with_folder(std::string_view secret_dir) {
  GuardedPlaces places = secret_places();
  if (!secret_dir.empty()) places.folders = {std::string(secret_dir)};
  return GuardedFiles(std::move(places));
}

bool is_credential_path(std::string_view path, std::string_view secret_dir) {
  return secret_files_with_folder(secret_dir).covers(path);
}

bool is_credential_path(std::string_view path) { return is_secret_file(path); }

}  // namespace kiv::file_tools
