/*
 * Checks the credentials helpers: two readers of the same .env text, a formatter, and file helpers
 * that create, rewrite and read the file under mode 0600. parse_credential_entries yields trimmed
 * key/value pairs. parse_credential_env follows shell-like quoting and can give a key no value.
 * The round-trip test ties both readers to format_credentials: whatever it writes, they must read
 * back the same keys and values in the same order. Small tables cover child-process entries,
 * redaction values, loading into an Environment and masking.
 */
#include "agent/tools/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "common/environment.h"
#include "support/test_env.h"

namespace kiv {
namespace {

using testing_support::mode_of;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

// Traced against the expected list: the CRLF comment and the blank line vanish, and the padded key
// and value are trimmed. A line with no '=' and a line with an empty key are dropped. '#' inside a
// value and quotes are kept as written, and an empty value survives. The second OPENAI_API_KEY
// replaces the first one's value but keeps the first one's position.
TEST(CredentialsTest, EntryReadingTrimsSkipsCommentsAndKeepsLaterValue) {
  const std::string text =
      "# a comment\r\n"
      "\n"
      "  OPENAI_API_KEY =  sk-abc  \r\n"
      "no equals sign here\n"
      "=orphan value\n"
      "  # indented comment\n"
      "URL=http://x/?a=b#frag\n"
      "QUOTED=\"kept as written\"\n"
      "EMPTY=\n"
      "OPENAI_API_KEY=sk-later";
  CredentialEntries expected = {{"OPENAI_API_KEY", "sk-later"},
                                {"URL", "http://x/?a=b#frag"},
                                {"QUOTED", "\"kept as written\""},
                                {"EMPTY", ""}};
  EXPECT_EQ(parse_credential_entries(text), expected);
}

// One row of the parse_credential_env table; name becomes the test's suffix through the name
// generator, so it must be letters, digits and underscores only.
struct EnvCase {
  const char* name;
  const char* text;
  std::vector<CredentialEnvEntry> expected;
};

// Unlike the entry reader, the env reader strips an 'export ' prefix. It reads single quotes
// literally and double quotes with backslash escapes. A value with an unmatched opening quote is
// left as written. A bare key gets std::nullopt rather than an empty string, while a line with
// spaces and no '=' is dropped.
const EnvCase kEnvCases[] = {
    {"Plain", "A=1\nB = two \n", {{"A", "1"}, {"B", "two"}}},
    {"ExportPrefix", "export TOKEN=abc\n", {{"TOKEN", "abc"}}},
    {"SingleQuotesLiteral", "A='x \\n $y'\n", {{"A", "x \\n $y"}}},
    {"DoubleQuotesEscapes", "A=\"a\\\"b\\\\c\\nd\"\n", {{"A", "a\"b\\c\nd"}}},
    {"HashAndDollarVerbatim", "A=pa#ss $HOME\n", {{"A", "pa#ss $HOME"}}},
    {"UnbalancedQuoteVerbatim", "A=\"abc\n", {{"A", "\"abc"}}},
    {"BareKeyHasNoValue", "FLAG\nnot a key\n", {{"FLAG", std::nullopt}}},
    {"CommentsAndEmptyKeySkipped", "# c\n=v\n  \n", {}},
    {"LaterWinsAtFirstPosition", "A=1\nB=2\nA=3\n", {{"A", "3"}, {"B", "2"}}},
};

class CredentialsEnvReadingTest : public ::testing::TestWithParam<EnvCase> {};

TEST_P(CredentialsEnvReadingTest, Parses) {
  EXPECT_EQ(parse_credential_env(GetParam().text), GetParam().expected);
}

// The lambda names each instantiation after its row, e.g.
// Cases/CredentialsEnvReadingTest.Parses/Plain.
INSTANTIATE_TEST_SUITE_P(Cases, CredentialsEnvReadingTest, ::testing::ValuesIn(kEnvCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A NUL inside a value drops the whole line, not only the NUL: A is gone, while B on the next line
// is still read.
TEST(CredentialsTest, EnvReadingDropsNulCharacters) {
  // Built by concatenation because a NUL inside a string literal would end the C string early.
  std::string text = std::string("A=x") + '\0' + "y\nB=ok\n";
  std::vector<CredentialEnvEntry> expected = {{"B", "ok"}};
  EXPECT_EQ(parse_credential_env(text), expected);
}

// The values hold what could trip a reader: '=' and '#' in a URL, and spaces, '$' and '#' in a
// password. Both readers must agree on every pair in order.
TEST(CredentialsTest, BothReadingsAgreeOnWhatTheToolWrites) {
  CredentialEntries entries = {{"A_KEY", "sk-1234567890abcdef"},
                               {"BASE", "https://api.example.com/v1?x=1#y"},
                               {"PASS", "p@ss $word #1"}};
  std::string text = format_credentials(entries, kCredentialsToolHeader);
  CredentialEntries by_entries = parse_credential_entries(text);
  std::vector<CredentialEnvEntry> by_env = parse_credential_env(text);
  ASSERT_EQ(by_entries.size(), by_env.size());
  for (size_t i = 0; i < by_entries.size(); ++i) {
    EXPECT_EQ(by_entries[i].key, by_env[i].key);
    // value_or gives a sentinel, so a key the env reader took as bare fails the comparison instead
    // of matching an empty value.
    EXPECT_EQ(by_entries[i].value, by_env[i].value.value_or("<none>"));
  }
}

// The child gets only keys with values, so the bare FLAG is dropped. A missing file, even under a
// missing folder, is an empty list, while a path that is a directory is an error.
TEST(CredentialsTest, ChildEntriesDropKeysWithoutValueAndMissingFileIsEmpty) {
  TempDir dir;
  auto file = dir.write(".env", "A=1\nFLAG\nB=2\n");
  auto entries = credentials_for_child(file);
  ASSERT_TRUE(entries.has_value());
  CredentialEntries expected = {{"A", "1"}, {"B", "2"}};
  EXPECT_EQ(*entries, expected);

  auto missing = credentials_for_child(dir.path() / "absent" / ".env");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());

  auto folder = credentials_for_child(dir.path());
  EXPECT_FALSE(folder.has_value());
}

// '12345' and the empty value are left out; '123456' is the shortest value kept.
TEST(CredentialsTest, RedactionValuesAreThoseOfSixOrMoreCharacters) {
  CredentialEntries entries = {
      {"SHORT", "12345"}, {"SIX", "123456"}, {"WIDE", "密钥密钥密钥"}, {"EMPTY", ""}};
  EXPECT_EQ(credential_values_to_redact(entries),
            (std::vector<std::string>{"123456", "密钥密钥密钥"}));
}

// Entries override existing variables. A key whose value is nullopt leaves its variable as it was
// (FLAG stays 'f'), and variables the entries do not name (KEEP) stay too.
TEST(CredentialsTest, LoadingOverridesAndNeverRemoves) {
  Environment env(Environment::Map{{"A", "old"}, {"KEEP", "k"}, {"FLAG", "f"}});
  load_credentials_into(env, {{"A", "new"}, {"FLAG", std::nullopt}, {"B", "b"}});
  EXPECT_EQ(env.get("A"), "new");
  EXPECT_EQ(env.get("B"), "b");
  EXPECT_EQ(env.get("FLAG"), "f");
  EXPECT_EQ(env.get("KEEP"), "k");
}

struct MaskCase {
  const char* value;
  const char* masked;
};

// Worked from the rows: up to ten characters become '***'. Longer values keep their first six and
// last four characters around '***', e.g. the 20-character 'sk-abcdefghijklmnopq' gives 'sk-abc' +
// '***' + 'nopq'. The CJK row shows the count is in characters, not bytes, since six whole
// characters stay in front and four behind.
TEST(CredentialsTest, MaskTable) {
  const MaskCase cases[] = {
      {"", "***"},
      {"abc", "***"},
      {"0123456789", "***"},
      {"0123456789a", "012345***789a"},
      {"sk-abcdefghijklmnopq", "sk-abc***nopq"},
      {"密钥一二三四五六七八九十", "密钥一二三四***七八九十"},
  };
  for (const MaskCase& c : cases) EXPECT_EQ(mask_credential(c.value), c.masked) << c.value;
}

// The two-argument form masks the whole value for these password keys, in upper or lower case and
// however long the value is. The key row falls back to the length rule, so 'short' still becomes
// '***'.
TEST(CredentialsTest, PasswordsAreMaskedWhole) {
  struct Case {
    const char* key;
    const char* value;
    const char* masked;
  } cases[] = {
      {"DB_PASSWORD", "hunter2221-long", "***"},
      {"smtp_password", "0123456789abcdef", "***"},
      {"OPENAI_API_KEY", "sk-abcdefghijklmnopq", "sk-abc***nopq"},
      {"OPENAI_API_KEY", "short", "***"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_credential(c.key, c.value), c.masked) << c.key;
}

// Sorting is plain byte order: 'A_KEY' < 'B' < 'b', because uppercase ASCII sorts before
// lowercase. The value ' spaced ' is written untrimmed. The header is followed by one blank line,
// and with no entries the output is just the header and that line.
TEST(CredentialsTest, FormatSortsByKeyAfterTheHeader) {
  CredentialEntries entries = {{"b", "2"}, {"B", "1"}, {"A_KEY", " spaced "}};
  EXPECT_EQ(format_credentials(entries, kCredentialsToolHeader),
            "# Environment variables for agent skills\n"
            "# Auto-managed by env_config tool\n"
            "\n"
            "A_KEY= spaced \n"
            "B=1\n"
            "b=2\n");
  EXPECT_EQ(format_credentials({}, kCredentialsSyncHeader),
            "# Environment variables for agent\n"
            "# Auto-managed - synced from config.json on startup\n\n");
}

// The first call creates both missing folders and an empty file and reports true. The second call,
// on an existing file, reports false, keeps the content, and still brings a loosened 0644 mode
// back to 0600.
TEST(CredentialsTest, EnsureCreatesFolderAndPrivateFile) {
  TempDir dir;
  auto file = dir.path() / "a" / "b" / ".env";
  auto created = ensure_credentials_file(file);
  ASSERT_TRUE(created.has_value()) << created.error().message;
  EXPECT_TRUE(*created);
  EXPECT_EQ(read_text(file), "");
  EXPECT_EQ(mode_of(file), 0600u);

  write_text(file, "A=1\n");
  ::chmod(file.c_str(), 0644);
  created = ensure_credentials_file(file);
  ASSERT_TRUE(created.has_value());
  EXPECT_FALSE(*created);
  EXPECT_EQ(read_text(file), "A=1\n");
  EXPECT_EQ(mode_of(file), 0600u);
}

// A directory at the file's path, and a regular file where a parent folder should be, both give an
// error instead of a file.
TEST(CredentialsTest, EnsureRefusesWhatIsNotAFile) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / ".env");
  EXPECT_FALSE(ensure_credentials_file(dir.path() / ".env").has_value());
  auto blocker = dir.write("plain", "x");
  EXPECT_FALSE(ensure_credentials_file(blocker / ".env").has_value());
}

// The rewrite drops the hand comment and the blank line, trims ' Z = 26 ', sorts the keys and puts
// the tool header first. The folder listing shows no temporary file left beside .env.
TEST(CredentialsTest, UpdateRewritesCanonicallyWithPrivateMode) {
  TempDir dir;
  auto file = dir.write(".env", "# mine\n\n Z = 26 \nA=1\n");
  ::chmod(file.c_str(), 0644);
  auto written = update_credentials(file, [](CredentialEntries& entries) {
    entries.push_back({"M", "13"});
    return true;
  });
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_TRUE(*written);
  EXPECT_EQ(read_text(file), std::string(kCredentialsToolHeader) + "\nA=1\nM=13\nZ=26\n");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(testing_support::dir_entries(dir.path()), std::vector<std::string>{".env"});
}

// A callback that returns false means nothing is written, so the missing file is not even created.
TEST(CredentialsTest, UpdateThatChangesNothingWritesNothing) {
  TempDir dir;
  auto file = dir.path() / ".env";
  auto written = update_credentials(file, [](CredentialEntries&) { return false; });
  ASSERT_TRUE(written.has_value());
  EXPECT_FALSE(*written);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(CredentialsTest, UpdateCreatesAMissingFilePrivate) {
  TempDir dir;
  auto file = dir.path() / ".env";
  auto written = update_credentials(file, [](CredentialEntries& entries) {
    entries.push_back({"K", "v"});
    return true;
  });
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(mode_of(file), 0600u);
}

// Eight threads each add ten distinct keys to one file through update_credentials. All 80 must be
// there at the end, so no update may overwrite another's result.
TEST(CredentialsTest, ConcurrentUpdatesLoseNothing) {
  TempDir dir;
  auto file = dir.path() / ".env";
  constexpr int kThreads = 8;
  constexpr int kPerThread = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string key = "K" + std::to_string(t) + "_" + std::to_string(i);
        auto written = update_credentials(file, [&](CredentialEntries& entries) {
          entries.push_back({key, "value-" + key});
          return true;
        });
        EXPECT_TRUE(written.has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto entries = read_credential_entries(file);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries->size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace kiv
