// Follows one console reply with an independent EventSource client whose connection is cut
// mid-stream, and checks that the client's own reconnection (Last-Event-ID) resumes it without a
// gap or a duplicate; then checks the answers for a cursor beyond the newest event and for an
// unknown request.
//
// Usage: node tests/web/eventsource_resume.mjs --url http://127.0.0.1:PORT --session SID
//          [--message TEXT] [--agent ID] [--drop-after N] [--gate FILE] [--timeout SECONDS]
//
// --drop-after N  the first connection is cut right after its N-th event (default 3), in the
//                 middle of the next frame when more bytes came with it.
// --gate FILE     created once the client has reconnected. A reply that waits for this file
//                 (a tool step polling for it) cannot finish before the cut, so the resume is
//                 exercised wherever the cut lands; without it the reply must simply be longer
//                 than N events.
// Exit status 0 when every check passed, 1 otherwise (the reason on standard error).
import {EventSource} from 'eventsource';
import {writeFileSync} from 'node:fs';
import {parseArgs} from 'node:util';

const {values: options} = parseArgs({
  options: {
    url: {type: 'string'},
    session: {type: 'string'},
    message: {type: 'string', default: 'Tell me a long story, please.'},
    agent: {type: 'string'},
    'drop-after': {type: 'string', default: '3'},
    gate: {type: 'string'},
    timeout: {type: 'string', default: '60'},
  },
});

function fail(message) {
  console.error(`eventsource_resume: FAIL: ${message}`);
  process.exit(1);
}

if (!options.url || !options.session) {
  fail('usage: --url http://HOST:PORT --session SID [--drop-after N] [--gate FILE]');
}
const base = options.url.replace(/\/+$/, '');
const dropAfter = Number.parseInt(options['drop-after'], 10);
if (!(dropAfter >= 1)) fail(`--drop-after must be a positive number: ${options['drop-after']}`);
const timeoutMs = Number.parseFloat(options.timeout) * 1000;
const log = (text) => console.log(`eventsource_resume: ${text}`);

// A safety net only: every step ends as soon as what it waits for has happened.
const watchdog = setTimeout(() => fail(`no result after ${options.timeout} s: ${progress()}`),
                            timeoutMs);

async function postMessage() {
  const body = {session_id: options.session, message: options.message, stream: true};
  if (options.agent) body.agent_id = options.agent;
  const response = await fetch(`${base}/message`, {
    method: 'POST',
    headers: {'Content-Type': 'application/json'},
    body: JSON.stringify(body),
  });
  const text = await response.text();
  if (response.status !== 200) fail(`POST /message answered ${response.status}: ${text}`);
  let answer;
  try {
    answer = JSON.parse(text);
  } catch {
    fail(`POST /message answered no JSON: ${text}`);
  }
  if (answer.status !== 'success' || typeof answer.request_id !== 'string' ||
      answer.request_id === '') {
    fail(`POST /message was not accepted: ${text}`);
  }
  return answer.request_id;
}

// A body that passes the server's bytes through until its `frames`-th event frame has gone by,
// plus part of the next frame when that came in the same read, then fails the way a dropped
// connection does. The real connection is cancelled, so the server sees its client go away.
function cutAfterFrames(body, frames, onCut) {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  const encoder = new TextEncoder();
  let pending = '';  // text of the frame being received
  let seen = 0;
  let cut = false;
  return new ReadableStream({
    async pull(controller) {
      if (cut) {
        // The bytes before the cut were read by now; failing later would not lose them.
        reader.cancel().catch(() => {});
        controller.error(new TypeError('terminated: connection cut by the test'));
        return;
      }
      const {done, value} = await reader.read();
      if (done) {
        controller.close();
        return;
      }
      const text = decoder.decode(value, {stream: true});
      let from = 0;  // where in `text` the part not yet split into frames starts
      for (;;) {
        const combined = pending + text.slice(from);
        const end = combined.indexOf('\n\n');
        if (end < 0) {
          pending = combined;
          break;
        }
        const frame = combined.slice(0, end);
        from += end + 2 - pending.length;
        pending = '';
        if (/^id:/m.test(frame) && ++seen === frames) {
          const rest = text.slice(from);
          const next = rest.indexOf('\n\n');
          const fragment = rest.slice(0, Math.floor((next < 0 ? rest.length : next) / 2));
          controller.enqueue(encoder.encode(text.slice(0, from) + fragment));
          cut = true;
          onCut(fragment.length);
          return;
        }
      }
      controller.enqueue(encoder.encode(text));
    },
    cancel(reason) {
      return reader.cancel(reason);
    },
  });
}

const received = [];   // {seq, type, connection}
const requests = [];   // Last-Event-ID header of each connection, null when absent
let opens = 0;
let cutAtSeq = null;

function progress() {
  const seqs = received.map((e) => e.seq);
  return `connections=${requests.length}, opens=${opens}, cut after seq ${cutAtSeq}, ` +
         `seqs=[${seqs.join(',')}]`;
}

