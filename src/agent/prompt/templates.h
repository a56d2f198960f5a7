// The starting texts of a new workspace's files, in English and Chinese.
//
// They are compiled in rather than shipped as data files: the workspace loader and the onboarding
// test look for the placeholder texts these templates carry (workspace.h), so the two must never
// drift apart, and a missing data folder must never leave a new agent without its files. The
// language is chosen when a file is created and the file keeps it; templates are written once
// and never refreshed. The knowledge index and log start empty in both languages.
#pragma once

#include <string_view>

namespace kiv::prompt {

enum class TemplateFile { kAgent, kUser, kRule, kMemory, kBootstrap };

// The template of `file` in English (`english`) or Chinese. Static storage; UTF-8.
std::string_view workspace_template(TemplateFile file, bool english);

}  // namespace kiv::prompt
