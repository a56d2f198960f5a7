// A small Markdown renderer for model output. It never parses HTML: every piece of text becomes a
// text node, and elements are built with the DOM API, so nothing the model writes is executed.
// Links keep only http(s), mailto and same-origin paths; images load only from the console's own
// file routes, and an http(s) image of another host only when the person clicks to load it.

import { icon } from './icons.js';
import { t } from './i18n.js';

// The block patterns are re-run over the whole text on every streamed delta, so none of them may
// backtrack over a long line: wherever two runs could share the same characters, the line is
// taken apart in code instead (see fenceOf, headingOf, isTableSeparator).
const FENCE_OPEN = /^ {0,3}(`{3,}|~{3,})([\s\S]*)$/;
const HEADING_OPEN = /^ {0,3}(#{1,6})(?=\s|$)([\s\S]*)$/;
const RULE = /^ {0,3}([-*_])(?:\s*\1){2,}\s*$/;
const QUOTE = /^ {0,3}> ?(.*)$/;
const LIST_ITEM = /^( *)([-*+]|\d{1,9}[.)])(?:\s+(.*)|\s*$)/;
const SEPARATOR_CELL = /^:?-+:?$/;
const ESCAPABLE = '\\`*_{}[]()#+-.!~|>';
const IMAGE_PREFIXES = ['/uploads/', '/api/file', '/preview/'];

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// The URL a link may point to, or null.
export function safeLinkUrl(raw) {
  const href = (raw || '').trim();
  if (!href) return null;
  if (href.startsWith('#')) return href;
  try {
    const url = new URL(href, window.location.origin);
    if (url.protocol === 'http:' || url.protocol === 'https:') {
      if (/^[a-z][a-z0-9+.-]*:/i.test(href)) return url.href;
      // A path without a scheme must stay on this origin ("//host" and "/\host" leave it).
      if (href.startsWith('/') && url.origin === window.location.origin) return url.href;
      return null;
    }
    if (url.protocol === 'mailto:') return url.href;
  } catch {
    return null;
  }
  return null;
}

// The URL an image may load from, or null.
export function safeImageUrl(raw) {
  const src = (raw || '').trim();
  if (!src) return null;
  try {
    const url = new URL(src, window.location.origin);
    if (/^https?:\/\//i.test(src)) return url.href;
    if (src.startsWith('/') && url.origin === window.location.origin &&
        IMAGE_PREFIXES.some((p) => url.pathname.startsWith(p))) {
      return url.href;
    }
  } catch {
    return null;
  }
  return null;
}

// True for a URL of this console's own origin.
export function isOwnUrl(url) {
  try {
    return new URL(url, window.location.origin).origin === window.location.origin;
  } catch {
    return false;
  }
}

// The pictures of other hosts the person asked for in this page's life (by address): answers are
// rendered again on every streamed delta and history page, and a picture once asked for stays
// shown. Nothing is remembered across reloads.
const loadedRemoteImages = new Set();

// A picture of another host, `src` being an http(s) URL safeImageUrl accepted. Nothing is fetched
// until the person clicks the button, which names the host; the picture is then shown in a frame
// of its own without rights, referrer or cookies (the page's policy admits pictures of the
// console's origin only, so no <img> could show it, and none may).
export function remoteImage(src, label) {
  const host = new URL(src).host;
  const box = el('span', 'md-remote-image');
  box.setAttribute('data-testid', 'remote-image');
  box.dataset.host = host;
  const show = () => {
    const frame = el('iframe', 'md-remote-frame');
    frame.setAttribute('sandbox', '');
    frame.setAttribute('credentialless', '');
    frame.referrerPolicy = 'no-referrer';
    frame.title = label || host;
    frame.src = src;
    box.replaceChildren(frame);
  };
  if (loadedRemoteImages.has(src)) {
    show();
    return box;
  }
  const button = el('button', 'md-remote-load');
  button.type = 'button';
  button.setAttribute('data-testid', 'remote-image-load');
  button.appendChild(icon('image', 14));
  if (label) button.appendChild(el('span', 'md-remote-label', label));
  button.appendChild(el('span', 'md-remote-host', t('chat.loadImage', { host })));
  button.title = src;
  button.addEventListener('click', () => {
    loadedRemoteImages.add(src);
    show();
  });
  box.appendChild(button);
  return box;
}

// ---- Inline -------------------------------------------------------------------------------------

// Finds the "]" that closes the "[" at `open`, honouring nesting and escapes.
function closingBracket(text, open) {
  let depth = 0;
  for (let i = open; i < text.length; i++) {
    const c = text[i];
    if (c === '\\') { i++; continue; }
    if (c === '[') depth++;
    else if (c === ']' && --depth === 0) return i;
  }
  return -1;
}

// Parses "(url "title")" at `start`; answers {url, end} or null.
function linkTarget(text, start) {
  if (text[start] !== '(') return null;
  let depth = 0;
  for (let i = start; i < text.length; i++) {
    const c = text[i];
    if (c === '\\') { i++; continue; }
    if (c === '(') depth++;
    else if (c === ')' && --depth === 0) {
      let inner = text.slice(start + 1, i).trim();
      const titled = inner.match(/^(\S+)\s+(?:"[^"]*"|'[^']*')$/);
      if (titled) inner = titled[1];
      if (inner.startsWith('<') && inner.endsWith('>')) inner = inner.slice(1, -1);
      return { url: inner, end: i + 1 };
    }
  }
  return null;
}

const AUTOLINK = /^(?:https?:\/\/|mailto:)[^\s<>"'`]+/i;

function isWordChar(c) {
  return !!c && /[\p{L}\p{N}]/u.test(c);
}

// Appends the inline content of `text` to `parent`.
export function renderInline(text, parent) {
  let buf = '';
  const flush = () => {
    if (buf) parent.appendChild(document.createTextNode(buf));
    buf = '';
  };
  // Where emphasis opened with `marker` closes, searching from `from`; -1 when nothing closes it.
  // Whether a marker can close depends only on the characters around it, not on the opener, so
  // a later search gives the earlier answer until it passes the closer found: remembering one
  // search per marker keeps a text full of unmatched openers linear (it is re-rendered on every
  // streamed delta).
  const closers = new Map();
  const closerFrom = (c, marker, from) => {
    const known = closers.get(marker);
    if (known && known.from <= from && (known.found < 0 || known.found >= from)) return known.found;
    const double = marker.length === 2;
    let close = from - 1;
    let found = -1;
    while ((close = text.indexOf(marker, close + 1)) > 0) {
      const before = text[close - 1];
      const next = text[close + marker.length];
      if (!double && next === c) { close++; continue; }
      if (/\s/.test(before)) continue;
      if (c === '_' && isWordChar(next)) continue;
      found = close;
      break;
    }
    closers.set(marker, { from, found });
    return found;
  };
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === '\\' && i + 1 < text.length && ESCAPABLE.includes(text[i + 1])) {
      buf += text[i + 1];
      i += 2;
      continue;
    }
    if (c === '\n') {
      flush();
      parent.appendChild(document.createElement('br'));
      i++;
      continue;
    }
    if (c === '`') {
      let n = 1;
      while (text[i + n] === '`') n++;
      const fence = '`'.repeat(n);
      const close = text.indexOf(fence, i + n);
      if (close > 0) {
        flush();
        let code = text.slice(i + n, close);
        if (/^ .* $/.test(code)) code = code.slice(1, -1);
        parent.appendChild(el('code', null, code));
        i = close + n;
        continue;
      }
      buf += fence;
      i += n;
      continue;
    }
    if ((c === '!' && text[i + 1] === '[') || c === '[') {
      const open = c === '!' ? i + 1 : i;
      const close = closingBracket(text, open);
      const target = close > 0 ? linkTarget(text, close + 1) : null;
      if (target) {
        flush();
        const label = text.slice(open + 1, close);
        if (c === '!') {
          const src = safeImageUrl(target.url);
          if (src && !isOwnUrl(src)) {
            parent.appendChild(remoteImage(src, label));
          } else if (src) {
            const img = el('img', 'md-image');
            img.src = src;
            img.alt = label;
            img.loading = 'lazy';
            img.referrerPolicy = 'no-referrer';
            const a = el('a', 'md-image-link');
            a.href = src;
            a.target = '_blank';
            a.rel = 'noopener noreferrer';
            a.appendChild(img);
            parent.appendChild(a);
          } else {
            parent.appendChild(el('span', 'md-image-blocked', label || target.url));
          }
        } else {
          const href = safeLinkUrl(target.url);
          const node = href ? el('a') : el('span', 'md-link-blocked');
          if (href) {
            node.href = href;
            if (!href.startsWith('#')) {
              node.target = '_blank';
              node.rel = 'noopener noreferrer';
            }
          }
          renderInline(label, node);
          parent.appendChild(node);
        }
        i = target.end;
        continue;
      }
    }
    if ((c === '*' || c === '_') && text[i + 1] === c && text[i + 2] === c) {
      const close = text.indexOf(c + c + c, i + 4);
      if (close > 0 && !/\s/.test(text[i + 3]) && !/\s/.test(text[close - 1])) {
        flush();
        const strong = el('strong');
        const em = el('em');
        renderInline(text.slice(i + 3, close), em);
        strong.appendChild(em);
        parent.appendChild(strong);
        i = close + 3;
        continue;
      }
    }
    if (c === '*' || c === '_' || c === '~') {
      const double = text[i + 1] === c;
      if (c === '~' && !double) {
        buf += c;
        i++;
        continue;
      }
      const marker = double ? c + c : c;
      const after = text[i + marker.length];
      const leftOk = after && !/\s/.test(after) && !(c === '_' && isWordChar(text[i - 1]));
      if (leftOk) {
        const found = closerFrom(c, marker, i + marker.length + 1);
        if (found > 0) {
          flush();
          const tag = c === '~' ? 'del' : double ? 'strong' : 'em';
          const node = el(tag);
          renderInline(text.slice(i + marker.length, found), node);
          parent.appendChild(node);
          i = found + marker.length;
          continue;
        }
      }
      buf += marker;
      i += marker.length;
      continue;
    }
    if ((c === 'h' || c === 'H' || c === 'm' || c === 'M') && !isWordChar(text[i - 1])) {
      const m = AUTOLINK.exec(text.slice(i));
      if (m) {
        let url = m[0].replace(/[.,;:!?)\]}'"]+$/, '');
        const href = safeLinkUrl(url);
        if (href) {
          flush();
          const a = el('a', null, url);
          a.href = href;
          a.target = '_blank';
          a.rel = 'noopener noreferrer';
          parent.appendChild(a);
          i += url.length;
          continue;
        }
      }
    }
    buf += c;
    i++;
  }
  flush();
}

// ---- Blocks -------------------------------------------------------------------------------------

// An opening code fence: {fence, lang}, or null. No backtick may follow the fence on its line.
function fenceOf(line) {
  const m = FENCE_OPEN.exec(line);
  if (!m || m[2].includes('`')) return null;
  return { fence: m[1], lang: /^\s*([^\s]*)/.exec(m[2])[1] };
}

// An ATX heading: {level, text}, or null. A closing run of "#" that stands apart is dropped.
function headingOf(line) {
  const m = HEADING_OPEN.exec(line);
  if (!m) return null;
  let text = m[2].trim();
  let end = text.length;
  while (end > 0 && text[end - 1] === '#') end--;
  if (end < text.length && (end === 0 || /\s/.test(text[end - 1]))) text = text.slice(0, end).trim();
  return { level: m[1].length, text };
}

// The line under a table's header: cells of dashes, each with optional alignment colons.
function isTableSeparator(line) {
  let s = line.trim();
  if (s.startsWith('|')) s = s.slice(1);
  if (s.endsWith('|')) s = s.slice(0, -1);
  return s.split('|').every((cell) => SEPARATOR_CELL.test(cell.trim()));
}

function splitRow(line) {
  let s = line.trim();
  if (s.startsWith('|')) s = s.slice(1);
  if (s.endsWith('|') && !s.endsWith('\\|')) s = s.slice(0, -1);
  const cells = [];
  let cur = '';
  for (let i = 0; i < s.length; i++) {
    if (s[i] === '\\' && s[i + 1] === '|') { cur += '|'; i++; continue; }
    if (s[i] === '|') { cells.push(cur.trim()); cur = ''; continue; }
    cur += s[i];
  }
  cells.push(cur.trim());
  return cells;
}

function startsBlock(line, next) {
  return !!fenceOf(line) || !!headingOf(line) || RULE.test(line) || QUOTE.test(line) ||
      LIST_ITEM.test(line) || (line.includes('|') && next !== undefined && isTableSeparator(next));
}

function codeBlock(lang, code) {
  const wrap = el('div', 'md-code');
  const head = el('div', 'md-code-head');
  head.appendChild(el('span', 'md-code-lang', lang || 'text'));
  const copy = el('button', 'md-code-copy');
  copy.type = 'button';
  copy.appendChild(icon('copy', 14));
  head.appendChild(copy);
  const pre = el('pre');
  const codeEl = el('code', lang ? `language-${lang}` : null, code);
  pre.appendChild(codeEl);
  wrap.appendChild(head);
  wrap.appendChild(pre);
  return wrap;
}

function renderBlocks(lines, parent, depth) {
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (!line.trim()) { i++; continue; }

    const opened = fenceOf(line);
    if (opened) {
      const { fence } = opened;
      const body = [];
      i++;
      while (i < lines.length) {
        const close = lines[i].trim();
        if (close.startsWith(fence[0].repeat(fence.length)) && /^(`+|~+)$/.test(close) &&
            close[0] === fence[0]) {
          i++;
          break;
        }
        body.push(lines[i]);
        i++;
      }
      parent.appendChild(codeBlock(opened.lang, body.join('\n')));
      continue;
    }
    const heading = headingOf(line);
    if (heading) {
      const h = el(`h${heading.level}`);
      renderInline(heading.text, h);
      parent.appendChild(h);
      i++;
      continue;
    }
    if (RULE.test(line)) {
      parent.appendChild(el('hr'));
      i++;
      continue;
    }
    let m;
    if (QUOTE.test(line)) {
      const inner = [];
      while (i < lines.length && lines[i].trim() && (m = QUOTE.exec(lines[i]))) {
        inner.push(m[1]);
        i++;
      }
      const q = el('blockquote');
      if (depth < 8) renderBlocks(inner, q, depth + 1);
      parent.appendChild(q);
      continue;
    }
    if (line.includes('|') && i + 1 < lines.length && isTableSeparator(lines[i + 1])) {
      const head = splitRow(line);
      const aligns = splitRow(lines[i + 1]).map((s) =>
        s.startsWith(':') && s.endsWith(':') ? 'center' : s.endsWith(':') ? 'right' : '');
      i += 2;
      const wrap = el('div', 'md-table');
      const table = el('table');
      const thead = el('thead');
      const tr = el('tr');
      head.forEach((cell, k) => {
        const th = el('th');
        if (aligns[k]) th.style.textAlign = aligns[k];
        renderInline(cell, th);
        tr.appendChild(th);
      });
      thead.appendChild(tr);
      table.appendChild(thead);
      const tbody = el('tbody');
      while (i < lines.length && lines[i].trim() && lines[i].includes('|')) {
        const row = el('tr');
        splitRow(lines[i]).slice(0, Math.max(head.length, 1)).forEach((cell, k) => {
          const td = el('td');
          if (aligns[k]) td.style.textAlign = aligns[k];
          renderInline(cell, td);
          row.appendChild(td);
        });
        tbody.appendChild(row);
        i++;
      }
      table.appendChild(tbody);
      wrap.appendChild(table);
      parent.appendChild(wrap);
      continue;
    }
    m = LIST_ITEM.exec(line);
    if (m) {
      i = renderList(lines, i, parent, depth);
      continue;
    }
    const para = [line.trim()];
    i++;
    while (i < lines.length && lines[i].trim() && !startsBlock(lines[i], lines[i + 1])) {
      para.push(lines[i].trim());
      i++;
    }
    const p = el('p');
    renderInline(para.join('\n'), p);
    parent.appendChild(p);
  }
}

// Renders the list that starts at line `start`; answers the index of the first line after it.
function renderList(lines, start, parent, depth) {
  const first = LIST_ITEM.exec(lines[start]);
  const indent = first[1].length;
  const ordered = /\d/.test(first[2]);
  const list = el(ordered ? 'ol' : 'ul');
  if (ordered) {
    const n = parseInt(first[2], 10);
    if (n !== 1) list.start = n;
  }
  let i = start;
  let loose = false;
  const items = [];
  while (i < lines.length) {
    const m = LIST_ITEM.exec(lines[i]);
    if (!m || m[1].length !== indent || /\d/.test(m[2]) !== ordered) break;
    const contentIndent = m[1].length + m[2].length + 1;
    const body = [m[3] || ''];
    i++;
    while (i < lines.length) {
      const l = lines[i];
      if (!l.trim()) {
        const next = lines[i + 1];
        if (next !== undefined && next.trim() &&
            next.length - next.trimStart().length >= Math.min(contentIndent, indent + 2)) {
          body.push('');
          loose = true;
          i++;
          continue;
        }
        break;
      }
      const lead = l.length - l.trimStart().length;
      if (lead >= Math.min(contentIndent, indent + 2)) {
        body.push(l.slice(Math.min(lead, contentIndent)));
        i++;
        continue;
      }
      if (LIST_ITEM.test(l) || startsBlock(l, lines[i + 1])) break;
      body.push(l.trim());  // a lazy continuation line
      i++;
    }
    items.push(body);
    if (i < lines.length && !lines[i].trim()) {
      const next = lines[i + 1];
      const nm = next !== undefined && LIST_ITEM.exec(next);
      if (nm && nm[1].length === indent) { loose = true; i++; }
    }
  }
  for (const body of items) {
    const li = el('li');
    const task = /^\[([ xX])\]\s+/.exec(body[0]);
    if (task) {
      li.className = 'md-task';
      li.appendChild(el('span', 'md-check', task[1] === ' ' ? '☐' : '☑'));
      body[0] = body[0].slice(task[0].length);
    }
    const simple = !loose && !startsBlock(body[0]) &&
        !body.slice(1).some((l, k) => startsBlock(l, body[k + 2]));
    if (simple) {
      renderInline(body.join('\n'), li);
    } else if (depth < 8) {
      renderBlocks(body, li, depth + 1);
      if (!loose && li.firstChild && li.firstChild.tagName === 'P') {
        const p = li.firstChild;
        while (p.firstChild) li.insertBefore(p.firstChild, p);
        p.remove();
      }
    }
    list.appendChild(li);
  }
  parent.appendChild(list);
  return i;
}

// Renders `text` into `container`, replacing what it held.
export function renderMarkdown(text, container) {
  const frag = document.createDocumentFragment();
  const lines = String(text || '').replace(/\r\n?/g, '\n').split('\n');
  renderBlocks(lines, frag, 0);
  container.replaceChildren(frag);
}
