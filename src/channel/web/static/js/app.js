// The console's chat page: sign-in, the conversation list, the chat view with its live stream,
// uploads and voice. Entry point of the shell page.

import { api, newSessionId, onUnauthorized } from './api.js';
import { applyTexts, t, WIRE_LANG } from './i18n.js';
import { fillIcons, flashCheck } from './icons.js';
import { followStream } from './stream.js';
import { Sidebar } from './sidebar.js';
import {
  AssistantView, attachmentChip, cardFromEvent, copyText, noteElement, storedAssistant,
  storedUserMessage, userMessage,
} from './render.js';

const PAGE_SIZE = 30;
const SESSION_KEY = 'kiv.console.session';
const SESSION_ID = /^[A-Za-z0-9_.:-]{1,128}$/;

const $ = (id) => document.getElementById(id);
const ui = {};

const state = {
  started: false,
  authRequired: false,
  sessionId: null,
  page: 1,
  hasMore: false,
  loadToken: 0,
  run: null,          // {sessionId, requestId, view, stream}
  resyncs: 0,
  attachments: [],    // upload records (plus {uploading: true} while sending)
  stick: true,        // keep the view scrolled to the newest message
};

let sidebar = null;

// ---- Small UI helpers ---------------------------------------------------------------------------

function toast(text, kind = 'error') {
  const node = document.createElement('div');
  node.className = `toast ${kind}`;
  node.textContent = text;
  ui.toasts.appendChild(node);
  setTimeout(() => node.remove(), 6000);
}

function reportError(e) {
  if (e && e.name === 'AuthRequired') return;
  toast(t('error.generic', { e: (e && e.message) || e }));
}

function scrollToBottom() {
  ui.messages.scrollTop = ui.messages.scrollHeight;
}

function updateEmpty() {
  ui.empty.hidden = ui.items.childElementCount > 0;
}

// When no model can answer, the empty chat says why and what to set instead of inviting a
// question that would fail.
function showModelNotice(model) {
  if (!model || model.usable !== false) return;
  const title = ui.empty.querySelector('h3');
  const hint = ui.empty.querySelector('p');
  for (const node of [title, hint]) node.removeAttribute('data-i18n');
  title.textContent = model.problem || '';
  hint.textContent = model.hint || '';
  ui.empty.classList.add('model-missing');
}

function setTitle() {
  ui.title.textContent = (state.sessionId && sidebar.title(state.sessionId)) || t('sidebar.untitled');
}

// Who answers in the open conversation: the agent's name and its model, from a history answer.
function showAnswerer(data) {
  const agent = data && data.agent && (data.agent.name || data.agent.id);
  const model = data && typeof data.model === 'string' ? data.model : '';
  ui.answerer.hidden = !agent && !model;
  ui.answererAgent.textContent = agent || '';
  ui.answererModel.textContent = model;
  ui.answerer.title = [agent, model].filter(Boolean).join(' · ');
}

// The composer's hint in full where it fits on the box's one line, else its short form (a narrow
// phone), so it is never cut.
const measureCanvas = document.createElement('canvas');
function placeholderFits(text) {
  const style = getComputedStyle(ui.input);
  const ctx = measureCanvas.getContext('2d');
  ctx.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
  const room = ui.input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
  return ctx.measureText(text).width <= room;
}

function setPlaceholder() {
  const key = state.run ? 'chat.placeholderRunning' : 'chat.placeholder';
  const full = t(key);
  ui.input.placeholder = !ui.input.clientWidth || placeholderFits(full) ? full : t(`${key}Short`);
}

function autosize() {
  ui.input.style.height = 'auto';
  ui.input.style.height = `${Math.min(ui.input.scrollHeight, 240)}px`;
}

// ---- Running requests ---------------------------------------------------------------------------

function setRunning(run) {
  state.run = run;
  const running = !!run;
  ui.stop.hidden = !running;
  ui.send.textContent = running ? t('chat.steer') : t('chat.send');
  setPlaceholder();
  ui.composer.classList.toggle('running', running);
}

function detachRun() {
  if (state.run && state.run.stream) state.run.stream.close();
  setRunning(null);
}

