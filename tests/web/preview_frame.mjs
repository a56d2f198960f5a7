// Drives a console with a password in Chromium: signs in, asks for a report that the model writes
// as an HTML page with a style sheet beside it, and opens the page's preview in the chat. The
// frame's own request carries the sign-in cookie (the link's page asks for it); the style sheet
// that the sandboxed page loads itself carries none and rides on the link's token. A client
// without the cookie is refused the same link.
//
//   node tests/web/preview_frame.mjs --url http://127.0.0.1:PORT --password TEXT --question TEXT \
//        --expect TEXT --text TEXT --color "rgb(R, G, B)"
//
// --expect is text of the answer, --text text of the previewed page and --color the colour its
// style sheet gives that text. Exits 0 on success; otherwise prints what it was waiting for and
// the page's console errors, and exits 1. Every wait ends after WAIT_MS.

import {
  askInNewConversation, client, openConsole, openPage, parseArgs, runClient, WAIT_MS, waitFor,
} from './browser_client.mjs';

async function main() {
  const args = parseArgs(process.argv.slice(2), ['url', 'password', 'question', 'expect', 'text', 'color']);
  const { browser, page } = await openPage();
  try {
    await openConsole(page, args.url, args.password);
    await askInNewConversation(page, args.question);
    const assistant = page.locator('[data-testid="message"][data-role="assistant"]');
    await waitFor(`an assistant message containing "${args.expect}"`,
                  assistant.filter({ hasText: args.expect }));
    client.step = 'the end of the run (the stop button hidden)';
    await page.getByTestId('stop-button').waitFor({ state: 'hidden', timeout: WAIT_MS });

    const card = page.locator('[data-testid="file-card"][data-kind="html"]').first();
    await waitFor('the card of the written page', card);
    client.step = 'opening the preview';
    await card.getByRole('button', { name: 'Preview' }).click();
    const frame = card.frameLocator('iframe');
    const text = frame.locator('p', { hasText: args.text });
    await waitFor(`"${args.text}" in the preview frame`, text);

    client.step = `the page's style sheet applied (${args.color})`;
    const deadline = Date.now() + WAIT_MS;
    let color = await text.evaluate((e) => getComputedStyle(e).color);
    while (color !== args.color && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 100));
      color = await text.evaluate((e) => getComputedStyle(e).color);
    }
    if (color !== args.color) throw new Error(`the previewed text is ${color}`);

    client.step = 'the link asked for without the sign-in cookie';
    const src = await card.locator('iframe').getAttribute('src');
    const anonymous = await fetch(new URL(src, args.url), { redirect: 'manual' });
    if (anonymous.status !== 401) throw new Error(`the link answered ${anonymous.status} without the cookie`);
  } finally {
    await browser.close().catch(() => {});
  }
}

await runClient('preview_frame', main);
