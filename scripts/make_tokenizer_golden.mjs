// Prints the golden token counts (and a few token id sequences) that tests/models/tokenizer_test.cc
// holds, computed with the npm package js-tiktoken (special-token texts encoded as ordinary text).
//
// Usage (the package is resolved from the current directory, as for make_tokenizer_data.mjs):
//   cd /tmp/tok && node /path/to/repo/scripts/make_tokenizer_golden.mjs > /tmp/golden.inc
// then paste the two tables into the test.
//
// A case is `text` (or raw `bytes`, decoded the way a UTF-8 decoder does: each ill-formed part
// becomes U+FFFD) repeated `repeat` times.

import { createRequire } from "node:module";
import path from "node:path";
import { pathToFileURL } from "node:url";

const require = createRequire(path.join(process.cwd(), "package.json"));
const { getEncoding } = await import(pathToFileURL(require.resolve("js-tiktoken")).href);

const ENCODINGS = ["cl100k_base", "p50k_base"];

const CASES = [
  ["empty", ""],
  ["ascii_words", "hello world"],
  ["ascii_sentence", "The quick brown fox jumps over the lazy dog."],
  ["capitalised", "Hello, World! HELLO WORLD hello World"],
  ["punctuation", "!!!???...,,,;;;::: --- ___ /// \\\\ ~~~"],
  ["brackets_quotes", "(x) [y] {z} <w> \"quoted\" 'single' `back`"],
  ["contractions", "I'm you're they've he'll she'd it's don't"],
  ["contractions_upper", "I'M YOU'RE THEY'VE HE'LL SHE'D IT'S DON'T"],
  ["apostrophe_runs", "'s's's''' 'll 've"],
  ["digits", "1234567890"],
  ["numbers_mixed", "3.14159 2,718 1e10 -42 +7 0x1F 1_000_000"],
  ["other_numerals", "\u0663\u0664\u0665 \u216B \u00BD \u2460\u2461"],
  ["code", "def f(x):\n    return x * 2\n\n\nprint(f(21))  # 42\n"],
  ["json", '{"name": "kiv", "tags": ["a", "b"], "n": 3, "ok": true}'],
  ["url", "https://example.com/path/to/page?query=1&lang=zh-CN#top"],
  ["long_word", "pneumonoultramicroscopicsilicovolcanoconiosis"],
  ["long_letter_run", "a", 1500],
  ["long_syllable_run", "abc", 500],
  ["long_hex_run", "0123456789abcdef", 64],
  ["spaces_4", "    "],
  ["spaces_run", " ", 1000],
  ["spaces_between", "a     b      c"],
  ["leading_trailing", "  leading and trailing  "],
  ["tabs", "\t\t\tx\ty\t"],
  ["newlines_only", "\n", 50],
  ["mixed_line_ends", "line1\nline2\r\nline3\rline4\n\n  \n\t\n"],
  ["space_newline_runs", "a  \n\n  b \n c\n\n\n\nd    \n"],
  ["vertical_tab_form_feed", "a\u000Bb\u000Cc"],
  ["nbsp_and_wide_space", "a\u00A0b c\u3000d\u2003e"],
  ["line_paragraph_separators", "a\u2028b\u2029c"],
  ["next_line_control", "a\u0085b \u0085 c"],
  ["byte_order_mark", "\uFEFFstart mid\uFEFFdle \uFEFF end"],
  ["mongolian_separator", "a\u180Eb \u180E c"],
  ["zero_width", "a\u200Bb\u200Cc\u200Dd\u2060e"],
  ["chinese", "你好，世界！"],
  ["chinese_sentence", "我们今天去公园散步，天气非常好。明天可能会下雨。"],
  ["chinese_long", "中文分词测试", 300],
  ["traditional_chinese", "繁體中文測試：這是一個句子。"],
  ["japanese", "こんにちは、世界。カタカナとひらがな、漢字。"],
  ["korean", "안녕하세요 세계, 반갑습니다."],
  ["chinese_english_mixed", "我喜欢用Python写代码，also C++ 和 Rust。"],
  ["emoji_single", "😀"],
  ["emoji_run", "😀😃😄😁😆😅🤣😂"],
  ["emoji_in_text", "Party time 🎉🎉 let's go! 🚀"],
  ["emoji_skin_tones", "👍🏻👍🏼👍🏽👍🏾👍🏿"],
  ["emoji_zwj_family", "👨‍👩‍👧‍👦"],
  ["emoji_zwj_profession", "🧑🏿‍💻 👩🏽‍🔬"],
  ["emoji_rainbow_flag", "🏳️‍🌈"],
  ["emoji_flags", "🇨🇳🇺🇸🇯🇵🇩🇪"],
  ["emoji_variation_selector", "❤️ ☺️ ✔️ ©️"],
  ["emoji_chinese", "今天很开心😊，明天见👋🏽！"],
  ["mixed_scripts", "Hello 世界 Привет мир مرحبا بالعالم שלום नमस्ते Ελληνικά"],
  ["thai", "สวัสดีครับ ยินดีต้อนรับ"],
  ["combining_marks", "cafe\u0301 nai\u0308ve Z\u0351\u0363a\u0364lgo\u0315"],
  ["precomposed_accents", "café naïve façade Ångström Øre"],
  ["math_symbols", "∑ x² ≤ ∞ → ∀ε>0 ∃δ √2 ≠ π"],
  ["currency", "$100 €200 ¥300 £400 ₹500"],
  ["private_use", "\uE000\uE001 \u{F0000}"],
  ["replacement_char", "\uFFFD\uFFFD x"],
  ["special_endoftext", "<|endoftext|>"],
  ["special_in_text", "Q: hi<|endoftext|>\n\n\nA: "],
  ["special_others", "<|fim_prefix|><|fim_middle|><|fim_suffix|><|endofprompt|>"],
  ["special_lookalike", "<|endoftext |> <| endoftext|> <|ENDOFTEXT|>"],
  [
    "prompt_shape",
    "You are a helpful assistant.<|endoftext|>\n\n\nQ: 你好\n\n\nA: 你好！<|endoftext|>\nQ: bye\nA: ",
  ],
  ["invalid_lone_byte", { bytes: [0x61, 0xff, 0x62] }],
  ["invalid_truncated", { bytes: [0xe4, 0xbd, 0x20, 0x61] }],
  ["invalid_surrogate", { bytes: [0x78, 0xed, 0xa0, 0x80, 0x79] }],
  ["invalid_overlong", { bytes: [0xc0, 0xaf, 0x2f, 0xe0, 0x80, 0xaf] }],
  ["invalid_continuations", { bytes: [0x80, 0x80, 0x80, 0xbf, 0x41] }],
  ["invalid_at_end", { bytes: [0x68, 0x69, 0xf0, 0x9f, 0x98] }],
];

