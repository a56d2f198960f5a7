/*
 * Tests shared text helpers: UTF-8 aware splitting by byte length, removal of bold markdown,
 * constant-time comparison, credential masking for logs and display text, UTF-8 repair and
 * white-space stripping, and ASCII-only trimming, lowering, hex and percent encoding. Display
 * masking draws on secret values registered under a source name and on workspace environment
 * overlays. Both are process-wide, so those tests clear what they set. Helpers that can fail
 * return a Result whose error carries a code and message.
 */
#include "common/text_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/secrets.h"
#include "common/utf8.h"
#include "common/workspace_env.h"

namespace kiv {
namespace {

using Pieces = std::vector<std::string>;

TEST(SplitByUtf8Length, CutsNeverInsideACharacter) {
  // limit is a byte count, and a max_pieces of 0 means no cap.
  struct Case {
    const char* text;
    long limit;
    long max_pieces;
    Pieces expected;
  };
  const Case cases[] = {
      {"你好世界", 4, 0, {"你", "好", "世", "界"}},
      {"你好世界", 6, 0, {"你好", "世界"}},
      {"a中b", 3, 0, {"a", "中", "b"}},
      {"abcdefgh", 3, 0, {"abc", "def", "gh"}},
      {"abcdefgh", 2, 2, {"ab", "cd", "efgh"}},  // after 2 pieces the rest is one piece
      {"abc", 10, 0, {"abc"}},
      {"", 4, 0, {}},
  };
  for (const auto& c : cases) {
    auto got = split_string_by_utf8_length(c.text, c.limit, c.max_pieces);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.expected) << c.text << " / " << c.limit;
  }
}

TEST(SplitByUtf8Length, Failures) {
  // A 2-byte limit cannot hold a 3-byte character, so the split fails instead of cutting inside
  // it.
  auto narrow = split_string_by_utf8_length("你好", 2);
  ASSERT_FALSE(narrow);
  EXPECT_EQ(narrow.error().message, "max_length cannot fit the next UTF-8 character");
  // Zero and negative limits fail with kInvalidArgument, even for short ASCII text.
  for (long bad : {0L, -3L}) {
    auto r = split_string_by_utf8_length("abc", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::kInvalidArgument);
    EXPECT_EQ(r.error().message, "max_length must be positive");
  }
}

TEST(RemoveMarkdownSymbol, UnwrapsTheShortestEnclosureOnOneLine) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"**bold** text", "bold text"},
      {"a **b** c **d**", "a b c d"},
      {"**a\nb**", "**a\nb**"},
      {"****", ""},
      {"***a**", "*a"},
      {"**x** and **y\nz**", "x and **y\nz**"},
      {"no stars", "no stars"},
      {"**粗体**", "粗体"},
  };
  for (const auto& c : cases) EXPECT_EQ(remove_markdown_symbol(c.in), c.out) << c.in;
}