function handleEvent(run, ev) {
  const view = run.view;
  // A teammate's relayed text and steps go into its card while its turn is open.
  const live = view.liveTarget();
  switch (ev.type) {
    case 'delta': live.appendText(ev.content || ''); break;
    case 'reasoning': live.addReasoning(ev.content || '', true); break;
    case 'tool_start': live.toolStart(ev); break;
    case 'tool_progress': live.toolProgress(ev); break;
    case 'tool_end': live.toolEnd(ev); break;
    case 'subagent_step': live.subagentStep(ev); break;
    case 'file':
    case 'image':
    case 'artifact': live.addCard(cardFromEvent(ev)); break;
    case 'phase': if (ev.content) view.addSideNote(ev.content, 'phase'); break;
    case 'notice': if (ev.content) view.addSideNote(ev.content, 'warn'); break;
    case 'peer_start': view.peerStart(ev); break;
    case 'peer_end': view.peerEnd(ev); break;
    case 'voice_attach': view.addAudio(ev.url); break;
    case 'done':
      // The answer is complete; the stream may still bring a spoken version (voice_attach)
      // before it ends, but the composer is free again.
      view.done(ev);
      view.finish();
      state.resyncs = 0;
      if (state.run === run) setRunning(null);
      break;
    case 'cancelled': {
      const content = (ev.content || '').trim();
      if (content && !content.startsWith('🛑')) view.done({ content });
      if (!run.cancelNoted) {
        run.cancelNoted = true;
        view.addSideNote(t('chat.cancelled'), 'warn');
      }
      break;
    }
    default: break;
  }
  if (!run.listed) {
    // The conversation is stored once its first run starts; show it in the list from then on.
    run.listed = true;
    sidebar.refresh().then(setTitle);
  }
}

function startRun(run, afterSeq) {
  run.view.setPending(true);
  setRunning(run);
  run.stream = followStream(run.requestId, afterSeq, {
    onEvent: (ev) => handleEvent(run, ev),
    onEnd: () => {
      run.view.finish();
      state.resyncs = 0;
      if (state.run === run) setRunning(null);
      sidebar.refresh().then(setTitle);
    },
    onResync: () => {
      if (state.run === run) setRunning(null);
      // After `done` the answer is shown whole; a stream lost on its tail changes nothing.
      if (run.view.finished || state.sessionId !== run.sessionId) return;
      // The stored transcript is the truth; it also says whether the reply still runs.
      state.resyncs += 1;
      if (state.resyncs > 3) {
        run.view.finish();
        toast(t('chat.streamLost'), 'warn');
        return;
      }
      openConversation(run.sessionId);
    },
  });
}

function newAssistantView() {
  const view = new AssistantView({ readAloud });
  ui.items.appendChild(view.root);
  updateEmpty();
  return view;
}

async function readAloud(view, text, button) {
  button.disabled = true;
  try {
    const res = await api.tts(text, state.sessionId, view.seq);
    view.addAudio(res.audio_url);
    const player = view.root.querySelector('audio:last-of-type');
    if (player) player.play().catch(() => {});
  } catch (e) {
    reportError(e);
  } finally {
    button.disabled = false;
  }
}

// ---- Conversations ------------------------------------------------------------------------------

function rememberSession(id) {
  try {
    localStorage.setItem(SESSION_KEY, id);
  } catch {
    /* private mode: the hash still keeps it */
  }
  const hash = `#/c/${id}`;
  if (window.location.hash !== hash) history.replaceState(null, '', hash);
}

function sessionFromLocation() {
  const m = /^#\/c\/(.+)$/.exec(window.location.hash);
  if (m && SESSION_ID.test(decodeURIComponent(m[1]))) return decodeURIComponent(m[1]);
  let stored = null;
  try {
    stored = localStorage.getItem(SESSION_KEY);
  } catch {
    stored = null;
  }
  return stored && SESSION_ID.test(stored) ? stored : null;
}

function renderEntries(entries) {
  const frag = document.createDocumentFragment();
  let lastView = null;
  for (const entry of entries || []) {
    if (entry.role === 'user') {
      frag.appendChild(storedUserMessage(entry));
      lastView = null;
    } else if (entry.role === 'assistant') {
      lastView = storedAssistant(entry, { readAloud });
      frag.appendChild(lastView.root);
    }
  }
  return { frag, lastView };
}

async function openConversation(id) {
  detachRun();
  state.sessionId = id;
  state.page = 1;
  state.hasMore = false;
  rememberSession(id);
  sidebar.setCurrent(id);
  setTitle();
  ui.items.replaceChildren();
  ui.earlier.hidden = true;
  updateEmpty();
  closeSidebarOnSmallScreens();
  const token = ++state.loadToken;
  let data;
  try {
    data = await api.history(id, 1, PAGE_SIZE);
  } catch (e) {
    if (token === state.loadToken && sidebar.has(id)) reportError(e);
    return;
  }
  if (token !== state.loadToken) return;
  showAnswerer(data);
  const { frag, lastView } = renderEntries(data.messages);
  ui.items.appendChild(frag);
  state.hasMore = !!data.has_more;
  ui.earlier.hidden = !state.hasMore;
  updateEmpty();
  state.stick = true;
  scrollToBottom();
  const active = data.active_request;
  if (active && active.request_id) {
    const view = lastView && !lastView.finished ? lastView : newAssistantView();
    startRun({ sessionId: id, requestId: active.request_id, view }, Number(active.after_seq) || 0);
  } else if (lastView && !lastView.finished) {
    lastView.finish();
  }
}

