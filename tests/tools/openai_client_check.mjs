// Drives the fake OpenAI-compatible test server with the official `openai` client library, so
// that the fake is held to the real wire format rather than to our own reading of it: every
// answer shape the C++ tests script (chat completions whole and streamed with text, reasoning
// and tool calls, Responses events, legacy completions, images, error answers, a cut stream)
// must be parsed by the official client exactly as it parses the real service.
//
// Usage: node openai_client_check.mjs <path of the fake_openai_server program>
// Run it through scripts/check_fake_openai.sh, which builds the server and installs the client
// library into a scratch folder. Prints one line per check and "N passed, N failed".
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';

import OpenAI from 'openai';

const serverPath = process.argv[2] ?? process.env.FAKE_OPENAI_SERVER;
if (!serverPath) {
  console.error('usage: node openai_client_check.mjs <fake_openai_server>');
  process.exit(2);
}

const server = spawn(serverPath, ['--max-seconds', '300'], { stdio: ['pipe', 'pipe', 'inherit'] });
const firstLine = await new Promise((resolve, reject) => {
  const lines = createInterface({ input: server.stdout });
  lines.once('line', (line) => {
    lines.close();
    resolve(line);
  });
  server.once('error', reject);
  server.once('exit', (code) => reject(new Error(`fake server exited early (${code})`)));
});
const port = Number.parseInt(firstLine, 10);
const root = `http://127.0.0.1:${port}`;

const client = new OpenAI({
  apiKey: 'sk-check',
  baseURL: `${root}/v1`,
  maxRetries: 0,
  timeout: 20_000,
});

