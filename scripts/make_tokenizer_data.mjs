// Converts the byte-pair encodings shipped by the npm package js-tiktoken (MIT) into the data files
// the C++ tokenizer reads: data/tokenizers/<encoding>.bpe.
//
// Usage (the package is resolved from the current directory, so it never enters the repository):
//   mkdir -p /tmp/tok && cd /tmp/tok && npm install js-tiktoken@1.0.21
//   node /path/to/repo/scripts/make_tokenizer_data.mjs [/path/to/repo/data/tokenizers]
//
// File format, line by line (UTF-8, "\n" line ends):
//   # comment lines (only before "pattern")
//   pattern <PCRE2 pattern, rest of the line>
//   special <token text> <rank>       (zero or more; informational, never matched in input)
//   ranks <count>
//   <base64 of the token bytes> <rank> (exactly <count> lines, any order)
//
// The package's patterns are JavaScript regular expressions (flags "u"). The one construct whose
// meaning differs under PCRE2 (UTF + UCP) is \s: JavaScript's white space includes U+FEFF and
// excludes U+0085 and U+180E, PCRE2's is the other way round. The converter therefore spells \s
// and \S out as explicit classes computed here, from this JavaScript engine, so both engines split
// text the same way. Other escapes whose meaning differs (\d, \w, \b, ...) are refused.

import { createRequire } from "node:module";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const ENCODINGS = ["cl100k_base", "p50k_base"];

const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = path.resolve(process.argv[2] ?? path.join(here, "..", "data", "tokenizers"));
const require = createRequire(path.join(process.cwd(), "package.json"));

async function load(spec) {
  return import(pathToFileURL(require.resolve(spec)).href);
}

// The package's version, for the header of each file (its package.json is not an export).
function packageVersion() {
  let dir = path.dirname(require.resolve("js-tiktoken"));
  while (!existsSync(path.join(dir, "package.json"))) dir = path.dirname(dir);
  return JSON.parse(readFileSync(path.join(dir, "package.json"), "utf8")).version;
}
const pkgVersion = packageVersion();

// Ranges of code points that JavaScript's /\s/u matches, as PCRE2 class members.
function whiteSpaceMembers() {
  const re = /\s/u;
  const ranges = [];
  for (let cp = 0; cp <= 0x10ffff; ++cp) {
    if (cp >= 0xd800 && cp <= 0xdfff) continue;
    if (!re.test(String.fromCodePoint(cp))) continue;
    const last = ranges[ranges.length - 1];
    if (last && last[1] === cp - 1) last[1] = cp;
    else ranges.push([cp, cp]);
  }
  const hex = (cp) => `\\x{${cp.toString(16).toUpperCase()}}`;
  return ranges.map(([a, b]) => (a === b ? hex(a) : `${hex(a)}-${hex(b)}`)).join("");
}

// Rewrites a JavaScript ("u" flag) pattern into PCRE2 syntax with the same meaning.
function toPcre2(js) {
  const ws = whiteSpaceMembers();
  const allowed = new Set(["p", "P", "r", "n", "t", "s", "S"]);
  let out = "";
  let inClass = false;
  for (let i = 0; i < js.length; ++i) {
    const c = js[i];
    if (c === "\\") {
      const e = js[++i];
      if (e === undefined) throw new Error("pattern ends in a backslash");
      if (/[A-Za-z0-9]/.test(e) && !allowed.has(e)) {
        throw new Error(`escape \\${e} has no checked PCRE2 equivalent`);
      }
      if (e === "s") out += inClass ? ws : `[${ws}]`;
      else if (e === "S") {
        if (inClass) throw new Error("\\S inside a class is not supported");
        out += `[^${ws}]`;
      } else out += `\\${e}`;
      continue;
    }
    if (c === "[" && !inClass) inClass = true;
    else if (c === "]" && inClass) inClass = false;
    out += c;
  }
  if (inClass) throw new Error("unterminated class");
  return out;
}

function convert(name, data) {
  const ranks = [];
  for (const line of data.bpe_ranks.split("\n")) {
    if (!line) continue;
    const [, offsetStr, ...tokens] = line.split(" ");
    const offset = Number.parseInt(offsetStr, 10);
    tokens.forEach((token, i) => ranks.push([token, offset + i]));
  }
  const seen = new Set();
  for (const [token, rank] of ranks) {
    if (seen.has(token)) throw new Error(`${name}: duplicate token ${token}`);
    seen.add(token);
    if (!Number.isInteger(rank) || rank < 0) throw new Error(`${name}: bad rank ${rank}`);
  }
  const pattern = toPcre2(data.pat_str);
  if (/[\r\n]/.test(pattern)) throw new Error(`${name}: pattern holds a line break`);
  const lines = [
    `# ${name}: byte-pair ranks of the published encoding, converted from js-tiktoken ${pkgVersion}`,
    `# (MIT licence) by scripts/make_tokenizer_data.mjs. Do not edit by hand.`,
    `# source pattern: ${data.pat_str}`,
    `pattern ${pattern}`,
  ];
  for (const [text, rank] of Object.entries(data.special_tokens)) {
    if (/\s/.test(text)) throw new Error(`${name}: special token with white space`);
    lines.push(`special ${text} ${rank}`);
  }
  lines.push(`ranks ${ranks.length}`);
  for (const [token, rank] of ranks) lines.push(`${token} ${rank}`);
  const file = path.join(outDir, `${name}.bpe`);
  writeFileSync(file, lines.join("\n") + "\n");
  console.log(`${file}: ${ranks.length} ranks, ${Object.keys(data.special_tokens).length} special`);
}

mkdirSync(outDir, { recursive: true });
for (const name of ENCODINGS) {
  const mod = await load(`js-tiktoken/ranks/${name}`);
  convert(name, mod.default);
}
