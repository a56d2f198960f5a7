// Message views: user bubbles, assistant replies built from stream events or stored history
// steps, and the reasoning, tool and file cards inside them.

import { isOwnUrl, remoteImage, renderMarkdown, safeImageUrl, safeLinkUrl } from './markdown.js';
import { t } from './i18n.js';
import { flashCheck, icon } from './icons.js';

export function h(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') node.className = v;
    else if (k === 'text') node.textContent = v;
    else if (k === 'dataset') Object.assign(node.dataset, v);
    else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    node.appendChild(typeof c === 'string' ? document.createTextNode(c) : c);
  }
  return node;
}

// ---- Small helpers ------------------------------------------------------------------------------

const KIND_BY_EXT = {
  html: 'html', htm: 'html', md: 'markdown', markdown: 'markdown', pdf: 'pdf', csv: 'csv',
  tsv: 'csv', txt: 'text', log: 'text', png: 'image', jpg: 'image', jpeg: 'image', gif: 'image',
  webp: 'image', svg: 'image', bmp: 'image', mp3: 'audio', wav: 'audio', ogg: 'audio',
  m4a: 'audio', aac: 'audio', flac: 'audio', mp4: 'video', webm: 'video', mov: 'video',
  json: 'code', js: 'code', py: 'code', sh: 'code', c: 'code', h: 'code', cpp: 'code',
  ts: 'code', go: 'code', rs: 'code', yaml: 'code', yml: 'code', toml: 'code', xml: 'code',
  css: 'code', sql: 'code', ini: 'code', java: 'code', rb: 'code',
};
const KIND_ICON = {
  html: 'globe', markdown: 'text', pdf: 'text', csv: 'table', text: 'text', code: 'text',
  image: 'image', audio: 'media', video: 'media', office: 'text', directory: 'folder', file: 'file',
};
const kindIcon = (kind, size) => icon(KIND_ICON[kind] || 'file', size);

export function basename(path) {
  const parts = String(path || '').split(/[\\/]/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : String(path || '');
}

export function kindOf(name, fallback = 'file') {
  const m = /\.([a-z0-9]+)$/i.exec(name || '');
  return (m && KIND_BY_EXT[m[1].toLowerCase()]) || fallback;
}

export function formatSize(n) {
  if (!Number.isFinite(n) || n <= 0) return '';
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

// A link into this console (a same-origin address), or null. File links come from events and
// stored steps, so they are checked like any other link before they are opened, framed or fetched.
function ownUrl(raw) {
  const href = safeLinkUrl(raw);
  if (!href || href.startsWith('#')) return null;
  return new URL(href).origin === window.location.origin ? href : null;
}

export function fileUrl(path) {
  return `/api/file?path=${encodeURIComponent(path).replace(/%2F/g, '/')}`;
}

function formatSeconds(s) {
  if (!Number.isFinite(s)) return '';
  return s < 10 ? `${s.toFixed(1)} s` : s < 120 ? `${Math.round(s)} s` :
      `${Math.floor(s / 60)} min ${Math.round(s % 60)} s`;
}

function pretty(value) {
  if (value === undefined || value === null) return '';
  if (typeof value === 'string') {
    try {
      return JSON.stringify(JSON.parse(value), null, 2);
    } catch {
      return value;
    }
  }
  try {
    return JSON.stringify(value, null, 2);
  } catch {
    return String(value);
  }
}

function briefArguments(args) {
  if (!args || typeof args !== 'object') return '';
  for (const key of ['command', 'path', 'file_path', 'query', 'url', 'pattern', 'name']) {
    if (typeof args[key] === 'string' && args[key]) return args[key];
  }
  const text = JSON.stringify(args);
  return text === '{}' ? '' : text;
}

// Running tool cards share one timer that refreshes their elapsed time.
const liveTimers = new Set();
let timerHandle = null;
function trackTimer(card) {
  liveTimers.add(card);
  if (!timerHandle) {
    timerHandle = setInterval(() => {
      for (const c of liveTimers) {
        if (!c.isConnected) { liveTimers.delete(c); continue; }
        c.querySelector('.elapsed').textContent =
            formatSeconds((performance.now() - Number(c.dataset.started)) / 1000);
      }
      if (!liveTimers.size) { clearInterval(timerHandle); timerHandle = null; }
    }, 500);
  }
}

export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const area = h('textarea', { class: 'offscreen' });
    area.value = text;
    document.body.appendChild(area);
    area.select();
    const ok = document.execCommand('copy');
    area.remove();
    return ok;
  }
}

