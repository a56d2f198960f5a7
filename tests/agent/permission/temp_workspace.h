// A workspace laid out for the permission tests, inside one temporary folder: the workspace
// ({ws}, with sub/ and a link "link" to {out}), the system temporary directory ({tmp}, as TMPDIR),
// a folder outside both ({out}, holding an mcp.json), the home folder (HOME) and a data root
// ({data}). WS names the workspace in the environment.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/permission/paths.h"
#include "support/test_env.h"

namespace kiv::permission {

class TempWorkspace {
 public:
  TempWorkspace()
      : root_(*real_path(dir_.path().string())),
        ws_(root_ + "/ws"),
        tmp_(root_ + "/tmp"),
        out_(root_ + "/out"),
        data_(root_ + "/data"),
        env_({{"HOME", root_ + "/home"}, {"TMPDIR", tmp_}, {"WS", ws_}}) {
    for (const std::string& d : {ws_ + "/sub", tmp_, out_, root_ + "/home", data_}) {
      std::filesystem::create_directories(d);
    }
    testing_support::write_text(out_ + "/mcp.json", "{}");
    std::filesystem::create_directory_symlink(out_, ws_ + "/link");
  }

  const std::string& root() const { return root_; }
  const std::string& ws() const { return ws_; }
  const std::string& tmp() const { return tmp_; }
  const std::string& out() const { return out_; }

  // The files an agent protects: its workspace's mcp.json and .env, config.json and .env of the
  // data root.
  std::vector<std::string> protected_paths() const {
    return {ws_ + "/mcp.json", ws_ + "/.env", data_ + "/config.json", data_ + "/.env"};
  }

  // `text` with {ws}, {tmp}, {out} and {data} replaced by the folders.
  std::string fill(std::string text) const {
    for (auto [key, value] :
         {std::pair{"{ws}", ws_}, {"{tmp}", tmp_}, {"{out}", out_}, {"{data}", data_}}) {
      for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
        text.replace(at, std::string_view(key).size(), value);
        at += value.size();
      }
    }
    return text;
  }

 private:
  testing_support::TempDir dir_;
  std::string root_;
  std::string ws_;
  std::string tmp_;
  std::string out_;
  std::string data_;
  testing_support::ScopedEnvironment env_;
};

}  // namespace kiv::permission
