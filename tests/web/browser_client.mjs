// What the console's browser clients share: their arguments, a Chromium page that records its
// console errors, waits that name what they wait for, and the closing report ("<name>: ok", or
// what the client was waiting for and the page's errors) with the exit code 0 or 1.

import { CHROMIUM, launchChromium } from './chromium.mjs';

// Every wait ends after this long.
export const WAIT_MS = 20000;

// What the client is doing now (named in a failure) and what the page logged as errors.
export const client = { step: 'starting', consoleErrors: [] };

// The "--key value" pairs of `argv`; every key must be one of `wanted` and every wanted key given.
export function parseArgs(argv, wanted) {
  const args = {};
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    if (!wanted.includes(key) || i + 1 >= argv.length) {
      throw new Error(`unknown or incomplete argument: ${argv[i]}`);
    }
    args[key] = argv[i + 1];
  }
  const missing = wanted.filter((k) => !args[k]);
  if (missing.length) throw new Error(`missing arguments: ${missing.map((k) => `--${k}`).join(', ')}`);
  return args;
}

// Waits for `locator` to be visible, naming what is awaited in a failure.
export async function waitFor(what, locator) {
  client.step = what;
  await locator.first().waitFor({ state: 'visible', timeout: WAIT_MS });
}

// Starts Chromium and opens a page whose console errors are recorded; answers {browser, page}.
export async function openPage() {
  client.step = `launching ${CHROMIUM}`;
  const browser = await launchChromium(WAIT_MS);
  const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
  page.setDefaultTimeout(WAIT_MS);
  page.on('console', (msg) => {
    if (msg.type() === 'error') client.consoleErrors.push(msg.text());
  });
  page.on('pageerror', (err) => client.consoleErrors.push(`page error: ${err.message}`));
  return { browser, page };
}

// Loads the console at `url` and waits for its chat input box, signing in first when `password`
// is given.
export async function openConsole(page, url, password) {
  client.step = `loading ${url}`;
  await page.goto(url, { waitUntil: 'domcontentloaded', timeout: WAIT_MS });
  if (password) {
    const field = page.getByTestId('login-password');
    await waitFor('the sign-in form', field);
    await field.fill(password);
    await page.getByTestId('login-submit').click();
  }
  await waitFor('the chat input box', page.getByTestId('chat-input'));
}

// Asks `question` in a new conversation, whatever the page reopened.
export async function askInNewConversation(page, question) {
  client.step = `asking "${question}"`;
  await page.getByTestId('new-chat-button').click();
  await page.getByTestId('chat-input').fill(question);
  await page.getByTestId('send-button').click();
}

// Runs `main` (an async function), prints the report and ends the process with its exit code.
export async function runClient(name, main) {
  const errors = client.consoleErrors;
  try {
    await main();
    if (errors.length) console.log(`note: the page logged errors:\n  ${errors.join('\n  ')}`);
    console.log(`${name}: ok`);
    process.exit(0);
  } catch (err) {
    console.log(`${name}: FAILED while waiting for: ${client.step}`);
    console.log(`  ${err && err.message ? err.message.split('\n')[0] : err}`);
    console.log(errors.length ? `page console errors:\n  ${errors.join('\n  ')}` : 'page console errors: none');
    process.exit(1);
  }
}