export function audioPlayer(url) {
  const src = safeImageUrl(url);  // same rule: http(s) or the console's own file routes
  if (!src) return null;
  return h('audio', { class: 'audio-player', controls: true, preload: 'none', src,
                      'data-testid': 'audio-player' });
}

// ---- Cards --------------------------------------------------------------------------------------

export function reasoningCard(text, live) {
  const body = h('div', { class: 'card-body reasoning-text', text: text || '' });
  const label = h('span', { class: 'card-title', text: live ? t('chat.thinkingLive') : t('chat.thinking') });
  const card = h('details', { class: 'card reasoning-card', 'data-testid': 'reasoning-card' },
                 h('summary', {}, h('span', { class: 'card-icon' }, icon('thinking', 14)), label), body);
  return { card, body, label };
}

export function toolCard({ name, args, live }) {
  const brief = briefArguments(args);
  const card = h('details', { class: 'card tool-card', 'data-testid': 'tool-card',
                              dataset: { status: live ? 'running' : 'success' } },
    h('summary', {},
      h('span', { class: 'card-icon' }, icon('tool', 14)),
      h('span', { class: 'tool-name', 'data-testid': 'tool-name', text: name || 'tool' }),
      h('span', { class: 'tool-brief', text: brief.length > 90 ? `${brief.slice(0, 90)}…` : brief }),
      h('span', { class: 'badge', text: live ? t('chat.running') : t('chat.success') }),
      h('span', { class: 'elapsed', 'data-testid': 'tool-duration' })),
    h('div', { class: 'card-body' },
      h('div', { class: 'card-section' },
        h('div', { class: 'section-label', text: t('chat.arguments') }),
        h('pre', { class: 'tool-args', text: pretty(args) || '{}' })),
      h('div', { class: 'card-section tool-progress', hidden: true },
        h('div', { class: 'section-label', text: t('chat.progress') }), h('pre')),
      h('div', { class: 'card-section tool-result', hidden: true },
        h('div', { class: 'section-label', text: t('chat.result') }), h('pre'))));
  if (live) {
    card.dataset.started = String(performance.now());
    trackTimer(card);
  }
  return card;
}

export function updateToolProgress(card, text) {
  const sec = card.querySelector('.tool-progress');
  sec.hidden = !text;
  sec.querySelector('pre').textContent = text || '';
}

export function finishToolCard(card, { status, result, seconds, denied }) {
  liveTimers.delete(card);
  const failed = denied || (status && status !== 'success');
  card.dataset.status = denied ? 'denied' : failed ? 'error' : 'success';
  card.querySelector('.badge').textContent =
      denied ? t('chat.denied') : failed ? (status === 'error' ? t('chat.error') : status) :
      t('chat.success');
  card.querySelector('.elapsed').textContent = Number.isFinite(seconds) ? formatSeconds(seconds) : '';
  card.querySelector('.tool-progress').hidden = true;
  const sec = card.querySelector('.tool-result');
  sec.hidden = !result;
  sec.querySelector('pre').textContent = result || '';
}

// A file or artifact card. `info`: {name, url, previewUrl, kind, size, relPath}.
export function fileCard(info) {
  const kind = info.kind || kindOf(info.name);
  const sub = [kind, formatSize(info.size), info.relPath && info.relPath !== info.name ? info.relPath : '']
      .filter(Boolean).join(' · ');
  const preview = h('div', { class: 'file-preview', hidden: true });
  const actions = h('div', { class: 'file-actions' });
  const canPreview = ['image', 'html', 'markdown', 'code', 'text', 'csv', 'audio', 'video'].includes(kind) &&
      (info.url || info.previewUrl);
  let previewBtn = null;
  if (canPreview) {
    previewBtn = h('button', { type: 'button', class: 'btn btn-small', text: t('chat.preview') });
    previewBtn.addEventListener('click', () => {
      const open = preview.hidden;
      preview.hidden = !open;
      previewBtn.textContent = open ? t('chat.hidePreview') : t('chat.preview');
      if (open && !preview.dataset.loaded) {
        preview.dataset.loaded = '1';
        fillPreview(preview, kind, info);
      }
    });
    actions.appendChild(previewBtn);
  }
  // An HTML file opens only through its sandboxed preview, never as a page of this origin.
  const openUrl = safeLinkUrl(kind === 'html' ? info.previewUrl : info.previewUrl || info.url);
  const downloadUrl = safeLinkUrl(info.url);
  if (openUrl) {
    actions.appendChild(h('a', { class: 'btn btn-small', href: openUrl, target: '_blank',
                                 rel: 'noopener noreferrer', text: t('chat.open') }));
  }
  if (downloadUrl) {
    actions.appendChild(h('a', { class: 'btn btn-small', href: downloadUrl, download: info.name || true,
                                 text: t('chat.download') }));
  }
  const card = h('div', { class: 'card file-card', 'data-testid': 'file-card', dataset: { kind } },
    h('div', { class: 'file-row' },
      h('span', { class: 'file-icon' }, kindIcon(kind, 18)),
      h('div', { class: 'file-meta' },
        h('div', { class: 'file-name', text: info.name || basename(info.url) }),
        h('div', { class: 'file-sub', text: sub })),
      actions),
    preview);
  if (kind === 'image' && previewBtn) previewBtn.click();  // pictures are shown at once
  return card;
}

