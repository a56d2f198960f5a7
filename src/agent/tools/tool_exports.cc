/*
 * Holds the process-wide export list behind one mutex. Every function takes that lock, and readers
 * get a copy, so a caller never holds the lock while walking the list.
 */
#include "agent/tools/tool_exports.h"

#include <mutex>
#include <utility>

#include "common/no_destructor.h"

namespace kiv {

namespace {

struct Exports {
  std::mutex mu;
  std::vector<ToolClass> classes;
};

Exports& exports() {
  // NoDestructor keeps the list alive through static destruction.
  static NoDestructor<Exports> e;
  return *e;
}

}  // namespace

void set_tool_exports(std::vector<ToolClass> classes) {
  std::lock_guard lock(exports().mu);
  exports().classes = std::move(classes);
}

void add_tool_export(ToolClass cls) {
  std::lock_guard lock(exports().mu);
  exports().classes.push_back(std::move(cls));
}

std::vector<ToolClass> tool_exports() {
  std::lock_guard lock(exports().mu);
  return exports().classes;
}

}  // namespace kiv
