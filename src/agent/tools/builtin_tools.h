// The built-in tool classes of this library, entered into the tool export list (tool_exports.h).
#pragma once

namespace kiv {

// Replaces the tool export list with the built-in classes of this library, in the list's fixed
// order. Call once at start-up, before any tool manager loads its tools; classes that live in
// libraries above this one are added by their own registration afterwards. Safe for concurrent
// use (the export list has its own lock).
void register_builtin_tools();

}  // namespace kiv