// A few strings whose whole token sequence is checked, not only the count.
const ID_CASES = [
  "hello world",
  "Hello, 世界! 👋🏽",
  "  \n\tcode(x)\n",
  "<|endoftext|> 12345",
];

const decoder = new TextDecoder("utf-8");

function caseText(value) {
  return typeof value === "string" ? value : decoder.decode(Uint8Array.from(value.bytes));
}

// The C++ literal for a case: printable text as it is, invisible and control characters escaped
// (octal byte escapes are always three digits, so nothing after them is swallowed).
function cppLiteral(value) {
  const octal = (b) => "\\" + b.toString(8).padStart(3, "0");
  if (typeof value !== "string") return '"' + value.bytes.map(octal).join("") + '"';
  let out = "";
  for (const ch of value) {
    const cp = ch.codePointAt(0);
    if (ch === '"') out += '\\"';
    else if (ch === "\\") out += "\\\\";
    else if (ch === "\n") out += "\\n";
    else if (ch === "\t") out += "\\t";
    else if (ch === "\r") out += "\\r";
    else if (cp < 0x20 || cp === 0x7f) out += octal(cp);
    else if (cp < 0x7f) out += ch;
    else if (cp < 0xa0) out += [...Buffer.from(ch, "utf8")].map(octal).join("");
    else if (/[\p{C}\p{M}\p{Z}]|\uFE0F|[\u{1F3FB}-\u{1F3FF}]|[\u{1F1E6}-\u{1F1FF}]/u.test(ch)) {
      out += cp > 0xffff ? `\\U${cp.toString(16).toUpperCase().padStart(8, "0")}`
                         : `\\u${cp.toString(16).toUpperCase().padStart(4, "0")}`;
    } else out += ch;
  }
  return `"${out}"`;
}

const encoders = Object.fromEntries(ENCODINGS.map((n) => [n, getEncoding(n)]));
const count = (name, text) => encoders[name].encode(text, [], []).length;

console.log("// name, text, repeat, cl100k_base count, p50k_base count");
for (const [name, value, repeat = 1] of CASES) {
  const text = caseText(value).repeat(repeat);
  const counts = ENCODINGS.map((n) => count(n, text));
  console.log(`    {"${name}", ${cppLiteral(value)}, ${repeat}, ${counts.join(", ")}},`);
}
console.log("\n// encoding, text, token ids");
for (const name of ENCODINGS) {
  for (const text of ID_CASES) {
    const ids = encoders[name].encode(text, [], []);
    console.log(`    {"${name}", ${cppLiteral(text)}, {${ids.join(", ")}}},`);
  }
}
