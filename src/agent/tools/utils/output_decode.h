// Turning the bytes a child process printed into text.
//
// Output is UTF-8 on most systems; on Windows many built-in commands print in the locale's code
// page, so there a second encoding is tried before bad bytes are replaced. The one decoder of
// child-process output: the foreground shell run and the background jobs both use it. Pure
// functions and a small value type; safe for concurrent use (a Utf8Sanitizer instance is not).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv {

// The platform's decoding: UTF-8 when the bytes are well-formed UTF-8 without U+FFFD; else, on
// Windows only, the locale's preferred encoding ("gbk" when it cannot be read) when that is not
// UTF-8 and decodes the bytes; else UTF-8 with every ill-formed part replaced by U+FFFD. Never
// fails.
std::string decode_output(std::string_view data);

// The same with the fallback encoding given (an iconv name such as "gbk"; empty for none, as on
// POSIX systems). A fallback that is UTF-8 under any spelling, unknown, or that cannot decode the
// bytes is skipped.
std::string decode_output_with_fallback(std::string_view data, std::string_view fallback_encoding);

// How many bytes at the end of `data` begin a UTF-8 character that the end cuts short: a lead
// byte (0xC2 to 0xF4) followed by fewer continuation bytes than it announces, all of them
// acceptable so far. 0 when the end is complete or the trailing bytes are ill-formed anyway.
size_t incomplete_utf8_tail(std::string_view data);

// UTF-8 sanitising of a byte stream that arrives in pieces: the concatenation of what feed() and
// finish() answer equals utf8::to_valid() of the whole stream, whatever the piece boundaries.
class Utf8Sanitizer {
 public:
  // The well-formed text of the bytes seen so far, holding back a character cut short by the end
  // of `chunk`.
  std::string feed(std::string_view chunk);
  // What was held back, sanitised; the stream is over.
  std::string finish();

 private:
  std::string pending_;
};

}  // namespace kiv
