// Drives the console's chat page in Chromium through a hand-off: asks a question in a team
// conversation whose agent delegates to a teammate, and checks that the teammate's turn streams
// into a card of its own (its tool step and its text inside the card, the card marked done when
// the turn ends) while the delegating agent's answer stays outside the card.
//
//   node tests/web/peer_card.mjs --url http://127.0.0.1:PORT --session ID --question TEXT \
//        --title TEXT --tool NAME --teammate TEXT --expect TEXT
//
// --title is the card's heading ("Source → Teammate"), --teammate a text of the teammate's answer,
// --expect a text of the delegating agent's answer. Exits 0 on success; otherwise prints what it
// was waiting for and the page's console errors, and exits 1. Every wait ends after WAIT_MS.

import { client, openConsole, openPage, parseArgs, runClient, WAIT_MS, waitFor } from './browser_client.mjs';

async function main() {
  const args = parseArgs(process.argv.slice(2),
                         ['url', 'session', 'question', 'title', 'tool', 'teammate', 'expect']);
  const { browser, page } = await openPage();
  try {
    await openConsole(page, `${args.url}/#/c/${encodeURIComponent(args.session)}`);
    client.step = `asking "${args.question}"`;
    await page.getByTestId('chat-input').fill(args.question);
    await page.getByTestId('send-button').click();

    const card = page.getByTestId('peer-card').filter({
      has: page.getByTestId('peer-title').filter({ hasText: args.title }),
    });
    await waitFor(`a teammate card titled "${args.title}"`, card);
    await waitFor(`the teammate's "${args.tool}" step inside its card`,
                  card.getByTestId('tool-card').filter({
                    has: page.getByTestId('tool-name').filter({ hasText: args.tool }),
                  }));
    await waitFor(`the teammate's text "${args.teammate}" inside its card`,
                  card.locator('.markdown', { hasText: args.teammate }));
    await waitFor('the teammate card marked done', page.locator('[data-testid="peer-card"][data-status="success"]'));

    // The delegating agent's own answer is a block of the message, after the card.
    const answer = page.locator('.msg-assistant > .msg-main > .msg-body > .markdown',
                                { hasText: args.expect });
    await waitFor(`the answer "${args.expect}" outside the teammate card`, answer);
    client.step = 'the end of the run (the stop button hidden)';
    await page.getByTestId('stop-button').waitFor({ state: 'hidden', timeout: WAIT_MS });

    client.step = 'checking what stayed where';
    const cards = await page.getByTestId('peer-card').count();
    if (cards !== 1) throw new Error(`${cards} teammate cards are shown, expected 1`);
    const outside = await page.locator('.msg-assistant > .msg-main > .msg-body > .markdown',
                                       { hasText: args.teammate }).count();
    if (outside !== 0) throw new Error(`the teammate's text is also shown outside its card`);
    const badge = (await card.getByTestId('peer-status').innerText()).trim();
    if (!badge) throw new Error('the teammate card has no status');
    const notes = await page.locator('.note.peer').count();
    if (notes !== 0) throw new Error('the hand-off is also shown as a note');
  } finally {
    await browser.close().catch(() => {});
  }
}

await runClient('peer_card', main);
