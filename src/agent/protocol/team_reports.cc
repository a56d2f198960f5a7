/*
 * Builds the Markdown reports of sub-agent task records and of delegations. format_results walks a
 * JSON list and reads each record's fields leniently: report_text_field yields "" for missing or
 * wrong-typed members. Both public functions share two helpers. report_heading_suffix supplies the
 * " · duration" tail of a heading, and report_body supplies the "(no output)" fallback and the
 * bold status prefix. format_report_duration rounds to whole seconds and switches to minutes at
 * 60.
 */
#include "agent/protocol/team_reports.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace kiv {

namespace {

using json = nlohmann::json;

// A text member of a record; empty when absent or not a text.
std::string report_text_field(const json& record, const char* key) {
  if (!record.is_object()) return {};
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string report_heading_suffix(double seconds) {
  // A zero duration, including the 0 a record without a numeric duration gets, adds nothing; any
  // other value, negative included, adds the separator and the formatted time.
  return seconds != 0 ? " · " + format_report_duration(seconds) : std::string();
}

std::string report_body(std::string body, std::string_view status, std::string_view plain) {
  if (body.empty()) body = "(no output)";
  // The ordinary status ("completed" for results, "done" for delegations) shows the body alone;
  // any other gives e.g. "**failed** — timeout".
  if (status == plain) return body;
  return fmt::format("**{}** — {}", status, body);
}

}  // namespace

std::string format_report_duration(double seconds) {
  if (!std::isfinite(seconds)) seconds = 0;
  const double whole = std::nearbyint(seconds);
  const long long total = static_cast<long long>(whole);
  // Under the default rounding mode, 59.6 rounds to 60 and so prints "1m 0s", not "60s".
  if (total < 60) return fmt::format("{}s", total);
  // Example: 125.4 rounds to 125, giving "2m 5s".
  return fmt::format("{}m {}s", total / 60, total % 60);
}

std::string format_results(const json& results) {
  if (!results.is_array()) return {};
  std::string out;
  // Numbers appear only with two or more records, so a lone record's heading is just "### {type}".
  const bool numbered = results.size() > 1;
  size_t n = 0;
  for (const json& record : results) {
    ++n;
    std::string type = report_text_field(record, "subagent_type");
    if (type.empty()) type = "subagent";
    double duration = 0;
    if (record.is_object()) {
      auto it = record.find("duration_seconds");
      if (it != record.end() && it->is_number()) duration = it->get<double>();
    }
    std::string status = "unknown";
    if (record.is_object() && record.contains("status") && record["status"].is_string())
      status = record["status"].get<std::string>();
    std::string body = report_text_field(record, "summary");
    if (body.empty()) body = report_text_field(record, "error");
    // Every block starts with "### ", so out is non-empty after the first block and the separator
    // goes only between blocks.
    if (!out.empty()) out += "\n\n---\n\n";
    out += "### ";
    if (numbered) out += fmt::format("{}. ", n);
    out += type + report_heading_suffix(duration) + "\n\n" +
           report_body(std::move(body), status, "completed");
  }
  return out;
}

std::string format_delegate_result(std::string_view source_name, std::string_view target_name,
                                   std::string_view content, std::string_view status,
                                   double duration_seconds) {
  return fmt::format("### {} → {}{}\n\n{}", source_name, target_name,
                     report_heading_suffix(duration_seconds),
                     report_body(std::string(content), status, "done"));
}

}  // namespace kiv
