// Page-by-page text of a PDF file, for the read tool: it counts the pages first and extracts only
// the pages of the range it shows, so a long document is never parsed past the pages asked for.
//
// A PdfPages owns the opened document; use it from one thread at a time. Opening and extraction
// answer values: a file that is not a PDF or is damaged gives kInvalidArgument, one protected by
// a password kPermission.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kiv::file_tools {

class PdfPages {
 public:
  [[nodiscard]] static Result<std::unique_ptr<PdfPages>> open(std::string_view path);
  ~PdfPages();
  PdfPages(const PdfPages&) = delete;
  PdfPages& operator=(const PdfPages&) = delete;

  int page_count() const;
  // The text of page `number` (1-based) in reading order, without the trailing line breaks and
  // form feed of the layout; "" for a page without text or out of range.
  std::string page_text(int number) const;

 private:
  struct Impl;
  explicit PdfPages(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::file_tools