async function fillPreview(box, kind, info) {
  const raw = info.url || info.previewUrl;
  const fail = () => box.replaceChildren(h('div', { class: 'preview-error', text: t('chat.previewFailed') }));
  if (kind === 'image') {
    const src = safeImageUrl(raw);
    if (!src) return fail();
    if (!isOwnUrl(src)) {
      box.appendChild(remoteImage(src, info.name || ''));
      return;
    }
    const img = h('img', { src, alt: info.name || '', loading: 'lazy', referrerpolicy: 'no-referrer' });
    img.addEventListener('error', fail);
    box.appendChild(img);
    return;
  }
  if (kind === 'html') {
    // The preview route also sends a sandboxing policy; the frame attribute keeps the page in an
    // opaque origin even when only the raw link is known.
    const src = ownUrl(info.previewUrl || raw);
    if (!src) return fail();
    box.appendChild(h('iframe', { sandbox: 'allow-scripts allow-popups allow-forms allow-modals',
                                  src, referrerpolicy: 'no-referrer',
                                  title: info.name || 'preview' }));
    return;
  }
  if (kind === 'audio' || kind === 'video') {
    const src = safeImageUrl(raw);
    if (!src) return fail();
    box.appendChild(h(kind, { src, controls: true, preload: 'metadata' }));
    return;
  }
  const own = ownUrl(raw);
  if (!own) return fail();
  try {
    const resp = await fetch(own, { credentials: 'same-origin' });
    if (!resp.ok) return fail();
    let text = await resp.text();
    const limit = 200000;
    const cut = text.length > limit;
    if (cut) text = text.slice(0, limit);
    if (kind === 'markdown') {
      const md = h('div', { class: 'markdown' });
      renderMarkdown(text, md);
      box.appendChild(md);
    } else {
      box.appendChild(h('pre', { class: 'text-preview', text }));
    }
    if (cut) box.appendChild(h('div', { class: 'preview-note', text: t('chat.truncated') }));
  } catch {
    fail();
  }
}

// The card of a `file`, `image` or `artifact` stream event, or of a stored artifact.
export function cardFromEvent(ev) {
  const name = ev.file_name || basename(ev.rel_path || ev.abs_path || ev.content || '');
  const fallback = ev.file_type === 'image' || ev.type === 'image' ? 'image' : 'file';
  return fileCard({
    name,
    url: ev.raw_url || ev.content || (ev.abs_path ? fileUrl(ev.abs_path) : ''),
    previewUrl: ev.preview_url || '',
    kind: ev.kind && ev.kind !== 'file' ? ev.kind : kindOf(name, fallback),
    size: Number(ev.size) || 0,
    relPath: ev.rel_path || '',
  });
}

// ---- User messages ------------------------------------------------------------------------------

const REFERENCE_LINE = /^\[([^\]:\n]{1,40}): (.+)\]$/;
const IMAGE_LABELS = ['Image', '图片'];

// Splits a stored user text into what was typed and the attachment references the server
// appended ("[Label: path]" lines at the end).
export function splitReferences(text) {
  const lines = String(text || '').split('\n');
  const refs = [];
  while (lines.length > 1 && REFERENCE_LINE.test(lines[lines.length - 1])) {
    const m = REFERENCE_LINE.exec(lines.pop());
    refs.unshift({ label: m[1], path: m[2] });
  }
  return { text: lines.join('\n').trimEnd(), refs };
}