async function loadEarlier() {
  const id = state.sessionId;
  const token = state.loadToken;
  ui.earlier.disabled = true;
  try {
    const data = await api.history(id, state.page + 1, PAGE_SIZE);
    if (token !== state.loadToken) return;
    state.page += 1;
    const before = ui.messages.scrollHeight - ui.messages.scrollTop;
    const { frag } = renderEntries(data.messages);
    ui.items.prepend(frag);
    ui.messages.scrollTop = ui.messages.scrollHeight - before;
    state.hasMore = !!data.has_more;
    ui.earlier.hidden = !state.hasMore;
  } catch (e) {
    reportError(e);
  } finally {
    ui.earlier.disabled = false;
  }
}

function newConversation() {
  detachRun();
  state.loadToken += 1;
  state.sessionId = newSessionId();
  state.page = 1;
  rememberSession(state.sessionId);
  sidebar.setCurrent(state.sessionId);
  setTitle();
  ui.items.replaceChildren();
  ui.earlier.hidden = true;
  updateEmpty();
  closeSidebarOnSmallScreens();
  ui.input.focus();
  // A conversation with nothing stored yet: its history answer still names who will answer.
  const token = state.loadToken;
  api.history(state.sessionId, 1, 1).then((data) => {
    if (token === state.loadToken) showAnswerer(data);
  }).catch(() => {});
}

function closeSidebarOnSmallScreens() {
  ui.app.classList.remove('sidebar-visible');
}

// ---- Sending ------------------------------------------------------------------------------------

const isCommand = (text) => /^\/(cancel\s*$|steer(\s|$))/i.test(text.trim());

async function send() {
  const text = ui.input.value.trim();
  if (state.attachments.some((a) => a.uploading)) {
    toast(t('chat.uploading'), 'info');
    return;
  }
  if (state.run) {
    if (!text) return;
    ui.input.value = '';
    autosize();
    const run = state.run;
    const message = isCommand(text) ? text : `/steer ${text}`;
    run.view.addSideNote(`↪ ${text}`, 'steer');
    try {
      const res = await api.postMessage({ session_id: run.sessionId, message, stream: true,
                                          lang: WIRE_LANG });
      if (res.inline_reply) run.view.addSideNote(res.inline_reply, res.steered === false ? 'warn' : '');
    } catch (e) {
      reportError(e);
    }
    return;
  }
  if (!text && !state.attachments.length) return;
  ui.input.value = '';
  autosize();
  state.stick = true;
  const sessionId = state.sessionId;

  if (isCommand(text)) {
    ui.items.appendChild(noteElement(text, 'command'));
    try {
      const res = await api.postMessage({ session_id: sessionId, message: text, stream: true,
                                          lang: WIRE_LANG });
      if (res.inline_reply) ui.items.appendChild(noteElement(res.inline_reply));
    } catch (e) {
      reportError(e);
    }
    updateEmpty();
    return;
  }

  const files = state.attachments;
  state.attachments = [];
  renderChips();
  ui.items.appendChild(userMessage(text, files.map((f) => ({
    name: f.file_name, image: f.file_type === 'image', url: f.preview_url,
  }))));
  const view = newAssistantView();
  view.setPending(true);
  // The conversation is listed at once, before its first reply is stored.
  sidebar.addPending(sessionId, text || (files[0] && files[0].file_name));
  setTitle();
  const run = { sessionId, requestId: null, view };
  setRunning(run);
  scrollToBottom();
  try {
    const res = await api.postMessage({
      session_id: sessionId, message: text, stream: true, lang: WIRE_LANG,
      attachments: files.map((f) => ({ file_type: f.file_type || 'file', file_path: f.file_path })),
    });
    if (!res.request_id) {
      if (res.inline_reply) view.addNote(res.inline_reply);
      view.finish();
      if (state.run === run) setRunning(null);
      return;
    }
    run.requestId = res.request_id;
    if (state.run === run) startRun(run, 0);
  } catch (e) {
    if (e.name !== 'AuthRequired') view.addNote(t('chat.sendFailed', { e: e.message }), 'error');
    view.finish();
    if (state.run === run) setRunning(null);
  }
}

