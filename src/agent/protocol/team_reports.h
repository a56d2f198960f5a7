// Person-readable reports of work handed to others: the outcome of a sub-agent spawn and of a
// delegation to a teammate, in Markdown. The tools that do the work show them as their call's
// display, and the console rebuilds them for stored steps, so both come from here.
//
// Pure functions; safe for concurrent use.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace kiv {

// A duration rounded to whole seconds (half to even): "{s}s" under a minute, "{m}m {s}s" from a
// minute on.
std::string format_report_duration(double seconds);

// The report of sub-agent task records (a list of mappings with `subagent_type`, `status`,
// `summary`, `error`, `duration_seconds`): one block per record, "### " and the type ("subagent"
// when missing), numbered "{n}. " when there are several, " · {duration}" when it ran a non-zero
// time; then the summary, else the error, else "(no output)", written "**{status}** — {body}"
// unless the status is "completed". Blocks are joined by "\n\n---\n\n". Anything but a list
// gives an empty text; entries that are not mappings count as empty records.
std::string format_results(const nlohmann::json& results);

// The report of one delegation: "### {source} → {target}" (with " · {duration}" when the
// duration is not zero), a blank line, then the content or "(no output)", written
// "**{status}** — {body}" when the status is not "done".
std::string format_delegate_result(std::string_view source_name, std::string_view target_name,
                                   std::string_view content, std::string_view status = "done",
                                   double duration_seconds = 0);

}  // namespace kiv
