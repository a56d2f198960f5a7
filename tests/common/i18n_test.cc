/*
 * Tests language handling. Free-form names and locale strings are normalized to one of the
 * supported codes, and the language is detected from environment variables in a fixed order. The
 * resolved language is kept process-wide, t() picks a message, and simplified text is converted to
 * traditional. Because the environment and the resolved language are shared by the whole process,
 * the two guards swap them for a scope and put them back.
 */
#include "common/i18n.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "common/environment.h"

namespace kiv::i18n {
namespace {

// Replaces the process-wide environment for the scope.
class EnvironmentGuard {
 public:
  // The current environment is copied first, so the destructor can restore it.
  explicit EnvironmentGuard(Environment::Map vars) : saved_(process_env()) {
    process_env() = Environment(std::move(vars));
  }
  ~EnvironmentGuard() { process_env() = saved_; }

 private:
  Environment saved_;
};

// Restores the resolved language when the test ends.
class LanguageGuard {
 public:
  LanguageGuard() : saved_(get_language()) {}
  // Restoring goes through resolve_language, so the saved code is stored again as the current
  // language.
  ~LanguageGuard() { resolve_language(saved_); }

 private:
  std::string saved_;
};

TEST(I18nNormalize, Table) {
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  };
  // Case, surrounding spaces and "_" versus "-" are ignored. Full names map to codes, and "Hant"
  // or a TW/HK region gives zh-Hant. Unknown names, "auto" and blanks give nullopt.
  const Case cases[] = {
      {"zh_TW", "zh-Hant"},      {"zh-HK", "zh-Hant"},
      {"zh-Hant-TW", "zh-Hant"}, {"Hant", "zh-Hant"},
      {"ZH-cn", "zh"},           {"zh", "zh"},
      {"  Chinese ", "zh"},      {"english", "en"},
      {"en_US", "en"},           {"EN", "en"},
      {"fr", std::nullopt},      {"auto", std::nullopt},
      {" AUTO ", std::nullopt},  {"", std::nullopt},
      {"   ", std::nullopt},     {"C", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_language(c.input), c.expected) << "input: '" << c.input << "'";
  }
}

TEST(I18nNormalize, LocaleNames) {
  struct Case {
    std::string locale;
    std::optional<std::string> expected;
  };
  // The encoding after "." is ignored, and "C", "POSIX" and unknown languages give nullopt.
  const Case cases[] = {
      {"zh_CN.UTF-8", "zh"},         {"zh_TW.UTF-8", "zh-Hant"},    {"en_GB.ISO-8859-1", "en"},
      {"fr_FR.UTF-8", std::nullopt}, {"C", std::nullopt},           {"C.UTF-8", std::nullopt},
      {"POSIX", std::nullopt},       {"sr_RS@latin", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(language_from_locale_name(c.locale), c.expected) << "locale: " << c.locale;
  }
}

TEST(I18nDetect, Order) {
  struct Case {
    const char* name;
    Environment::Map env;
    std::string expected;
  };
  // A non-empty CLOUD_DEPLOYMENT_ID forces zh. After that come LC_ALL, LC_MESSAGES and LANG in
  // that order, and an empty or unrecognised value moves on to the next one.
  const Case cases[] = {
      {"cloud deployment wins over every locale",
       {{"CLOUD_DEPLOYMENT_ID", "dep-1"}, {"LC_ALL", "en_US.UTF-8"}, {"LANG", "en_US.UTF-8"}},
       "zh"},
      {"empty cloud id is ignored", {{"CLOUD_DEPLOYMENT_ID", ""}, {"LANG", "en_US.UTF-8"}}, "en"},
      {"unrecognised LC_MESSAGES falls through to LANG",
       {{"LC_MESSAGES", "fr_FR.UTF-8"}, {"LANG", "zh_CN.UTF-8"}},
       "zh"},
      {"LC_ALL before LC_MESSAGES",
       {{"LC_ALL", "zh_TW.UTF-8"}, {"LC_MESSAGES", "en_US.UTF-8"}},
       "zh-Hant"},
      {"empty LC_ALL is skipped", {{"LC_ALL", ""}, {"LANG", "zh_HK.UTF-8"}}, "zh-Hant"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detect_language(Environment(c.env)), c.expected) << c.name;
  }
}

TEST(I18nDetect, NothingRecognisedGivesASupportedCode) {
  // The last sources are the process locale and English; either way one of the three codes.
  const std::string code = detect_language(Environment(Environment::Map{{"LANG", "fr_FR.UTF-8"}}));
  EXPECT_NE(std::find(SUPPORTED.begin(), SUPPORTED.end(), code), SUPPORTED.end()) << code;
}

TEST(I18nResolve, ConfiguredValueOrDetection) {
  LanguageGuard language;
  EnvironmentGuard env(Environment::Map{{"LANG", "zh_CN.UTF-8"}});
  struct Case {
    std::optional<std::string> configured;
    std::string expected;
  };
  // A recognised configured value wins. Unrecognised, "auto", empty or absent values fall back to
  // detection, which gives zh from LANG=zh_CN here. resolve_language also sets what get_language()
  // returns.
  const Case cases[] = {
      {"zh_TW", "zh-Hant"}, {"ZH-cn", "zh"}, {"english", "en"},    {"fr", "zh"},
      {"auto", "zh"},       {"", "zh"},      {std::nullopt, "zh"}, {" zh-hant ", "zh-Hant"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_language(c.configured), c.expected) << c.configured.value_or("<absent>");
    EXPECT_EQ(get_language(), c.expected) << c.configured.value_or("<absent>");
  }
}

TEST(I18nResolve, FirstGetDetectsOnceAndKeepsIt) {
  LanguageGuard language;
  // After the reset, the first get_language() detects from the environment. The answer is then
  // kept, so the later switch to en_US has no effect.
  reset_language_for_test();
  {
    EnvironmentGuard env(Environment::Map{{"LANG", "zh_TW.UTF-8"}});
    EXPECT_EQ(get_language(), "zh-Hant");
  }
  EnvironmentGuard env(Environment::Map{{"LANG", "en_US.UTF-8"}});
  EXPECT_EQ(get_language(), "zh-Hant");
}

TEST(I18nText, PicksByLanguage) {
  LanguageGuard language;
  struct Case {
    std::string language;
    std::string expected;
    bool zh;
  };
  // zh-Hant picks the Chinese message and counts as Chinese for is_zh().
  const Case cases[] = {
      {"zh", "已中止", true},
      {"en", "Cancelled", false},
      {"zh-Hant", "已中止", true},
  };
  for (const Case& c : cases) {
    resolve_language(c.language);
    EXPECT_EQ(t("已中止", "Cancelled"), c.expected) << c.language;
    EXPECT_EQ(is_zh(), c.zh) << c.language;
  }
  resolve_language("zh-Hant");
  // Under zh-Hant, t() converts the Chinese message to traditional.
  EXPECT_EQ(t("默认配置文件夹", "Default config folder"), "預設設定資料夾");
}

TEST(I18nTraditional, BuiltinTables) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // The built-in conversion applies whole phrases from its phrase table, then single characters.
  // Anything else, including malformed bytes, is copied unchanged.
  const Case cases[] = {
      {"", ""},
      {"默认配置文件夹", "預設設定資料夾"},
      {"文件", "檔案"},
      {"计算机", "電腦"},
      {"已中止", "已中止"},
      // Character by character: only 软 is in the table.
      {"软件", "軟件"},
      // First and last entries of the character table.
      {"与齐", "與齊"},
      // ASCII, characters outside the tables and malformed bytes are kept.
      {"port 端口 ok", "port 埠 ok"},
      {std::string("数据\xff\xe4"), std::string("資料\xff\xe4")},
      {std::string("\xe4数据"), std::string("\xe4資料")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_traditional_builtin(c.input), c.expected) << c.input;
  }
}

TEST(I18nTraditional, OpenCcWithPhrasesFirst) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Whole phrases are converted first, and the converter handles the rest with Taiwan vocabulary.
  // Malformed UTF-8 falls back to the built-in conversion.
  const Case cases[] = {
      {"", ""},
      // Taiwan vocabulary the character table cannot give.
      {"软件", "軟體"},
      {"鼠标", "滑鼠"},
      // The phrase table runs first, so the converter never sees 配置.
      {"默认配置文件夹", "預設設定資料夾"},
      {"已中止", "已中止"},
      // Malformed text takes the built-in path and keeps its bytes.
      {std::string("数据\xff"), std::string("資料\xff")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_traditional(c.input), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace kiv::i18n
