// Many console conversations at once, each posting a message and reading its reply's event stream,
// for a few rounds: checks that every client gets every event of its request in seq order (and
// the whole reply text), and reports the time from POST /message to the first delta, events per
// second and errors.
//
// The first round holds every stream open at once: the model's first answers are shell steps that
// wait for a gate file, which takes all of the service's turn workers, so the other requests stay
// queued with their streams open; the gate is created once every client's stream is open, and the
// replies then flow. The later rounds run freely: with every conversation posting at once, their
// latency is mostly the wait for one of the service's 8 turn workers. Then `--probes` requests
// are sent one at a time: the unloaded time from a post to its first delta. Before all that, with
// `--gate`, `--open` streams follow one request whose turn waits for a second gate file, and
// `--probes` requests are sent one at a time while they are all open: the time from a post to its
// first delta with that many streams open, and the service's threads meanwhile (with `--pid`);
// the gate then opens and every one of those streams must get the held reply whole. The script
// queues the model's answers itself on the fake model server (POST /__fake/enqueue): the shell
// steps first, then one instant streamed text per request.
//
// Usage: node bench/console_streams.mjs --url http://127.0.0.1:PORT --fake http://127.0.0.1:PORT
//          [--gate FILE] [--hold 8] [--streams 200] [--rounds 3] [--pieces 20] [--timeout 300]
//          [--open 200] [--pid SERVICE_PID]
//   --gate FILE  a path the service can see; without it the first round runs freely too.
//   --hold K     how many shell steps to queue: at least the service's turn workers (8).
// Exit status 0 when every request was received whole and in order, 1 otherwise.
import {parseArgs} from 'node:util';
import {readFileSync, writeFileSync} from 'node:fs';
import {performance} from 'node:perf_hooks';

const {values: options} = parseArgs({
  options: {
    url: {type: 'string'},
    fake: {type: 'string'},
    gate: {type: 'string'},
    hold: {type: 'string', default: '8'},
    streams: {type: 'string', default: '200'},
    rounds: {type: 'string', default: '3'},
    pieces: {type: 'string', default: '20'},
    timeout: {type: 'string', default: '300'},
    probes: {type: 'string', default: '200'},
    open: {type: 'string', default: '200'},
    pid: {type: 'string'},
  },
});
if (!options.url || !options.fake) {
  console.error('usage: node bench/console_streams.mjs --url CONSOLE_URL --fake FAKE_MODEL_URL ' +
                '[--gate FILE]');
  process.exit(2);
}

const pieces = Number.parseInt(options.pieces, 10);
// The reply every request gets, in pieces: each piece becomes one delta event.
const answerPieces = Array.from({length: pieces}, (_, i) => `Piece ${i + 1} of the answer. `);
const base = options.url.replace(/\/+$/, '');
const fakeBase = options.fake.replace(/\/+$/, '');
const hold = options.gate ? Number.parseInt(options.hold, 10) : 0;
const streams = Number.parseInt(options.streams, 10);
const rounds = Number.parseInt(options.rounds, 10);
const timeoutMs = Number.parseFloat(options.timeout) * 1000;
const probes = Number.parseInt(options.probes, 10);
const openStreams = options.gate ? Number.parseInt(options.open, 10) : 0;
const expectedText = answerPieces.join('');

// A bound on the whole run, not a measurement: the load stops by itself.
const watchdog = setTimeout(() => {
  console.error(`console_streams: FAIL: not finished after ${options.timeout} s ` +
                `(${done} of ${streams * rounds} requests done)`);
  process.exit(1);
}, timeoutMs);

const latencies = [];  // ms from POST /message to the first delta, in the free rounds
let heldWhole = 0;     // requests of the held round received whole
const errors = [];
let events = 0;
let done = 0;
let open = 0;
let peakOpen = 0;

async function enqueue(answer) {
  const response = await fetch(`${fakeBase}/__fake/enqueue`, {
    method: 'POST',
    headers: {'Content-Type': 'application/json'},
    body: JSON.stringify({endpoint: 'chat/completions', stream: true, chat: answer}),
  });
  if (response.status !== 200) throw new Error(`enqueue answered ${response.status}`);
}

async function post(session, round) {
  const response = await fetch(`${base}/message`, {
    method: 'POST',
    headers: {'Content-Type': 'application/json'},
    body: JSON.stringify({session_id: session, message: `Round ${round}, go.`, stream: true}),
  });
  const answer = await response.json();
  if (answer.status !== 'success' || !answer.request_id) {
    throw new Error(`POST /message: ${JSON.stringify(answer)}`);
  }
  return answer.request_id;
}

