// Asks the fake model server's "/embeddings" endpoint through the official `openai` client, so
// that its answers are held to what the real client parses: a single text with float vectors,
// and a batch in the client's default Base64 encoding (which it decodes itself).
//
// Usage: node tests/web/embeddings_client.mjs --base-url http://127.0.0.1:PORT/v1
// Prints one JSON line with the vectors the client decoded; the C++ test compares them with the
// fake's own and reads the requests from the fake's log. Exits 1 on a failed check.
import assert from 'node:assert/strict';

import OpenAI from 'openai';

const argument = (name) => {
  const at = process.argv.indexOf(name);
  return at >= 0 ? process.argv[at + 1] : undefined;
};
const baseURL = argument('--base-url');
if (!baseURL) {
  console.error('usage: node embeddings_client.mjs --base-url <url>');
  process.exit(2);
}

const client = new OpenAI({ apiKey: 'sk-embed-check', baseURL, maxRetries: 0, timeout: 20_000 });

try {
  const single = await client.embeddings.create({
    model: 'text-embedding-3-small',
    input: 'hello world',
    dimensions: 8,
    encoding_format: 'float',
  });
  assert.equal(single.object, 'list');
  assert.equal(single.model, 'text-embedding-3-small');
  assert.equal(single.data.length, 1);
  assert.equal(single.data[0].object, 'embedding');
  assert.equal(single.data[0].index, 0);
  assert.equal(single.data[0].embedding.length, 8);
  assert.equal(typeof single.usage.prompt_tokens, 'number');

  const batch = await client.embeddings.create({
    model: 'text-embedding-3-small',
    input: ['alpha', 'beta', 'gamma'],
    dimensions: 4,
  });
  assert.equal(batch.data.length, 3);
  assert.deepEqual(batch.data.map((item) => item.index), [0, 1, 2]);
  for (const item of batch.data) {
    assert.ok(Array.isArray(item.embedding), 'the client decodes Base64 into numbers');
    assert.equal(item.embedding.length, 4);
  }

  console.log(JSON.stringify({
    single: single.data[0].embedding,
    batch: batch.data.map((item) => item.embedding),
  }));
} catch (error) {
  console.error(`embeddings check failed: ${error?.stack ?? error}`);
  process.exit(1);
}
