// Drives the console's chat page in Chromium: asks a question in a new conversation, waits for
// the streamed answer and the tool step, takes a screenshot, reloads, and checks that the stored
// history shows the question, the tool step and the answer again.
//
//   node tests/web/console_e2e.mjs --url http://127.0.0.1:PORT --screenshot PATH \
//        --question TEXT --expect TEXT --tool NAME
//
// Exits 0 on success; otherwise prints what it was waiting for and the page's console errors,
// and exits 1. Every wait ends after WAIT_MS.

import { CHROMIUM, launchChromium } from './chromium.mjs';

const WAIT_MS = 20000;

function parseArgs(argv) {
  const wanted = ['url', 'screenshot', 'question', 'expect', 'tool'];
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

const consoleErrors = [];
let step = 'starting';

// Waits for `locator` to be visible, naming what is awaited in a failure.
async function waitFor(what, locator) {
  step = what;
  await locator.first().waitFor({ state: 'visible', timeout: WAIT_MS });
}

// Model text is shown, never run: markup in an answer stays text, and no script, handler or
// javascript: link reaches the page (the test's answer carries such markup).
async function expectNothingInjected(page, where) {
  step = `checking that ${where} injected nothing`;
  const found = await page.evaluate(() => {
    const list = document.querySelector('[data-testid="message-list"]');
    return {
      ran: window.__kivInjected ?? null,
      elements: list ? list.querySelectorAll(
          'script, iframe[srcdoc], [onerror], [onload], [onclick], a[href^="javascript:" i]').length : -1,
    };
  });
  if (found.ran !== null) throw new Error(`${where} ran injected code (${found.ran})`);
  if (found.elements !== 0) throw new Error(`${where} left ${found.elements} live element(s)`);
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  step = `launching ${CHROMIUM}`;
  const browser = await launchChromium(WAIT_MS);
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
    page.setDefaultTimeout(WAIT_MS);
    page.on('console', (msg) => {
      if (msg.type() === 'error') consoleErrors.push(msg.text());
    });
    page.on('pageerror', (err) => consoleErrors.push(`page error: ${err.message}`));

    step = `loading ${args.url}`;
    await page.goto(args.url, { waitUntil: 'domcontentloaded', timeout: WAIT_MS });
    const input = page.getByTestId('chat-input');
    await waitFor('the chat input box', input);

    // A fresh conversation, whatever the page reopened.
    await page.getByTestId('new-chat-button').click();
    await input.fill(args.question);
    await page.getByTestId('send-button').click();

    const user = page.locator('[data-testid="message"][data-role="user"]');
    const assistant = page.locator('[data-testid="message"][data-role="assistant"]');
    const exactly = new RegExp(`^\\s*${args.tool.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\s*$`);
    const toolCard = page.getByTestId('tool-card').filter({
      has: page.locator('[data-testid="tool-name"]', { hasText: exactly }),
    });
    await waitFor(`the question "${args.question}" in the message list`,
                  user.filter({ hasText: args.question }));
    await waitFor(`a tool card naming "${args.tool}"`, toolCard);
    await waitFor(`an assistant message containing "${args.expect}"`,
                  assistant.filter({ hasText: args.expect }));
    step = 'the end of the run (the stop button hidden)';
    await page.getByTestId('stop-button').waitFor({ state: 'hidden', timeout: WAIT_MS });
    step = 'the conversation in the list';
    await waitFor('the conversation in the sidebar list', page.getByTestId('conversation-item'));

    await expectNothingInjected(page, 'the streamed answer');

    step = `the screenshot ${args.screenshot}`;
    await page.screenshot({ path: args.screenshot, fullPage: true });

    const sessionHash = new URL(page.url()).hash;
    step = 'reloading the page';
    await page.reload({ waitUntil: 'domcontentloaded', timeout: WAIT_MS });
    if (new URL(page.url()).hash !== sessionHash) {
      throw new Error(`the reload lost the conversation (${sessionHash} became ${new URL(page.url()).hash})`);
    }
    await waitFor(`the stored question "${args.question}" after the reload`,
                  user.filter({ hasText: args.question }));
    await waitFor(`the stored tool card naming "${args.tool}" after the reload`, toolCard);
    await waitFor(`the stored answer containing "${args.expect}" after the reload`,
                  assistant.filter({ hasText: args.expect }));
    await expectNothingInjected(page, 'the stored answer');
    step = 'checking for duplicates after the reload';
    const questions = await user.filter({ hasText: args.question }).count();
    if (questions !== 1) throw new Error(`the question is shown ${questions} times after the reload`);
  } finally {
    await browser.close().catch(() => {});
  }
}

try {
  await main();
  if (consoleErrors.length) {
    console.log(`note: the page logged errors:\n  ${consoleErrors.join('\n  ')}`);
  }
  console.log('console_e2e: ok');
  process.exit(0);
} catch (err) {
  console.log(`console_e2e: FAILED while waiting for: ${step}`);
  console.log(`  ${err && err.message ? err.message.split('\n')[0] : err}`);
  console.log(consoleErrors.length ?
      `page console errors:\n  ${consoleErrors.join('\n  ')}` : 'page console errors: none');
  process.exit(1);
}