// The first round's barrier: the gate is created once every client's stream is open (or its
// request failed).
let waiting = streams;
function arrive() {
  if (--waiting === 0 && options.gate) writeFileSync(options.gate, 'open\n');
}

// Reads the request's stream to its end; checks order and completeness; answers the time of the
// first delta.
async function follow(requestId, onOpen) {
  const response = await fetch(`${base}/stream?request_id=${encodeURIComponent(requestId)}`);
  if (response.status !== 200) throw new Error(`GET /stream answered ${response.status}`);
  ++open;
  peakOpen = Math.max(peakOpen, open);
  onOpen();
  try {
    const decoder = new TextDecoder();
    let buffer = '';
    let expectedSeq = 1;
    let firstDelta = null;
    let text = '';
    let sawDone = false;
    for await (const chunk of response.body) {
      buffer += decoder.decode(chunk, {stream: true});
      let end;
      while ((end = buffer.indexOf('\n\n')) >= 0) {
        const frame = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        if (frame.startsWith(':')) continue;  // keep-alive
        const dataLine = frame.split('\n').find((line) => line.startsWith('data: '));
        if (!dataLine) throw new Error(`a frame without data: ${frame}`);
        const event = JSON.parse(dataLine.slice('data: '.length));
        if (event.seq !== expectedSeq) {
          throw new Error(`expected seq ${expectedSeq}, got ${JSON.stringify(event)}`);
        }
        ++expectedSeq;
        ++events;
        if (event.type === 'delta') {
          firstDelta ??= performance.now();
          text += event.content;
        } else if (event.type === 'done') {
          sawDone = true;
        } else if (event.type === 'stream_end') {
          if (!sawDone) throw new Error('stream_end without done');
          if (text !== expectedText) throw new Error(`the deltas spell ${JSON.stringify(text)}`);
          if (firstDelta === null) throw new Error('no delta');
          return firstDelta;
        }
      }
    }
    throw new Error(`the stream ended after seq ${expectedSeq - 1} without stream_end`);
  } finally {
    --open;
  }
}

async function conversation(index) {
  const session = `bench-${index}`;
  for (let round = 1; round <= rounds; ++round) {
    const held = round === 1 && hold > 0;
    let arrived = !held;
    const opened = () => {
      if (!arrived) arrive();
      arrived = true;
    };
    try {
      const started = performance.now();
      const requestId = await post(session, round);
      const firstDelta = await follow(requestId, opened);
      if (held) ++heldWhole;
      else latencies.push(firstDelta - started);
    } catch (error) {
      errors.push(`${session} round ${round}: ${error.message}`);
    } finally {
      opened();
    }
    ++done;
  }
}

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  const rank = Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1);
  return sorted[Math.max(rank, 0)];
}

// A number from the service's /proc status ("Threads", "VmRSS" in kB); 0 without --pid.
function serviceStatus(key) {
  if (!options.pid) return 0;
  const status = readFileSync(`/proc/${options.pid}/status`, 'utf8');
  return Number.parseInt(new RegExp(`^${key}:\\s+(\\d+)`, 'm').exec(status)?.[1] ?? '0', 10);
}
const serviceThreads = () => serviceStatus('Threads');