export function attachmentChip({ name, image, url, onRemove }) {
  const chip = h('span', { class: 'chip', 'data-testid': 'attachment-chip' });
  const src = image && url ? safeImageUrl(url) : null;
  chip.appendChild(src ? h('img', { class: 'chip-thumb', src, alt: '' }) :
      h('span', { class: 'chip-icon' }, kindIcon(kindOf(name), 14)));
  chip.appendChild(h('span', { class: 'chip-name', text: name, title: name }));
  if (onRemove) {
    chip.appendChild(h('button', { type: 'button', class: 'chip-remove', 'aria-label': '×',
                                   onclick: onRemove }, icon('x', 13)));
  }
  return chip;
}

export function userMessage(text, attachments = []) {
  const chips = attachments.length ?
      h('div', { class: 'chips' }, attachments.map((a) => attachmentChip(a))) : null;
  return h('div', { class: 'msg msg-user', 'data-testid': 'message', 'data-role': 'user' },
           h('div', { class: 'bubble' }, text ? h('div', { class: 'user-text', text }) : null, chips));
}

export function storedUserMessage(entry) {
  const { text, refs } = splitReferences(entry.display || entry.content || '');
  const attachments = refs.map((r) => ({
    name: basename(r.path), image: IMAGE_LABELS.includes(r.label), url: fileUrl(r.path),
  }));
  return userMessage(text, attachments);
}

export function noteElement(text, kind = '') {
  return h('div', { class: `note ${kind}`, 'data-testid': 'note', text });
}

// The mark the service puts before a failure's text.
const ERROR_MARK = '❌';

export const isErrorText = (text) => String(text || '').trimStart().startsWith(ERROR_MARK);

// A failure's note: the page's own error picture in place of the text's mark, which needs an
// emoji font to show.
export function errorNote(text) {
  const rest = String(text || '').trimStart().slice(isErrorText(text) ? ERROR_MARK.length : 0)
      .replace(/^\uFE0F/, '').trimStart();
  return h('div', { class: 'note error', 'data-testid': 'note' },
           h('img', { class: 'note-mark', src: '/assets/img/error.svg', alt: t('chat.error'),
                      'data-testid': 'error-mark' }),
           h('span', { text: rest }));
}

// ---- Assistant messages -------------------------------------------------------------------------

export class AssistantView {
  // `hooks.readAloud(view)` runs when the read-aloud button is pressed.
  constructor(hooks = {}) {
    this.hooks = hooks;
    this.body = h('div', { class: 'msg-body' });
    this.foot = h('div', { class: 'msg-foot', hidden: true });
    this.typing = h('div', { class: 'typing', hidden: true }, h('span'), h('span'), h('span'));
    this.root = h('div', { class: 'msg msg-assistant', 'data-testid': 'message', 'data-role': 'assistant' },
                  h('img', { class: 'avatar', src: '/assets/img/logo.svg', alt: '' }),
                  h('div', { class: 'msg-main' }, this.body, this.typing, this.foot));
    this.last = null;        // the newest segment: {kind, el, text?, body?}
    this.tools = new Map();  // tool_call_id -> card
    this.subagents = new Map();
    this.peers = [];         // open hand-offs to teammates, innermost last: {cardId, card, view}
    this.seq = null;         // stored message number, for reading aloud
    this.finished = false;
  }

  setPending(on) {
    this.typing.hidden = !on;
  }

  segment(kind, el, extra = {}) {
    this.body.appendChild(el);
    this.last = { kind, el, ...extra };
    if (kind === 'text') el._seg = this.last;  // lets fullText() collect the sources again
    return this.last;
  }

  textSegment() {
    if (this.last && this.last.kind === 'text') return this.last;
    return this.segment('text', h('div', { class: 'markdown' }), { text: '' });
  }

  renderText(seg) {
    renderMarkdown(seg.text, seg.el);
  }

  // Deltas are rendered at most once per frame.
  appendText(delta) {
    const seg = this.textSegment();
    seg.text += delta;
    if (!seg.queued) {
      seg.queued = true;
      requestAnimationFrame(() => {
        seg.queued = false;
        this.renderText(seg);
      });
    }
  }

  // Sets the whole text of a block (stored content, the final text of `done`).
  setText(text, replaceLast) {
    const seg = replaceLast ? this.textSegment() : this.segment('text', h('div', { class: 'markdown' }), { text: '' });
    seg.text = text;
    this.renderText(seg);
  }

