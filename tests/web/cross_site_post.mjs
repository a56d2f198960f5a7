// A page of another origin on the same site (another port of 127.0.0.1) tries to make a signed-in
// console browser upload a file, and the browser signs out afterwards.
//
//   node tests/web/cross_site_post.mjs --url http://127.0.0.1:PORT --password PW --marker TEXT \
//        --tokens-out FILE
//
// In Chromium: signs in through the console's sign-in screen, uploads a file from the console's
// own page (which must work), then opens a page served by this script on another port whose form
// posts a file holding TEXT to the console's /upload at once: the browser sends the sign-in cookie along (the
// cookie is SameSite=Lax and the two origins are the same site), and the console must answer 403.
// Then it signs in a second time from outside the browser, signs the browser out with the page's
// button, and checks that the browser's token no longer works while the second one does. The two
// tokens are written to FILE as {"signed_out": ..., "signed_in": ...} so that the caller can check
// them again after a restart of the service.
//
// Exits 0 on success; otherwise prints what it was waiting for and exits 1. Every wait ends after
// WAIT_MS.

import { createServer } from 'node:http';
import { writeFileSync } from 'node:fs';
import { parseArgs } from 'node:util';
import { CHROMIUM, launchChromium } from './chromium.mjs';

const WAIT_MS = 20000;

const WANTED = ['url', 'password', 'marker', 'tokens-out'];

function readArgs() {
  const { values } = parseArgs({
    options: Object.fromEntries(WANTED.map((name) => [name, { type: 'string' }])),
  });
  const missing = WANTED.filter((name) => !values[name]);
  if (missing.length) throw new Error(`missing arguments: ${missing.map((k) => `--${k}`).join(', ')}`);
  return values;
}

let step = 'starting';

// The attacking page: a form that posts a file to the console as soon as it loads.
function attackPage(consoleUrl, marker) {
  return `<!doctype html><html><body>
<form id="f" method="POST" action="${consoleUrl}/upload" enctype="multipart/form-data">
  <input type="file" name="file" id="file">
</form>
<script>
  const data = new DataTransfer();
  data.items.add(new File([${JSON.stringify(marker)}], 'cross-site.txt', { type: 'text/plain' }));
  document.getElementById('file').files = data.files;
  document.getElementById('f').submit();
</script>
</body></html>`;
}

// Serves the attacking page on a port of 127.0.0.1 of the system's choosing.
function startAttacker(consoleUrl, marker) {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(attackPage(consoleUrl, marker));
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// Whether the console takes `token` as a signed-in caller (asked from outside the browser).
async function signedIn(consoleUrl, token) {
  const resp = await fetch(`${consoleUrl}/auth/check`, { headers: { Authorization: `Bearer ${token}` } });
  const body = await resp.json();
  return body.authenticated === true;
}

async function main() {
  const args = readArgs();
  const consoleUrl = args.url.replace(/\/+$/, '');
  step = 'starting the attacking page server';
  const attacker = await startAttacker(consoleUrl, args.marker);
  const attackerUrl = `http://127.0.0.1:${attacker.address().port}`;
  step = `launching ${CHROMIUM}`;
  const browser = await launchChromium(WAIT_MS);
  try {
    const context = await browser.newContext();
    const page = await context.newPage();
    page.setDefaultTimeout(WAIT_MS);

    step = 'signing in through the sign-in screen';
    await page.goto(consoleUrl, { waitUntil: 'domcontentloaded', timeout: WAIT_MS });
    await page.getByTestId('login-password').fill(args.password);
    await page.getByTestId('login-submit').click();
    await page.getByTestId('chat-input').waitFor({ state: 'visible', timeout: WAIT_MS });
    const cookie = (await context.cookies(consoleUrl)).find((c) => c.name === 'kiv_auth_token');
    if (!cookie) throw new Error('no sign-in cookie after signing in');

    step = 'uploading from the console page itself';
    const own = await page.evaluate(async () => {
      const form = new FormData();
      form.append('file', new File(['same-origin upload'], 'same-origin.txt', { type: 'text/plain' }));
      const resp = await fetch('/upload', { method: 'POST', body: form, credentials: 'same-origin' });
      return { status: resp.status, body: await resp.json() };
    });
    if (own.status !== 200 || own.body.status !== 'success') {
      throw new Error(`the console's own upload failed: ${JSON.stringify(own)}`);
    }

    step = `opening the attacking page ${attackerUrl}`;
    const victim = await context.newPage();
    victim.setDefaultTimeout(WAIT_MS);
    const posted = victim.waitForResponse(
        (r) => r.url() === `${consoleUrl}/upload` && r.request().method() === 'POST', { timeout: WAIT_MS });
    await victim.goto(attackerUrl, { waitUntil: 'domcontentloaded', timeout: WAIT_MS });
    const answer = await posted;
    step = 'checking the answer to the cross-site post';
    const sent = await answer.request().allHeaders();
    if (sent.origin !== attackerUrl) throw new Error(`the post carried Origin ${sent.origin}`);
    if (!(sent.cookie || '').includes(`kiv_auth_token=${cookie.value}`)) {
      throw new Error('the browser did not send the sign-in cookie with the cross-site post; ' +
                      'the test would prove nothing');
    }
    const text = await answer.text();
    if (answer.status() !== 403) {
      throw new Error(`the cross-site post was answered ${answer.status()}: ${text}`);
    }
    if (!text.includes('cross-origin')) throw new Error(`unexpected refusal: ${text}`);
    console.log(`cross-site post refused: ${answer.status()} ${text}`);

    step = 'signing in a second time from outside the browser';
    const second = await (await fetch(`${consoleUrl}/auth/login`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ password: args.password }),
    })).json();
    if (second.status !== 'success' || !second.token) {
      throw new Error(`second sign-in failed: ${JSON.stringify(second)}`);
    }
    if (!(await signedIn(consoleUrl, cookie.value))) throw new Error('the browser token does not work');

    step = 'signing out with the page button';
    await page.bringToFront();
    await page.getByTestId('logout-button').click();
    await page.getByTestId('login-password').waitFor({ state: 'visible', timeout: WAIT_MS });
    step = 'checking the tokens after signing out';
    if (await signedIn(consoleUrl, cookie.value)) {
      throw new Error('the browser token still works after signing out');
    }
    if (!(await signedIn(consoleUrl, second.token))) {
      throw new Error('signing out one browser ended another session too');
    }
    writeFileSync(args['tokens-out'],
                  JSON.stringify({ signed_out: cookie.value, signed_in: second.token }));
    console.log('signed out: the browser token is refused, the other session still works');
  } finally {
    await browser.close();
    attacker.close();
  }
}

main().then(
  () => process.exit(0),
  (err) => {
    console.error(`FAILED while ${step}: ${err && err.stack ? err.stack : err}`);
    process.exit(1);
  },
);
