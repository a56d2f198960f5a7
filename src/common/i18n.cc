#include "common/i18n.h"

#include <opencc/opencc.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "common/environment.h"
#include "common/log.h"
#include "common/text_util.h"
#include "common/no_destructor.h"
#include "common/utf8.h"

namespace kiv::i18n {
namespace {

// Index into SUPPORTED, or kUnset before the language is first resolved.
constexpr int kUnset = -1;
std::atomic<int> g_language{kUnset};

int index_of(std::string_view code) {
  for (size_t i = 0; i < SUPPORTED.size(); ++i) {
    if (SUPPORTED[i] == code) return static_cast<int>(i);
  }
  return kUnset;
}

struct Phrase {
  std::string_view simplified;
  std::string_view traditional;
};

// Terms whose Taiwan usage differs from a character-by-character conversion. Applied in this
// order, so longer terms come before the shorter ones they contain ("文件夹" before "文件").
constexpr Phrase kPhrases[] = {
    {"默认", "預設"},   {"内存", "記憶體"},   {"配置", "設定"}, {"进程", "處理程序"},
    {"目录", "目錄"},   {"文件夹", "資料夾"}, {"文件", "檔案"}, {"视频", "影片"},
    {"图片", "圖片"},   {"影象", "影像"},     {"图像", "影像"}, {"链接", "連結"},
    {"数据", "資料"},   {"信息", "資訊"},     {"支持", "支援"}, {"定时", "排程"},
    {"运行", "執行"},   {"账号", "帳號"},     {"密码", "密碼"}, {"凭据", "憑證"},
    {"端口", "埠"},     {"服务", "服務"},     {"激活", "啟用"}, {"通道", "管道"},
    {"终端", "終端機"}, {"主控台", "控制台"}, {"创建", "建立"}, {"计算机", "電腦"},
};

// The fallback character table: the character at position i of the first string converts to the
// character at position i of the second.
constexpr std::string_view kSimplifiedChars =
    "与专业东丢两严个丰临为举么义乐乔习书乱于云产亲仅从仓们价众优"
    "伙会伟传体余侧倾储儿关兴兽内册写冲决况准减几凭凯击划则刚创删"
    "别剥办务动区华协单占厂历压参双发变叙台号后吗听启员响嚣团国图"
    "场坏块声处备复够头夹妩姗娇娱婶学宝实宠审宽对导将尝尽层属币师"
    "带帧帮幂干并广庆库应开异弃张弹强归当录彦彻征径忆态总悦惯戏战"
    "户执扩扫抛抢护报拟拥拦择换据数断无旧时昵显晓暂术机杂权条来杰"
    "极构枪标树样档桦梦检欢残毕气汇汉汤没泄泼洁测浏润涩淀渊温游湾"
    "湿滞满滤灵灿炀点炼烦热爱爷状独猪环现瑶电画监盖盘着睁码础确离"
    "种积称稳竞笔签简类粤紧纠红约级纪纯纳线组细织终绍经结绘给络绝"
    "统继绪续维综缀缓编缩网罗羁职联聪脑脚脱腾舰艺节苍苏范荐获萝蔼"
    "虑补装见观规视览觉触计订认讨让训议讯记讲许论设访证识诉诊词译"
    "试诚话询该详语误说请读谁调谢谨谱贝负责贤败账货质费资赋赖赘轩"
    "转轮软轻载较辑输边达过运还这进远违连迟适选递逻遥邮邻采释里鉴"
    "针钉钟钥钮钱铁链销锁错锤键镜长闭问闲间闺闻闽阅队阳际陆陕险随"
    "隐难静韩页项顺须顾预领频题额风飞饭饰馆馈馏马驻驿验骤鱼鸡麦齐";
constexpr std::string_view kTraditionalChars =
    "與專業東丟兩嚴個豐臨為舉麼義樂喬習書亂於雲產親僅從倉們價眾優"
    "夥會偉傳體餘側傾儲兒關興獸內冊寫沖決況準減幾憑凱擊劃則剛創刪"
    "別剝辦務動區華協單佔廠歷壓參雙發變敘臺號後嗎聽啟員響囂團國圖"
    "場壞塊聲處備復夠頭夾嫵姍嬌娛嬸學寶實寵審寬對導將嘗盡層屬幣師"
    "帶幀幫冪幹並廣慶庫應開異棄張彈強歸當錄彥徹徵徑憶態總悅慣戲戰"
    "戶執擴掃拋搶護報擬擁攔擇換據數斷無舊時暱顯曉暫術機雜權條來傑"
    "極構槍標樹樣檔樺夢檢歡殘畢氣匯漢湯沒洩潑潔測瀏潤澀澱淵溫遊灣"
    "溼滯滿濾靈燦煬點煉煩熱愛爺狀獨豬環現瑤電畫監蓋盤著睜碼礎確離"
    "種積稱穩競筆籤簡類粵緊糾紅約級紀純納線組細織終紹經結繪給絡絕"
    "統繼緒續維綜綴緩編縮網羅羈職聯聰腦腳脫騰艦藝節蒼蘇範薦獲蘿藹"
    "慮補裝見觀規視覽覺觸計訂認討讓訓議訊記講許論設訪證識訴診詞譯"
    "試誠話詢該詳語誤說請讀誰調謝謹譜貝負責賢敗帳貨質費資賦賴贅軒"
    "轉輪軟輕載較輯輸邊達過運還這進遠違連遲適選遞邏遙郵鄰採釋裡鑑"
    "針釘鐘鑰鈕錢鐵鏈銷鎖錯錘鍵鏡長閉問閒間閨聞閩閱隊陽際陸陝險隨"
    "隱難靜韓頁項順須顧預領頻題額風飛飯飾館饋餾馬駐驛驗驟魚雞麥齊";

// Byte length of the UTF-8 sequence a lead byte announces (1 for ASCII and stray bytes).
size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  return 1;
}

using CharTable = std::unordered_map<std::string_view, std::string_view>;

CharTable build_char_table() {
  CharTable table;
  size_t s = 0;
  size_t t = 0;
  while (s < kSimplifiedChars.size() && t < kTraditionalChars.size()) {
    const size_t s_len = sequence_length(static_cast<unsigned char>(kSimplifiedChars[s]));
    const size_t t_len = sequence_length(static_cast<unsigned char>(kTraditionalChars[t]));
    table.emplace(kSimplifiedChars.substr(s, s_len), kTraditionalChars.substr(t, t_len));
    s += s_len;
    t += t_len;
  }
  return table;
}

const CharTable& char_table() {
  // Built once and never destroyed: conversions may still run on other threads at exit.
  static const NoDestructor<CharTable> table(build_char_table());
  return *table;
}

std::string replace_phrases(std::string_view text) {
  std::string out(text);
  for (const Phrase& phrase : kPhrases) {
    size_t pos = out.find(phrase.simplified);
    if (pos == std::string::npos) continue;
    std::string replaced;
    replaced.reserve(out.size());
    size_t from = 0;
    for (; pos != std::string::npos; pos = out.find(phrase.simplified, from)) {
      replaced.append(out, from, pos - from);
      replaced.append(phrase.traditional);
      from = pos + phrase.simplified.size();
    }
    replaced.append(out, from);
    out = std::move(replaced);
  }
  return out;
}

std::string replace_chars(std::string_view text) {
  const CharTable& table = char_table();
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t len = sequence_length(static_cast<unsigned char>(text[i]));
    if (len > 1 && i + len <= text.size()) {
      // Table keys are whole, valid characters, so a hit can only start at a real character;
      // anything else is copied a byte at a time.
      auto it = table.find(text.substr(i, len));
      if (it != table.end()) {
        out.append(it->second);
        i += len;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

// One OpenCC converter for the process, opened on first use. A converter is not documented as
// safe for concurrent conversions, so conversions are serialised; they are short and CPU-only.
class OpenCcConverter {
 public:
  static OpenCcConverter& instance() {
    // Never destroyed: another thread may be converting while the process exits.
    static NoDestructor<OpenCcConverter> converter;
    return *converter;
  }

  // The converted text, or nullopt when OpenCC is unavailable or the conversion failed.
  std::optional<std::string> convert(std::string_view text) {
    if (handle_ == nullptr) return std::nullopt;
    std::lock_guard<std::mutex> lock(mu_);
    char* converted = nullptr;
    try {
      converted = opencc_convert_utf8(handle_, text.data(), text.size());
    } catch (...) {
      converted = nullptr;
    }
    if (converted == nullptr) {
      LOG_WARNING("[i18n] OpenCC conversion failed, using built-in tables: {}", last_error());
      return std::nullopt;
    }
    std::string out(converted);
    opencc_convert_utf8_free(converted);
    return out;
  }

 private:
  friend class NoDestructor<OpenCcConverter>;
  OpenCcConverter() {
    opencc_t handle = failed_handle();
    try {
      // A bare file name is looked up in OpenCC's data folder; a missing data package makes the
      // open fail, which is handled like a missing library.
      handle = opencc_open("s2twp.json");
    } catch (...) {
      handle = failed_handle();
    }
    if (handle == failed_handle() || handle == nullptr) {
      LOG_WARNING("[i18n] OpenCC unavailable, using built-in tables: {}", last_error());
      return;
    }
    handle_ = handle;
  }

  static opencc_t failed_handle() { return reinterpret_cast<opencc_t>(static_cast<intptr_t>(-1)); }

  static std::string last_error() {
    const char* error = opencc_error();
    return error != nullptr ? error : "unknown error";
  }

  std::mutex mu_;
  opencc_t handle_ = nullptr;  // Set once in the constructor; nullptr when unavailable.
};

std::optional<std::string> from_env(const Environment& env, std::string_view name) {
  std::optional<std::string> value = env.get(name);
  if (!value || value->empty()) return std::nullopt;
  return normalize_language(*value);
}

}  // namespace

std::optional<std::string> normalize_language(std::string_view value) {
  std::string v = ascii_lower(trim_ascii(value));
  std::replace(v.begin(), v.end(), '_', '-');
  if (v.empty() || v == "auto") return std::nullopt;
  auto starts_with = [&v](std::string_view prefix) { return v.starts_with(prefix); };
  if (starts_with("zh-tw") || starts_with("zh-hk") || v.find("hant") != std::string::npos) {
    return std::string(ZH_HANT);
  }
  if (starts_with("zh") || starts_with("chinese")) return std::string(ZH);
  if (starts_with("en") || starts_with("english")) return std::string(EN);
  return std::nullopt;
}

std::optional<std::string> language_from_locale_name(std::string_view locale_name) {
  std::string_view base = locale_name.substr(0, locale_name.find('@'));
  const size_t dot = base.find('.');
  std::string_view language = base.substr(0, dot);
  std::string_view encoding = dot == std::string_view::npos ? "" : base.substr(dot + 1);
  if (auto code = normalize_language(language)) return code;
  return normalize_language(encoding);
}

std::string detect_language(const Environment& env) {
  const std::optional<std::string> cloud = env.get("CLOUD_DEPLOYMENT_ID");
  if (cloud && !cloud->empty()) return std::string(ZH);
  // The system-wide preference of macOS has no counterpart on Linux; the locale below covers it.
  for (std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto code = from_env(env, name)) return *code;
  }
  // Copied at once: a later setlocale may overwrite the buffer.
  const char* current = std::setlocale(LC_MESSAGES, nullptr);
  if (current != nullptr) {
    if (auto code = language_from_locale_name(std::string(current))) return *code;
  }
  return std::string(DEFAULT_LANG);
}

std::string detect_language() { return detect_language(process_env()); }

std::string resolve_language(const std::optional<std::string>& configured) {
  std::optional<std::string> code;
  if (configured) code = normalize_language(*configured);
  if (!code) code = detect_language();
  g_language.store(index_of(*code));
  return *code;
}

std::string get_language() {
  int index = g_language.load();
  if (index == kUnset) {
    // Two first callers may both detect; the first store wins and both answer with it.
    const int detected = index_of(detect_language());
    if (g_language.compare_exchange_strong(index, detected)) index = detected;
  }
  return std::string(SUPPORTED[static_cast<size_t>(index)]);
}

bool is_zh() {
  const std::string language = get_language();
  return language == ZH || language == ZH_HANT;
}

std::string t(std::string_view zh, std::string_view en) {
  const std::string language = get_language();
  if (language == ZH_HANT) return to_traditional(zh);
  if (language == ZH) return std::string(zh);
  return std::string(en);
}

std::string to_traditional(std::string_view text) {
  if (text.empty()) return std::string();
  std::string phrased = replace_phrases(text);
  // OpenCC rejects malformed UTF-8 and stops at a NUL; such texts take the built-in path, which
  // keeps every byte it does not know.
  if (utf8::is_valid(phrased) && phrased.find('\0') == std::string::npos) {
    if (auto converted = OpenCcConverter::instance().convert(phrased)) return *converted;
  }
  return replace_chars(phrased);
}

std::string to_traditional_builtin(std::string_view text) {
  if (text.empty()) return std::string();
  return replace_chars(replace_phrases(text));
}

void reset_language_for_test() { g_language.store(kUnset); }

}  // namespace kiv::i18n