async function control(path, body) {
  const response = await fetch(`${root}/__fake/${path}`, {
    method: body === undefined ? 'GET' : 'POST',
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.equal(response.status, 200, `control ${path}: ${await response.clone().text()}`);
  return response.json();
}
const enqueue = (spec) => control('enqueue', spec);
const lastRequest = async () => (await control('requests')).at(-1);

const messages = [{ role: 'user', content: 'What is the weather in Paris?' }];
const weatherTool = {
  type: 'function',
  function: {
    name: 'get_weather',
    description: 'Weather of a city',
    parameters: { type: 'object', properties: { city: { type: 'string' } } },
  },
};

const checks = [];
const check = (name, fn) => checks.push([name, fn]);

check('chat completion, whole', async () => {
  const completion = await client.chat.completions.create({ model: 'gpt-4o-mini', messages });
  assert.equal(completion.object, 'chat.completion');
  assert.equal(completion.model, 'gpt-4o-mini');
  assert.equal(completion.choices[0].message.role, 'assistant');
  assert.equal(completion.choices[0].message.content, 'Hello from the fake');
  assert.equal(completion.choices[0].finish_reason, 'stop');
  assert.equal(completion.usage.total_tokens, completion.usage.prompt_tokens + completion.usage.completion_tokens);
  const request = await lastRequest();
  assert.equal(request.method, 'POST');
  assert.equal(request.path, '/v1/chat/completions');
  assert.equal(request.headers.authorization, 'Bearer sk-check');
  assert.deepEqual(request.body.messages, messages);
});

check('chat completion, whole, with tool calls and reasoning', async () => {
  await enqueue({
    chat: {
      reasoning: ['Need ', 'weather'],
      tool_calls: [
        { id: 'call_1', name: 'get_weather', arguments: ['{"city":', '"Paris"}'] },
        { id: 'call_2', name: 'get_time', arguments: ['{}'] },
      ],
    },
  });
  const completion = await client.chat.completions.create({ model: 'gpt-4o-mini', messages, tools: [weatherTool] });
  const message = completion.choices[0].message;
  assert.equal(message.content, null);
  assert.equal(message.reasoning_content, 'Need weather');
  assert.equal(completion.choices[0].finish_reason, 'tool_calls');
  assert.deepEqual(
    message.tool_calls.map((c) => [c.id, c.type, c.function.name, JSON.parse(c.function.arguments)]),
    [
      ['call_1', 'function', 'get_weather', { city: 'Paris' }],
      ['call_2', 'function', 'get_time', {}],
    ],
  );
});

check('chat stream of text with usage, raw chunks', async () => {
  await enqueue({ chat: { content: ['Hel', 'lo', ' there'] }, stream: true });
  const stream = await client.chat.completions.create({
    model: 'gpt-4o-mini',
    messages,
    stream: true,
    stream_options: { include_usage: true },
  });
  let text = '';
  let finish = null;
  let usage = null;
  for await (const chunk of stream) {
    assert.equal(chunk.object, 'chat.completion.chunk');
    for (const choice of chunk.choices) {
      text += choice.delta.content ?? '';
      finish = choice.finish_reason ?? finish;
    }
    if (chunk.usage) usage = chunk.usage;
  }
  assert.equal(text, 'Hello there');
  assert.equal(finish, 'stop');
  assert.ok(usage && usage.total_tokens > 0);
  assert.equal((await lastRequest()).body.stream, true);
});

check('chat stream helper assembles reasoning and tool calls', async () => {
  await enqueue({
    chat: {
      reasoning: ['Think', 'ing'],
      content: ['Let me check.'],
      tool_calls: [{ id: 'call_7', name: 'get_weather', arguments: ['{"ci', 'ty": "Pa', 'ris"}'] }],
    },
    stream: true,
  });
  const stream = client.chat.completions.stream({ model: 'gpt-4o-mini', messages, tools: [weatherTool] });
  let reasoning = '';
  for await (const chunk of stream) {
    reasoning += chunk.choices[0]?.delta?.reasoning_content ?? '';
  }
  const completion = await stream.finalChatCompletion();
  const message = completion.choices[0].message;
  assert.equal(reasoning, 'Thinking');
  assert.equal(message.content, 'Let me check.');
  assert.equal(completion.choices[0].finish_reason, 'tool_calls');
  assert.equal(message.tool_calls.length, 1);
  assert.equal(message.tool_calls[0].id, 'call_7');
  assert.equal(message.tool_calls[0].function.name, 'get_weather');
  assert.deepEqual(JSON.parse(message.tool_calls[0].function.arguments), { city: 'Paris' });
});

check('chat stream canned tool call when tools are offered', async () => {
  const stream = client.chat.completions.stream({ model: 'gpt-4o-mini', messages, tools: [weatherTool] });
  const completion = await stream.finalChatCompletion();
  assert.equal(completion.choices[0].message.tool_calls[0].function.name, 'get_weather');
});

check('responses, whole', async () => {
  const response = await client.responses.create({ model: 'gpt-5.4', input: 'hi' });
  assert.equal(response.object, 'response');
  assert.equal(response.status, 'completed');
  assert.equal(response.output_text, 'Hello from the fake');
  assert.equal(response.usage.total_tokens, response.usage.input_tokens + response.usage.output_tokens);
  assert.equal((await lastRequest()).path, '/v1/responses');
});

check('responses stream helper assembles text, reasoning and function calls', async () => {
  await enqueue({
    responses: {
      reasoning: ['Plan', ' it'],
      content: ['Calling', ' a tool'],
      tool_calls: [{ id: 'call_r1', name: 'lookup', arguments: ['{"q":', '"x"}'] }],
    },
    stream: true,
  });
  const stream = client.responses.stream({ model: 'gpt-5.4', input: 'hi' });
  const types = [];
  let text = '';
  let summary = '';
  let args = '';
  for await (const event of stream) {
    types.push(event.type);
    if (event.type === 'response.output_text.delta') text += event.delta;
    if (event.type === 'response.reasoning_summary_text.delta') summary += event.delta;
    if (event.type === 'response.function_call_arguments.delta') args += event.delta;
  }
  const response = await stream.finalResponse();
  assert.equal(types[0], 'response.created');
  assert.equal(types.at(-1), 'response.completed');
  assert.equal(text, 'Calling a tool');
  assert.equal(summary, 'Plan it');
  assert.equal(args, '{"q":"x"}');
  assert.equal(response.output_text, 'Calling a tool');
  const call = response.output.find((item) => item.type === 'function_call');
  assert.equal(call.call_id, 'call_r1');
  assert.equal(call.name, 'lookup');
  assert.equal(call.arguments, '{"q":"x"}');
  assert.equal(response.output.find((item) => item.type === 'reasoning').summary[0].text, 'Plan it');
});

check('responses stream that stops at the output limit', async () => {
  await enqueue({ responses: { content: ['Par'], status: 'incomplete' }, stream: true });
  const stream = await client.responses.create({ model: 'gpt-5.4', input: 'hi', stream: true });
  let last = null;
  for await (const event of stream) last = event;
  assert.equal(last.type, 'response.incomplete');
  assert.equal(last.response.incomplete_details.reason, 'max_output_tokens');
});

check('legacy completion', async () => {
  const completion = await client.completions.create({ model: 'gpt-3.5-turbo-instruct', prompt: 'Say hi' });
  assert.equal(completion.object, 'text_completion');
  assert.equal(completion.choices[0].text, 'Hello from the fake');
  assert.equal((await lastRequest()).path, '/v1/completions');
});

check('image generation', async () => {
  const images = await client.images.generate({ model: 'dall-e-2', prompt: 'a cat', n: 1 });
  assert.match(images.data[0].url, /^http:\/\/127\.0\.0\.1:\d+\//);
  const picture = await fetch(images.data[0].url);
  assert.equal(picture.headers.get('content-type'), 'image/png');
  assert.deepEqual([...new Uint8Array(await picture.arrayBuffer()).slice(0, 4)], [0x89, 0x50, 0x4e, 0x47]);
  const inline = await client.images.generate({ model: 'dall-e-2', prompt: 'a cat', response_format: 'b64_json' });
  assert.ok(inline.data[0].b64_json.length > 0);
  assert.equal((await lastRequest()).path, '/v1/images/generations');
});

const errorCases = [
  [400, OpenAI.BadRequestError, 'invalid_request_error', null],
  [401, OpenAI.AuthenticationError, 'invalid_request_error', 'invalid_api_key'],
  [429, OpenAI.RateLimitError, 'requests', 'rate_limit_exceeded'],
  [500, OpenAI.InternalServerError, 'server_error', null],
];
for (const [status, errorClass, type, code] of errorCases) {
  check(`HTTP ${status} error answer`, async () => {
    await enqueue({
      status,
      body: { error: { message: `failure ${status}`, type, param: null, code } },
    });
    await assert.rejects(client.chat.completions.create({ model: 'gpt-4o-mini', messages }), (error) => {
      assert.ok(error instanceof errorClass, `${error.constructor.name} is not ${errorClass.name}`);
      assert.equal(error.status, status);
      assert.equal(error.error.message, `failure ${status}`);
      assert.equal(error.type, type);
      assert.equal(error.code, code);
      return true;
    });
  });
}

check('HTTP 429 answer to a streaming call', async () => {
  await enqueue({
    status: 429,
    body: { error: { message: 'Rate limit reached', type: 'requests', param: null, code: 'rate_limit_exceeded' } },
  });
  await assert.rejects(
    client.chat.completions.create({ model: 'gpt-4o-mini', messages, stream: true }),
    OpenAI.RateLimitError,
  );
});

check('stream cut mid-way fails the iteration', async () => {
  await enqueue({ chat: { content: ['a', 'b', 'c', 'd'] }, stream: true, cut_after: 2 });
  const stream = await client.chat.completions.create({ model: 'gpt-4o-mini', messages, stream: true });
  const seen = [];
  await assert.rejects(async () => {
    for await (const chunk of stream) seen.push(chunk);
  });
  assert.equal(seen.length, 2);
});

let passed = 0;
let failed = 0;
for (const [name, fn] of checks) {
  try {
    await fn();
    passed += 1;
    console.log(`ok - ${name}`);
  } catch (error) {
    failed += 1;
    console.log(`not ok - ${name}: ${error?.stack ?? error}`);
  }
}

server.stdin.end();
await Promise.race([once(server, 'exit'), new Promise((resolve) => setTimeout(resolve, 10_000))]);
if (server.exitCode === null) server.kill();

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
