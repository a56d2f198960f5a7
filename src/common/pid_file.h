// The process id file of a running service (".kiv.pid" in the program directory): the service
// claims it at start and removes it at exit; the command-line tool reads it to find the service.
//
// The file holds the process id in decimal and nothing else. Functions take the file's path so
// tests use their own folders. Safe to call from any thread; the file itself is not locked (a
// second instance only ever reads it).
#pragma once

#include <filesystem>
#include <optional>

#include "common/result.h"

namespace kiv {

// The id named by the file when that process is alive; nullopt when the file is missing. A file
// naming a process that is gone, or that cannot be read or parsed, is deleted (failures ignored)
// and answers nullopt.
std::optional<long> read_pid(const std::filesystem::path& pid_file);

// Claims the file for this process: when it names another live process it is left alone and the
// answer is false; otherwise this process's id is written (atomically, mode 0644) and the answer
// is true. Fails only when the file cannot be written.
[[nodiscard]] Result<bool> claim_pid_file(const std::filesystem::path& pid_file);

// Removes the file when it still holds this process's id; every failure is ignored.
void release_pid_file(const std::filesystem::path& pid_file);

}  // namespace kiv