  addReasoning(text, live) {
    if (!this.last || this.last.kind !== 'reasoning') {
      const parts = reasoningCard('', live);
      this.segment('reasoning', parts.card, parts);
    }
    this.last.body.textContent += text;
  }

  toolStart(ev, live = true) {
    const card = toolCard({ name: ev.tool, args: ev.arguments, live });
    this.segment('tool', card);
    if (ev.tool_call_id) this.tools.set(ev.tool_call_id, card);
    return card;
  }

  toolCardFor(ev) {
    return (ev.tool_call_id && this.tools.get(ev.tool_call_id)) || this.toolStart(ev);
  }

  toolProgress(ev) {
    updateToolProgress(this.toolCardFor(ev), ev.content || '');
  }

  toolEnd(ev) {
    finishToolCard(this.toolCardFor(ev), {
      status: ev.status || 'success', result: ev.display || ev.result || '',
      seconds: Number(ev.execution_time), denied: !!ev.permission_denied,
    });
  }

  // Where the run's live events go: into the card of the innermost teammate at work, which
  // streams the teammate's own text and tool steps, else into this message.
  liveTarget() {
    return this.peers.length ? this.peers[this.peers.length - 1].view : this;
  }

  // A teammate takes over (`peer_start`): its turn shows in a card of its own, inside the card of
  // the teammate that handed it on, until `peer_end`.
  peerStart(ev) {
    const view = new AssistantView();
    view.body.classList.add('card-body', 'peer-body');
    const from = ev.source_name || ev.source_id || '';
    const to = ev.agent_name || ev.agent_id || '';
    const card = h('details', { class: 'card peer-card', open: true, 'data-testid': 'peer-card',
                                dataset: { status: 'running' } },
      h('summary', {},
        h('span', { class: 'card-icon' }, icon('layers', 14)),
        h('span', { class: 'card-title', 'data-testid': 'peer-title',
                    text: from ? `${from} → ${to}` : `→ ${to}` }),
        h('span', { class: 'badge', 'data-testid': 'peer-status', text: t('chat.running') })),
      view.body);
    this.liveTarget().segment('peer', card);
    this.peers.push({ cardId: ev.card_id || '', card, view });
  }

  // The teammate's turn ended (`peer_end`): its card closes with the status, and a hand-off still
  // open inside it closes as interrupted.
  peerEnd(ev) {
    const at = this.peers.map((p) => p.cardId).lastIndexOf(ev.card_id || '');
    if (at < 0) return;
    const closing = this.peers.splice(at);
    for (const entry of closing.slice(1).reverse()) closePeerCard(entry, 'interrupted');
    closePeerCard(closing[0], ev.status || 'done');
  }

  subagentStep(ev) {
    let entry = this.subagents.get(ev.card_id);
    if (!entry) {
      const list = h('div', { class: 'card-body subagent-steps' });
      const card = h('details', { class: 'card subagent-card', 'data-testid': 'subagent-card' },
                     h('summary', {}, h('span', { class: 'card-icon' }, icon('layers', 14)),
                       h('span', { class: 'card-title', text: t('chat.subagent') })), list);
      entry = { card, list, steps: new Map() };
      this.subagents.set(ev.card_id, entry);
      this.segment('subagent', card);
    }
    const text = [ev.tool, ev.phase, ev.status, ev.error,
                  ev.execution_time ? formatSeconds(Number(ev.execution_time)) : '']
        .filter(Boolean).join(' · ');
    let line = entry.steps.get(ev.step_id);
    if (!line) {
      line = h('div', { class: 'subagent-step' });
      entry.steps.set(ev.step_id, line);
      entry.list.appendChild(line);
    }
    line.textContent = text;
  }

  addCard(card) {
    this.segment('file', card);
  }

  addNote(text, kind) {
    this.segment('note', noteElement(text, kind));
  }

  addAudio(url) {
    const player = audioPlayer(url);
    if (player) this.foot.before(player);
  }