// Many streams open on one held request while messages are sent one at a time.
const openLatencies = [];
let openWhole = 0;
let openPeakThreads = 0;
let openPeakRssKb = 0;
let openedAtOnce = 0;
async function openPhase() {
  const gate = `${options.gate}.open`;
  const waitForOpenGate = `for i in $(seq 2400); do [ -f '${gate}' ] && break; sleep 0.05; done`;
  // Nothing else runs yet, so the held request's model call takes this step; the answers queued
  // after it are the probes' and, once the gate opens, the held request's own.
  await enqueue({tool_calls: [{id: 'call_open_gate', name: 'bash',
                               arguments: [JSON.stringify({command: waitForOpenGate})]}]});
  for (let i = 0; i < probes + 1; ++i) await enqueue({content: answerPieces});
  try {
    const heldId = await post('open-held', 1);
    let opened = 0;
    let allOpen;
    const allOpened = new Promise((resolve) => { allOpen = resolve; });
    const followers = Array.from({length: openStreams}, () =>
      follow(heldId, () => { if (++opened === openStreams) allOpen(); })
        .then(() => { ++openWhole; })
        .catch((error) => { errors.push(`open stream: ${error.message}`); }));
    // A server that cannot hold them all open at once gets ten seconds; the probes then run with
    // as many as it opened.
    await Promise.race([allOpened, new Promise((resolve) => setTimeout(resolve, 10000))]);
    openedAtOnce = open;
    openPeakThreads = serviceThreads();
    openPeakRssKb = serviceStatus('VmRSS');
    for (let i = 1; i <= probes; ++i) {
      try {
        const begun = performance.now();
        const requestId = await post(`open-probe-${i}`, 1);
        openLatencies.push((await follow(requestId, () => {})) - begun);
        openPeakThreads = Math.max(openPeakThreads, serviceThreads());
        openPeakRssKb = Math.max(openPeakRssKb, serviceStatus('VmRSS'));
      } catch (error) {
        errors.push(`open probe ${i}: ${error.message}`);
      }
    }
    writeFileSync(gate, 'open\n');
    await Promise.all(followers);
  } catch (error) {
    errors.push(`open phase: ${error.message}`);
  }
}
// First, while the service has only started the threads it starts with.
if (openStreams > 0) await openPhase();

// The shell steps that hold the turn workers, then one streamed text per request and a few spare.
const waitForGate = `for i in $(seq 1200); do [ -f '${options.gate}' ] && break; sleep 0.05; done`;
for (let i = 1; i <= hold; ++i) {
  await enqueue({tool_calls: [{id: `call_hold_${i}`, name: 'bash',
                               arguments: [JSON.stringify({command: waitForGate})]}]});
}
for (let i = 0; i < streams * rounds + probes + 20; ++i) await enqueue({content: answerPieces});

const started = performance.now();
await Promise.all(Array.from({length: streams}, (_, i) => conversation(i + 1)));
const seconds = (performance.now() - started) / 1000;

// The unloaded latency: one message at a time, so no request waits for a turn worker.
const probeLatencies = [];
for (let i = 1; i <= probes; ++i) {
  try {
    const begun = performance.now();
    const requestId = await post(`probe-${i}`, 1);
    probeLatencies.push((await follow(requestId, () => {})) - begun);
  } catch (error) {
    errors.push(`probe ${i}: ${error.message}`);
  }
}

clearTimeout(watchdog);

const sorted = [...latencies].sort((a, b) => a - b);
console.log(`console_streams: ${streams} conversations x ${rounds} rounds, ` +
            `${pieces} deltas a reply, ${seconds.toFixed(2)} s`);
console.log(`  peak open streams:       ${peakOpen}` +
            (hold ? ` (the first round held every stream open: ${heldWhole} received whole)` : ''));
console.log(`  requests received whole: ${heldWhole + latencies.length} of ${streams * rounds}`);
console.log(`  POST -> first delta:     ${latencies.length} free requests: median ${percentile(sorted, 50).toFixed(1)} ms, ` +
            `p99 ${percentile(sorted, 99).toFixed(1)} ms, max ${sorted.at(-1)?.toFixed(1)} ms`);
const probeSorted = [...probeLatencies].sort((a, b) => a - b);
console.log(`  POST -> first delta:     ${probeLatencies.length} requests one at a time: median ` +
            `${percentile(probeSorted, 50).toFixed(1)} ms, p99 ${percentile(probeSorted, 99).toFixed(1)} ms`);
if (openStreams > 0) {
  const openSorted = [...openLatencies].sort((a, b) => a - b);
  console.log(`  POST -> first delta:     ${openLatencies.length} requests one at a time with ` +
              `${openedAtOnce} streams open: median ${percentile(openSorted, 50).toFixed(1)} ms, ` +
              `p99 ${percentile(openSorted, 99).toFixed(1)} ms`);
  console.log(`  open streams received whole: ${openWhole} of ${openStreams}` +
              (options.pid ? `; service threads while open: up to ${openPeakThreads}, ` +
                             `resident memory up to ${(openPeakRssKb / 1024).toFixed(1)} MB` : ''));
}
console.log(`  events:                  ${events} (${(events / seconds).toFixed(0)} per second)`);
console.log(`  errors:                  ${errors.length}`);
for (const error of errors.slice(0, 10)) console.log(`    ${error}`);
process.exit(errors.length === 0 ? 0 : 1);