TEST(ConstantTimeEquals, ComparesWholeTexts) {
  EXPECT_TRUE(constant_time_equals("", ""));
  EXPECT_TRUE(constant_time_equals("secret-token", "secret-token"));
  EXPECT_TRUE(constant_time_equals("密钥", "密钥"));
  EXPECT_FALSE(constant_time_equals("secret-token", "secret-tokem"));
  EXPECT_FALSE(constant_time_equals("secret", "secret-token"));
  EXPECT_FALSE(constant_time_equals("secret-token", "secret"));
  EXPECT_FALSE(constant_time_equals("", "a"));
  EXPECT_FALSE(constant_time_equals("a", ""));
  // The embedded NUL bytes take part in the comparison, because lengths come from the std::string,
  // not from a C string.
  EXPECT_FALSE(constant_time_equals(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(ScrubSecrets, MasksCredentialValuesOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"GET https://api.example.com/v1/x?api_key=abc123&q=1&access_token=xyz.9 failed",
       "GET https://api.example.com/v1/x?api_key=***&q=1&access_token=***"
       " failed"},
      {"API_KEY=Secret PassWord=hunter2", "API_KEY=*** PassWord=***"},
      {"(token=abc) [client_secret=def] \"app_key=ghi\" 'secret=jkl'",
       "(token=***) [client_secret=***] \"app_key=***\" 'secret=***'"},
      {"refresh_token=r\tclient_id=c\napikey=k", "refresh_token=***\tclient_id=***\napikey=***"},
      {"mytoken=abc", "mytoken=***"},
      {"token=&next=1", "token=&next=1"},
      {"tokens=abc user=bob", "tokens=abc user=bob"},
      {"nothing to hide", "nothing to hide"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_secrets(c.in), c.out) << c.in;
}

// A password is masked whole whatever its length; other credentials keep 3 characters a side.
TEST(MaskSecretOf, PasswordsWhole) {
  struct Case {
    const char* key;
    const char* value;
    const char* masked;
  } cases[] = {
      {"web_password", "hunter2221", "*****"},
      {"Admin_PASSWORD", "a-very-long-password-indeed", "*****"},
      {"web_password", "", "*****"},
      {"api_key", "sk-1234567890", "sk-*****890"},
      {"token", "12345678", "*****"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_secret_of(c.key, c.value), c.masked) << c.key;
  EXPECT_TRUE(is_password_key("DB_Password"));
  // passphrase_hint does not contain "password", so it is not a password key.
  EXPECT_FALSE(is_password_key("passphrase_hint"));
}

// A provider that echoes the key it was sent ("Incorrect API key provided: sk-…"): the key is
// masked wherever it appears, whether it is a registered configured value or a bare "sk-" token.
TEST(ScrubForDisplay, MasksRegisteredValuesAndBareKeys) {
  // Values are registered in a group under the source name "test", and a later call with the same
  // name replaces that group.
  set_secret_values("test", {{"open_ai_api_key", "plain-secret-value-42"},
                             {"web_password", "hunter2221"},
                             {"api_key", "short"}});
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Incorrect API key provided: plain-secret-value-42.",
       "Incorrect API key provided: pla*****-42."},
      {"login hunter2221 refused", "login ***** refused"},
      {"short stays", "short stays"},  // too short to be told from words
      {"Incorrect API key provided: sk-proj-ABCdef0123456789xyz.",
       "Incorrect API key provided: sk-*****xyz."},
      {"(sk-0123456789abcdef)", "(sk-*****def)"},
      {"sk-short and task-0123456789abcdefgh", "sk-short and task-0123456789abcdefgh"},
      {"nothing to hide", "nothing to hide"},
  };
  for (const Case& c : cases) EXPECT_EQ(scrub_for_display(c.in), c.out) << c.in;
  // A new registration from the same source replaces the old values.
  set_secret_values("test", {});
  EXPECT_EQ(scrub_for_display("plain-secret-value-42"), "plain-secret-value-42");
}

// A workspace's environment file may hold keys too (the agent's tools write it): its
// credentials are masked while the overlay is set.
TEST(ScrubForDisplay, MasksAWorkspaceEnvironmentsCredentials) {
  const std::filesystem::path workspace = "/nonexistent/scrub-test-workspace";
  // Only credential-looking names are masked; PLAIN_SETTING's value stays visible.
  set_workspace_env(workspace, {{"GITHUB_TOKEN", "ghp_workspace_token_1"},
                                {"PLAIN_SETTING", "visible-plain-value"}});
  EXPECT_EQ(scrub_for_display("ghp_workspace_token_1 visible-plain-value"),
            "ghp*****n_1 visible-plain-value");
  // Setting an empty overlay for the same workspace removes its values from masking.
  set_workspace_env(workspace, {});
  EXPECT_EQ(scrub_for_display("ghp_workspace_token_1"), "ghp_workspace_token_1");
}

TEST(Utf8ToValid, ReplacesEachIllFormedSubpart) {
  // Valid input, multibyte text included, comes back unchanged.
  EXPECT_EQ(utf8::to_valid("plain 中文"), "plain 中文");
  // A single bad byte becomes one U+FFFD.
  EXPECT_EQ(utf8::to_valid("a\xff"
                           "b"),
            "a\uFFFDb");
  EXPECT_EQ(utf8::to_valid("\xe4\xb8"), "\uFFFD");  // a truncated character is one subpart
  EXPECT_EQ(utf8::to_valid("\xe4\xb8"
                           "a"),
            "\uFFFDa");
  EXPECT_EQ(utf8::to_valid("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // an encoded surrogate
  EXPECT_EQ(utf8::to_valid("\xc0\xaf"), "\uFFFD\uFFFD");            // an overlong form
}

TEST(SharedTextHelpers, TrimLowerAndHex) {
  struct Case {
    std::string in;
    std::string trimmed;       // ASCII white space
    std::string trimmed_http;  // spaces and tabs only
    std::string lower;
    std::string hex;
  };
  const Case cases[] = {
      {"", "", "", "", ""},
      {" \t\n\v\f\r", "", "\n\v\f\r", " \t\n\v\f\r", "20090a0b0c0d"},
      {"\tAbC \n", "AbC", "AbC \n", "\tabc \n", "09416243200a"},
      {"\xc3\x84\xe3\x80\x80", "\xc3\x84\xe3\x80\x80", "\xc3\x84\xe3\x80\x80",
       "\xc3\x84\xe3\x80\x80", "c384e38080"},
      {std::string("Z\0y", 3), std::string("Z\0y", 3), std::string("Z\0y", 3),
       std::string("z\0y", 3), "5a0079"},
  };
  for (const auto& c : cases) {
    // Failures are labelled with the input in hex, because it may hold control bytes.
    SCOPED_TRACE(hex_encode(c.in));
    EXPECT_EQ(trim_ascii(c.in), c.trimmed);
    EXPECT_EQ(trimmed(c.in), c.trimmed);
    EXPECT_EQ(trim_ascii(c.in, " \t"), c.trimmed_http);
    EXPECT_EQ(ascii_lower(c.in), c.lower);
    EXPECT_EQ(hex_encode(c.in), c.hex);
  }
  EXPECT_EQ(ascii_lower('Q'), 'q');
  // Bytes above 0x7f come back unchanged.
  EXPECT_EQ(ascii_lower('\xc4'), '\xc4');
}

TEST(SharedTextHelpers, HexDigitsAndCaseInsensitivePrefixes) {
  const std::pair<char, int> digits[] = {{'0', 0},  {'9', 9},  {'a', 10},   {'F', 15},
                                         {'g', -1}, {' ', -1}, {'\xff', -1}};
  // Letters are accepted in either case; any other character gives -1.
  for (const auto& [c, value] : digits) EXPECT_EQ(hex_digit_value(c), value) << c;
  EXPECT_TRUE(starts_with_ascii_ci("HTTPS://x", "https://"));
  EXPECT_TRUE(starts_with_ascii_ci("abc", ""));
  EXPECT_FALSE(starts_with_ascii_ci("http", "https"));
  // Non-ASCII bytes match only when equal; they are not case-folded.
  EXPECT_FALSE(starts_with_ascii_ci("\xc4x", "\xe4x"));
}

TEST(PercentEncode, KeepsUnreservedAndSafeCharacters) {
  struct Case {
    std::string in;
    std::string safe;
    std::string out;
  };
  const Case cases[] = {
      {"", "", ""},
      {"AZaz09-._~", "", "AZaz09-._~"},
      {"a b/c?d=e&f", "", "a%20b%2Fc%3Fd%3De%26f"},
      {"a b/c", "/", "a%20b/c"},
      {"%+:@", ":@", "%25%2B:@"},
      {"\xe4\xb8\xad", "", "%E4%B8%AD"},
      {std::string("\0\x7f", 2), "", "%00%7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in, c.safe), c.out) << c.in;
}

TEST(Utf8WellFormedSpace, CountsOnlyWellFormedWhiteSpace) {
  struct Case {
    std::string in;
    std::string stripped;
    size_t leading;
    size_t trailing;
  };
  const Case cases[] = {
      {"", "", 0, 0},
      {" \x1c a \x1f", "a", 1, 1},
      {"\xc2\xa0x\xc2\x85", "x", 2, 2},
      {"\xe3\x80\x80x\xe2\x80\x8a", "x", 3, 3},
      {"\xe1\x9a\x80x\xe2\x81\x9f", "x", 3, 3},
      {"\xe2\x80\xa8x\xe2\x80\xafy", "x\xe2\x80\xafy", 3, 0},
      {"\xa0x\x85", "\xa0x\x85", 0, 0},        // stray bytes are not white space
      {"\xe2\x80\x8b", "\xe2\x80\x8b", 0, 0},  // U+200B is not white space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex_encode(c.in));
    EXPECT_EQ(utf8::strip_wellformed_space(c.in), c.stripped);
    EXPECT_EQ(utf8::leading_space_length(c.in), c.leading);
    EXPECT_EQ(utf8::trailing_space_length(c.in), c.trailing);
  }
  // lstrip_space and rstrip_space each remove white space from one side only.
  EXPECT_EQ(utf8::lstrip_space(" a "), "a ");
  EXPECT_EQ(utf8::rstrip_space(" a "), " a");
}

}  // namespace
}  // namespace kiv
