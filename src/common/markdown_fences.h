// Fenced code blocks in Markdown, for the channels' Markdown converters.
//
// Scanning: the text is split on line feeds. A line opens a block when it is optional spaces or
// tabs, a run of at least 3 backticks or at least 3 tildes, then any info text (kept exactly); a
// backtick run whose info text holds a backtick opens nothing. The block closes at the first
// later line that, trimmed of white space, is only the opening character repeated at least as
// often as in the opening run. An opening line that is never closed is an ordinary line.
// Pure functions; safe on any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kiv {

// Renders one closed block: `info` is the text after the opening run, `code` the lines between the
// fences each followed by a line feed, `block` the block's lines as written (fences included)
// joined by line feeds.
using FencedBlockRenderer = std::function<std::string(std::string_view info, std::string_view code,
                                                      std::string_view block)>;

// The text with every closed fenced block replaced by the renderer's answer.
std::string replace_fenced_blocks(std::string_view text, const FencedBlockRenderer& render);

// The text with every maximal run of lines outside closed blocks (joined by line feeds) replaced
// by transform's answer; the blocks are kept as written.
std::string transform_outside_fences(std::string_view text,
                                     const std::function<std::string(std::string_view)>& transform);

}  // namespace kiv