  // The closing text of a run. It is the answer of the run's last model turn, which was
  // streamed as the text block after the last tool card: that block is rendered again from it
  // (links may have been rewritten), otherwise the text is added as a new block.
  done(ev) {
    if (Number.isInteger(ev.bot_seq)) this.seq = ev.bot_seq;
    const content = ev.content || '';
    if (!content) return;
    if (isErrorText(content)) {
      this.segment('note', errorNote(content));
      return;
    }
    for (let node = this.body.lastElementChild; node; node = node.previousElementSibling) {
      if (['tool-card', 'subagent-card', 'peer-card'].some((c) => node.classList.contains(c))) break;
      if (node._seg) {
        node._seg.text = content;
        this.renderText(node._seg);
        return;
      }
    }
    this.setText(content, false);
  }

  // A remark beside the reply (steering, command answers) that does not split its text.
  addSideNote(text, kind) {
    this.typing.before(noteElement(text, kind));
  }

  fullText() {
    return [...this.body.querySelectorAll(':scope > .markdown')]
        .map((n) => (n._seg ? n._seg.text : n.textContent)).join('\n\n').trim();
  }

  finish() {
    if (this.finished) return;
    this.finished = true;
    this.setPending(false);
    // A hand-off the stream never closed ended with the run.
    for (const entry of this.peers.splice(0).reverse()) closePeerCard(entry, 'interrupted');
    for (const card of this.tools.values()) {
      if (card.dataset.status === 'running') finishToolCard(card, { status: 'interrupted' });
    }
    for (const r of this.body.querySelectorAll('.reasoning-card .card-title')) r.textContent = t('chat.thinking');
    const text = this.fullText();
    this.foot.replaceChildren();
    if (text) {
      const copy = h('button', { type: 'button', class: 'icon-btn small', title: t('chat.copy') },
                     icon('copy'));
      copy.addEventListener('click', async () => {
        if (await copyText(text)) flashCheck(copy, 'copy');
      });
      this.foot.appendChild(copy);
      if (this.hooks.readAloud) {
        const speak = h('button', { type: 'button', class: 'icon-btn small', title: t('chat.readAloud'),
                                    'data-testid': 'read-aloud-button' }, icon('speaker'));
        speak.addEventListener('click', () => this.hooks.readAloud(this, text, speak));
        this.foot.appendChild(speak);
      }
      this.foot.hidden = false;
    }
  }
}

// Marks a teammate's card with how its turn ended ("done", else a failure or "interrupted").
function closePeerCard(entry, status) {
  const done = !status || status === 'done';
  entry.view.finish();
  entry.card.dataset.status = done ? 'success' : 'error';
  entry.card.querySelector(':scope > summary > .badge').textContent =
      done ? t('chat.success') : status === 'failed' ? t('chat.error') : status;
}

// An assistant entry of a history page.
export function storedAssistant(entry, hooks) {
  const view = new AssistantView(hooks);
  const steps = Array.isArray(entry.steps) ? entry.steps : [];
  // The turn's `content` is its last text step as served, with media links rewritten to file
  // links: that step is shown from it.
  const lastText = steps.map((s) => s.type === 'content' && !!s.content).lastIndexOf(true);
  let sawText = false;
  steps.forEach((step, k) => {
    if (step.type === 'thinking') {
      view.addReasoning(step.content || '', false);
    } else if (step.type === 'content') {
      if (step.content) {
        const text = k === lastText && entry.content ? entry.content : step.content;
        if (isErrorText(text)) view.segment('note', errorNote(text));
        else view.setText(text, false);
        sawText = true;
      }
    } else if (step.type === 'tool') {
      // In a reply that still runs, a step without result is the call in progress; the live
      // stream finishes its card by the call id.
      const pending = entry.run_state === 'running' && !step.result;
      const card = view.toolStart({ tool: step.name, arguments: step.arguments,
                                    tool_call_id: step.id }, pending);
      if (!pending) {
        finishToolCard(card, { status: step.is_error ? 'error' : 'success',
                               result: step.display || step.result || '',
                               seconds: Number(step.execution_time) });
      }
    }
  });
  if (!sawText && entry.content) {
    if (isErrorText(entry.content)) view.segment('note', errorNote(entry.content));
    else view.setText(entry.content, false);
  }
  for (const artifact of entry.artifacts || []) view.addCard(cardFromEvent(artifact));
  const audio = entry.extras && entry.extras.audio;
  if (audio && audio.url) view.addAudio(audio.url);
  if (Number.isInteger(entry._seq)) view.seq = entry._seq;
  if (entry.run_state === 'interrupted') view.addNote(t('chat.interrupted'), 'warn');
  if (entry.run_state !== 'running') view.finish();
  return view;
}