function headerOf(init, name) {
  const headers = new Headers(init?.headers ?? {});
  return headers.get(name);
}

async function followStream(requestId) {
  const url = `${base}/stream?request_id=${encodeURIComponent(requestId)}`;
  return new Promise((resolve) => {
    const source = new EventSource(url, {
      fetch: async (input, init) => {
        requests.push(headerOf(init, 'Last-Event-ID'));
        const connection = requests.length;
        if (connection === 2) cutAtSeq = received.at(-1)?.seq ?? null;
        const response = await fetch(input, init);
        if (connection !== 1 || !response.body) return response;
        const body = cutAfterFrames(response.body, dropAfter, (fragment) => {
          log(`connection 1 cut after ${dropAfter} event(s)` +
              (fragment ? ` and ${fragment} byte(s) of the next frame` : ''));
        });
        return new Response(body, {status: response.status, headers: response.headers});
      },
    });
    source.addEventListener('open', () => {
      ++opens;
      if (opens === 2 && options.gate) writeFileSync(options.gate, 'reconnected\n');
    });
    source.addEventListener('error', (event) => {
      log(`stream error (${event.message ?? 'no detail'}); the client reconnects`);
    });
    source.addEventListener('message', (event) => {
      let data;
      try {
        data = JSON.parse(event.data);
      } catch {
        source.close();
        fail(`an event is not JSON: ${event.data}`);
      }
      if (data.type === 'resync_required' || data.type === 'error') {
        source.close();
        fail(`the stream answered ${event.data} (${progress()})`);
      }
      if (String(data.seq) !== event.lastEventId) {
        source.close();
        fail(`event id ${event.lastEventId} does not match its seq ${data.seq}`);
      }
      received.push({seq: data.seq, type: data.type, connection: requests.length});
      if (data.type === 'stream_end') {
        source.close();
        resolve();
      }
    });
  });
}

// The frames of a whole (short) stream answer.
async function readFrames(query) {
  const response = await fetch(`${base}/stream?${query}`, {signal: AbortSignal.timeout(timeoutMs)});
  const text = await response.text();
  return text.split('\n\n').filter((block) => block !== '' && !block.startsWith(':'));
}

async function main() {
  const requestId = await postMessage();
  log(`posted, request ${requestId}`);
  await followStream(requestId);

  const seqs = received.map((e) => e.seq);
  const total = seqs.length;
  for (let i = 0; i < total; ++i) {
    if (seqs[i] !== i + 1) {
      fail(`seq numbers do not run 1..N without a gap or a duplicate: [${seqs.join(',')}]`);
    }
  }
  if (requests.length < 2) fail(`the client never reconnected (${progress()})`);
  if (cutAtSeq !== dropAfter) fail(`the cut came after seq ${cutAtSeq}, not ${dropAfter}`);
  if (requests[0] !== null) fail(`the first connection sent Last-Event-ID ${requests[0]}`);
  if (requests[1] !== String(dropAfter)) {
    fail(`the reconnection sent Last-Event-ID ${requests[1]}, expected ${dropAfter}`);
  }
  if (!received.some((e) => e.connection >= 2)) fail(`nothing came after the reconnection`);
  if (!received.some((e) => e.type === 'delta')) fail(`no delta event (${progress()})`);
  if (!received.some((e) => e.type === 'done')) fail(`no done event (${progress()})`);
  const counts = {};
  for (const e of received) counts[e.type] = (counts[e.type] ?? 0) + 1;
  log(`received seq 1..${total} over ${requests.length} connections, ending in stream_end ` +
      `(${Object.entries(counts).map(([type, n]) => `${type} ${n}`).join(', ')})`);

  // A cursor beyond the newest event: one resynchronisation frame, no id line, then the end.
  const ahead = await readFrames(
      `request_id=${encodeURIComponent(requestId)}&after_seq=${total + 1000}`);
  if (ahead.length !== 1 || !ahead[0].startsWith('data: ')) {
    fail(`a cursor ahead answered ${JSON.stringify(ahead)}`);
  }
  const resync = JSON.parse(ahead[0].slice('data: '.length));
  if (resync.type !== 'resync_required' || resync.reason !== 'event_cursor_ahead' ||
      resync.latest_available_seq !== total || resync.after_seq !== total + 1000) {
    fail(`a cursor ahead answered ${ahead[0]}`);
  }
  log(`a cursor ahead answers resync_required (latest_available_seq ${total})`);

  // A request without an event log.
  const unknown = await readFrames('request_id=00000000-0000-4000-8000-000000000000');
  const expected = 'data: {"type": "error", "message": "invalid request_id", ' +
                   '"reason": "unknown_request"}';
  if (unknown.length !== 1 || unknown[0] !== expected) {
    fail(`an unknown request answered ${JSON.stringify(unknown)}`);
  }
  clearTimeout(watchdog);
  log('PASS');
}

main().catch((error) => fail(error?.stack ?? String(error)));