async function stop() {
  const run = state.run;
  if (!run) return;
  ui.stop.disabled = true;
  try {
    await api.cancel({ request_id: run.requestId || '', session_id: run.sessionId, lang: WIRE_LANG });
  } catch (e) {
    reportError(e);
  } finally {
    ui.stop.disabled = false;
  }
}

// ---- Attachments --------------------------------------------------------------------------------

function renderChips() {
  ui.chips.replaceChildren(...state.attachments.map((a) => {
    const chip = attachmentChip({
      name: a.file_name, image: a.file_type === 'image' && !a.uploading, url: a.preview_url,
      onRemove: () => {
        state.attachments = state.attachments.filter((x) => x !== a);
        renderChips();
      },
    });
    if (a.uploading) chip.classList.add('uploading');
    return chip;
  }));
}

async function addFiles(fileList) {
  const uploads = [];
  for (const file of fileList) {
    const item = { file_name: file.name, uploading: true };
    state.attachments.push(item);
    uploads.push([file, item]);
  }
  renderChips();
  for (const [file, item] of uploads) {
    try {
      const res = await api.upload(file);
      Object.assign(item, res, { file_name: res.file_name || file.name, uploading: false });
    } catch (e) {
      state.attachments = state.attachments.filter((x) => x !== item);
      if (e.name !== 'AuthRequired') toast(t('chat.uploadFailed', { e: e.message }));
    }
    renderChips();
  }
}

function wireDragAndDrop() {
  let depth = 0;
  const hasFiles = (e) => e.dataTransfer && [...e.dataTransfer.types].includes('Files');
  ui.chat.addEventListener('dragenter', (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    depth += 1;
    ui.drop.hidden = false;
  });
  ui.chat.addEventListener('dragover', (e) => {
    if (hasFiles(e)) e.preventDefault();
  });
  ui.chat.addEventListener('dragleave', () => {
    depth = Math.max(0, depth - 1);
    if (!depth) ui.drop.hidden = true;
  });
  ui.chat.addEventListener('drop', (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    depth = 0;
    ui.drop.hidden = true;
    addFiles(e.dataTransfer.files);
  });
}

// ---- Dictation ----------------------------------------------------------------------------------

function wireDictation() {
  if (!(navigator.mediaDevices && navigator.mediaDevices.getUserMedia && window.MediaRecorder)) return;
  ui.mic.hidden = false;
  let recorder = null;
  ui.mic.addEventListener('click', async () => {
    if (recorder) {
      recorder.stop();
      return;
    }
    let media;
    try {
      media = await navigator.mediaDevices.getUserMedia({ audio: true });
    } catch (e) {
      reportError(e);
      return;
    }
    const chunks = [];
    recorder = new MediaRecorder(media);
    recorder.ondataavailable = (e) => { if (e.data.size) chunks.push(e.data); };
    recorder.onstop = async () => {
      media.getTracks().forEach((tr) => tr.stop());
      const type = recorder.mimeType || 'audio/webm';
      recorder = null;
      ui.mic.classList.remove('recording');
      ui.status.textContent = t('chat.transcribing');
      try {
        const ext = type.includes('ogg') ? 'ogg' : type.includes('mp4') ? 'mp4' : 'webm';
        const res = await api.asr(new Blob(chunks, { type }), `recording.${ext}`);
        if (res.text) {
          ui.input.value = ui.input.value ? `${ui.input.value} ${res.text}` : res.text;
          autosize();
          ui.input.focus();
        }
      } catch (e) {
        reportError(e);
      } finally {
        ui.status.textContent = '';
      }
    };
    recorder.start();
    ui.mic.classList.add('recording');
    ui.status.textContent = t('chat.recording');
  });
}

// ---- Sign-in ------------------------------------------------------------------------------------

function showLogin() {
  detachRun();
  ui.app.hidden = true;
  ui.login.hidden = false;
  ui.loginError.hidden = true;
  ui.password.value = '';
  ui.password.focus();
}

async function submitLogin(e) {
  e.preventDefault();
  ui.loginSubmit.disabled = true;
  ui.loginError.hidden = true;
  try {
    const res = await api.login(ui.password.value);
    if (res.status === 'success') {
      ui.login.hidden = true;
      api.authCheck().then((a) => showModelNotice(a.model)).catch(() => {});
      start();
      return;
    }
    ui.loginError.textContent = res.reason === 'locked' ?
        t('login.locked', { n: res.retry_after }) : t('login.wrong');
    ui.loginError.hidden = false;
    ui.password.select();
  } catch (err) {
    ui.loginError.textContent = t('error.generic', { e: err.message });
    ui.loginError.hidden = false;
  } finally {
    ui.loginSubmit.disabled = false;
  }
}

