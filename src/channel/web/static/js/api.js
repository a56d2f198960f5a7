// The console's calls to its server. Every call is same-origin with the sign-in cookie; a 401
// from any route hands control to the sign-in screen through the handler set by the app.

let unauthorizedHandler = () => {};

export function onUnauthorized(handler) {
  unauthorizedHandler = handler;
}

export class AuthRequired extends Error {
  constructor() {
    super('Unauthorized');
    this.name = 'AuthRequired';
  }
}

// Sends a request and answers the parsed JSON body. `json` is sent as a JSON body, `form` as a
// multipart form. A non-2xx answer or a body with status "error" throws an Error whose message is
// the server's text.
export async function call(path, { method = 'GET', json, form, allowError = false } = {}) {
  const init = { method, credentials: 'same-origin', headers: { Accept: 'application/json' } };
  if (json !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(json);
  } else if (form) {
    init.body = form;
  }
  let resp;
  try {
    resp = await fetch(path, init);
  } catch (e) {
    throw new Error(e && e.message ? e.message : 'network error');
  }
  if (resp.status === 401) {
    unauthorizedHandler();
    throw new AuthRequired();
  }
  let data = null;
  try {
    data = await resp.json();
  } catch {
    data = null;
  }
  if (!resp.ok) throw new Error((data && data.message) || `HTTP ${resp.status}`);
  if (data === null || typeof data !== 'object') throw new Error('unexpected answer');
  if (!allowError && data.status === 'error') throw new Error(data.message || 'error');
  return data;
}

export const api = {
  authCheck: () => call('/auth/check'),
  login: (password) => call('/auth/login', { method: 'POST', json: { password }, allowError: true }),
  logout: () => call('/auth/logout', { method: 'POST', json: {} }),

  sessions: (page = 1, pageSize = 100, query = '') =>
    call(`/api/sessions?page=${page}&page_size=${pageSize}` +
         (query ? `&q=${encodeURIComponent(query)}` : '')),
  renameSession: (id, title) =>
    call(`/api/sessions/${encodeURIComponent(id)}`, { method: 'PUT', json: { title } }),
  pinSession: (id, pinned) =>
    call(`/api/sessions/${encodeURIComponent(id)}`, { method: 'PUT', json: { pinned } }),
  deleteSession: (id) =>
    call(`/api/sessions/${encodeURIComponent(id)}`, { method: 'DELETE', json: {} }),
  history: (sessionId, page = 1, pageSize = 30) =>
    call(`/api/history?session_id=${encodeURIComponent(sessionId)}&page=${page}` +
         `&page_size=${pageSize}`),

  postMessage: (body) => call('/message', { method: 'POST', json: body }),
  cancel: (body) => call('/cancel', { method: 'POST', json: body }),

  upload: (file) => {
    const form = new FormData();
    form.append('file', file, file.name);
    return call('/upload', { method: 'POST', form });
  },
  tts: (text, sessionId, messageSeq) => {
    const body = { text, session_id: sessionId };
    if (Number.isInteger(messageSeq)) body.message_seq = messageSeq;
    return call('/api/voice/tts', { method: 'POST', json: body });
  },
  asr: (blob, name) => {
    const form = new FormData();
    form.append('file', blob, name);
    return call('/api/voice/asr', { method: 'POST', form });
  },
};

// A new conversation id: a version-4 UUID in canonical text form. crypto.randomUUID needs a
// secure context, which a console reached over plain HTTP on a LAN address is not.
export function newSessionId() {
  if (crypto.randomUUID) {
    try {
      return crypto.randomUUID();
    } catch {
      /* fall through */
    }
  }
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}
