// Drives the console's chat page in Chromium: asks a question in a new conversation, waits for
// the streamed answer and the tool step, takes a screenshot, reloads, and checks that the stored
// history shows the question, the tool step and the answer again.
//
//   node tests/web/console_e2e.mjs --url http://127.0.0.1:PORT --screenshot PATH \
//        --question TEXT --expect TEXT --tool NAME
//
// Exits 0 on success; otherwise prints what it was waiting for and the page's console errors,
// and exits 1. Every wait ends after WAIT_MS.

import {
  askInNewConversation, client, openConsole, openPage, parseArgs, runClient, WAIT_MS, waitFor,
} from './browser_client.mjs';

// Model text is shown, never run: markup in an answer stays text, and no script, handler or
// javascript: link reaches the page (the test's answer carries such markup).
async function expectNothingInjected(page, where) {
  client.step = `checking that ${where} injected nothing`;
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
  const args = parseArgs(process.argv.slice(2), ['url', 'screenshot', 'question', 'expect', 'tool']);
  const { browser, page } = await openPage();
  try {
    await openConsole(page, args.url);
    await askInNewConversation(page, args.question);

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
    client.step = 'the end of the run (the stop button hidden)';
    await page.getByTestId('stop-button').waitFor({ state: 'hidden', timeout: WAIT_MS });
    client.step = 'the conversation in the list';
    await waitFor('the conversation in the sidebar list', page.getByTestId('conversation-item'));

    await expectNothingInjected(page, 'the streamed answer');

    client.step = `the screenshot ${args.screenshot}`;
    await page.screenshot({ path: args.screenshot, fullPage: true });

    const sessionHash = new URL(page.url()).hash;
    client.step = 'reloading the page';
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
    client.step = 'checking for duplicates after the reload';
    const questions = await user.filter({ hasText: args.question }).count();
    if (questions !== 1) throw new Error(`the question is shown ${questions} times after the reload`);
  } finally {
    await browser.close().catch(() => {});
  }
}

await runClient('console_e2e', main);