async function logout() {
  try {
    await api.logout();
  } catch (e) {
    reportError(e);
  }
  showLogin();
}

// ---- Start --------------------------------------------------------------------------------------

function wire() {
  ui.composer.addEventListener('submit', (e) => {
    e.preventDefault();
    send();
  });
  ui.input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      send();
    }
  });
  ui.input.addEventListener('input', autosize);
  ui.input.addEventListener('paste', (e) => {
    const files = e.clipboardData && e.clipboardData.files;
    if (files && files.length) {
      e.preventDefault();
      addFiles(files);
    }
  });
  ui.stop.addEventListener('click', stop);
  ui.attach.addEventListener('click', () => ui.fileInput.click());
  ui.fileInput.addEventListener('change', () => {
    addFiles([...ui.fileInput.files]);
    ui.fileInput.value = '';
  });
  ui.newChat.addEventListener('click', newConversation);
  ui.earlier.addEventListener('click', loadEarlier);
  ui.logout.addEventListener('click', logout);
  ui.sidebarOpen.addEventListener('click', () => ui.app.classList.add('sidebar-visible'));
  ui.sidebarClose.addEventListener('click', closeSidebarOnSmallScreens);
  ui.messages.addEventListener('scroll', () => {
    const m = ui.messages;
    state.stick = m.scrollHeight - m.scrollTop - m.clientHeight < 80;
  });
  new ResizeObserver(() => { if (state.stick) scrollToBottom(); }).observe(ui.inner);
  new ResizeObserver(setPlaceholder).observe(ui.input);
  ui.messages.addEventListener('click', async (e) => {
    const btn = e.target.closest('.md-code-copy');
    if (!btn) return;
    const code = btn.closest('.md-code').querySelector('code');
    if (await copyText(code.textContent)) flashCheck(btn, 'copy');
  });
  window.addEventListener('hashchange', () => {
    const id = sessionFromLocation();
    if (id && id !== state.sessionId) openConversation(id);
  });
  wireDragAndDrop();
  wireDictation();
}

async function start() {
  ui.app.hidden = false;
  ui.login.hidden = true;
  ui.logout.hidden = !state.authRequired;
  if (!state.started) {
    state.started = true;
    wire();
  }
  // The conversation is chosen before anything is awaited, so a click on "new conversation"
  // or a message sent while the list and history load is never undone by this start.
  const id = sessionFromLocation();
  const opened = id ? openConversation(id) : newConversation();
  ui.input.focus();
  await Promise.all([sidebar.refresh().then(setTitle), opened]);
}

async function boot() {
  for (const [key, id] of Object.entries({
    app: 'app', chat: 'chat', login: 'login-screen', loginForm: 'login-form',
    loginError: 'login-error', loginSubmit: 'login-submit', password: 'login-password',
    list: 'conversation-list', newChat: 'new-chat', logout: 'logout', title: 'chat-title',
    messages: 'messages', inner: 'messages-inner', items: 'message-items', empty: 'empty-state',
    earlier: 'load-earlier', composer: 'composer', input: 'chat-input', send: 'send-button',
    stop: 'stop-button', attach: 'attach-button', fileInput: 'file-input', mic: 'mic-button',
    status: 'composer-status', chips: 'attachment-chips', drop: 'drop-overlay', toasts: 'toasts',
    sidebarOpen: 'sidebar-open', sidebarClose: 'sidebar-close', search: 'conversation-search',
    answerer: 'chat-answerer', answererAgent: 'answerer-agent', answererModel: 'answerer-model',
  })) {
    ui[key] = $(id);
  }
  applyTexts();
  fillIcons();
  sidebar = new Sidebar(ui.list, {
    select: (id) => { if (id !== state.sessionId || !ui.items.childElementCount) openConversation(id); },
    deleted: (id) => { if (id === state.sessionId) newConversation(); },
    renamed: () => setTitle(),
    error: (msg) => toast(msg),
  }, ui.search);
  onUnauthorized(showLogin);
  ui.loginForm.addEventListener('submit', submitLogin);
  let auth = { auth_required: false };
  try {
    auth = await api.authCheck();
  } catch (e) {
    reportError(e);
  }
  state.authRequired = !!auth.auth_required;
  showModelNotice(auth.model);
  if (auth.auth_required && !auth.authenticated) showLogin();
  else start();
}

boot();
