// Drives the console's conversation list and chat details in Chromium, over a data root that holds
// 250 conversations titled "Conversation N of 250" (N = 1 is the newest):
//   - scrolling the list reaches conversation 250 of 250, each conversation listed once;
//   - the title search finds exactly one conversation;
//   - a new conversation is listed before its answer (the model says nothing until the gate
//     file exists, which this client writes only after it saw the list);
//   - the tool card's duration is shown, and shown again after a reload;
//   - the chat head names the agent and the model that answer;
//   - a failed turn shows the page's own error picture, with no emoji in the note;
//   - at 390 px the composer's placeholder fits its box.
//
//   node tests/web/conversation_list.mjs --url http://127.0.0.1:PORT --gate PATH \
//        --question TEXT --answer TEXT --failing TEXT --agent NAME --model NAME --screenshot PATH
//
// Exits 0 on success; otherwise prints what it was waiting for and the page's console errors,
// and exits 1. Every wait ends after WAIT_MS.

import { writeFileSync } from 'node:fs';

import {
  askInNewConversation, client, openConsole, openPage, parseArgs, runClient, WAIT_MS, waitFor,
} from './browser_client.mjs';

const TOTAL = 250;
const title = (n) => `Conversation ${n} of ${TOTAL}`;

// Waits until `fn` (run in the page with `arg`) answers true.
async function until(page, what, fn, arg, timeout = WAIT_MS) {
  client.step = what;
  await page.waitForFunction(fn, arg, { timeout, polling: 100 });
}

// How long a scroll may take to bring the next page.
const PAGE_WAIT_MS = 3000;

async function listedTitles(page) {
  return page.evaluate(() => [...document.querySelectorAll('[data-testid="conversation-item"]')]
      .map((n) => n.querySelector('.conv-title').textContent));
}

async function scrollToTheEnd(page) {
  const list = page.getByTestId('conversation-list');
  await waitFor(`the first conversation, "${title(1)}"`, list.getByText(title(1), { exact: true }));
  for (let round = 0; round < 8; round += 1) {
    const titles = await listedTitles(page);
    if (titles.includes(title(TOTAL))) break;
    client.step = `scrolling the list (${titles.length} conversations listed)`;
    await list.evaluate((el) => { el.scrollTop = el.scrollHeight; });
    await until(page, `more than ${titles.length} conversations after scrolling`,
                (n) => document.querySelectorAll('[data-testid="conversation-item"]').length > n,
                titles.length, PAGE_WAIT_MS).catch(() => {});
  }
  await waitFor(`"${title(TOTAL)}" at the end of the list`,
                list.getByText(title(TOTAL), { exact: true }));
  const titles = await listedTitles(page);
  const seeded = titles.filter((t) => /^Conversation \d+ of 250$/.test(t));
  if (seeded.length !== TOTAL || new Set(seeded).size !== TOTAL) {
    throw new Error(`the list shows ${seeded.length} seeded conversations ` +
                    `(${new Set(seeded).size} distinct), not ${TOTAL}`);
  }
}

async function searchFindsOne(page) {
  const box = page.getByTestId('conversation-search');
  await waitFor('the title search box', box);
  await box.fill('conversation 137 OF');
  await until(page, 'one conversation found by its title',
              () => {
                const items = document.querySelectorAll('[data-testid="conversation-item"]');
                return items.length === 1 && items[0].textContent.includes('Conversation 137 of 250');
              });
  await box.fill('no such title anywhere');
  await until(page, 'the search finding nothing', () =>
    !document.querySelector('[data-testid="conversation-item"]') &&
        !!document.querySelector('.conv-empty'));
  await box.fill('');
  await until(page, 'the whole list after the search is cleared',
              () => document.querySelectorAll('[data-testid="conversation-item"]').length >= 50);
}

async function expectAnswerer(page, args, when) {
  await waitFor(`the agent's name ${when}`, page.getByTestId('answerer-agent'));
  const agent = (await page.getByTestId('answerer-agent').textContent()).trim();
  const model = (await page.getByTestId('answerer-model').textContent()).trim();
  if (agent !== args.agent) throw new Error(`the page names the agent "${agent}" ${when}, not "${args.agent}"`);
  if (model !== args.model) throw new Error(`the page names the model "${model}" ${when}, not "${args.model}"`);
}

async function expectDuration(page, when) {
  const duration = page.getByTestId('tool-card').first().locator('.elapsed');
  await until(page, `the tool card's duration ${when}`, () => {
    const node = document.querySelector('[data-testid="tool-card"] .elapsed');
    return !!node && /\d/.test(node.textContent);
  });
  return (await duration.textContent()).trim();
}

async function expectErrorMark(page) {
  const note = page.locator('[data-testid="note"].error');
  await waitFor('the failed turn\'s error note', note);
  const mark = note.first().getByTestId('error-mark');
  await waitFor('the error picture in the note', mark);
  client.step = 'checking the error picture and the note text';
  const found = await note.first().evaluate((el) => {
    const img = el.querySelector('[data-testid="error-mark"]');
    return {
      tag: img.tagName, src: img.getAttribute('src'), loaded: img.complete && img.naturalWidth > 0,
      sameOrigin: new URL(img.src).origin === window.location.origin,
      text: el.textContent,
    };
  });
  if (found.tag !== 'IMG' || !found.src.startsWith('/assets/') || !found.sameOrigin) {
    throw new Error(`the error mark is not a picture of the page's assets: ${JSON.stringify(found)}`);
  }
  if (!found.loaded) throw new Error(`the error picture ${found.src} did not load`);
  if (/\p{Extended_Pictographic}/u.test(found.text)) {
    throw new Error(`the error note still carries an emoji: ${found.text}`);
  }
}

// The composer's placeholder, as shown, fits the box on its one line.
async function expectPlaceholderFits(page) {
  client.step = 'measuring the placeholder at 390 px';
  const m = await page.getByTestId('chat-input').evaluate((el) => {
    const style = getComputedStyle(el);
    const ctx = document.createElement('canvas').getContext('2d');
    ctx.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    const room = el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    const box = el.getBoundingClientRect();
    return { text: el.placeholder, width: ctx.measureText(el.placeholder).width, room,
             left: Math.floor(box.left), right: Math.ceil(box.right), viewport: window.innerWidth };
  });
  if (!m.text) throw new Error('the composer shows no placeholder at 390 px');
  if (m.left < 0 || m.right > m.viewport) {
    throw new Error(`the composer runs out of the window (${m.left}..${m.right} of ${m.viewport} px)`);
  }
  if (m.width > m.room) {
    throw new Error(`the placeholder "${m.text}" is ${Math.round(m.width)} px wide in a box of ` +
                    `${Math.round(m.room)} px: it is cut`);
  }
}

async function main() {
  const args = parseArgs(process.argv.slice(2),
                         ['url', 'gate', 'question', 'answer', 'failing', 'agent', 'model', 'screenshot']);
  const { browser, page } = await openPage();
  try {
    await openConsole(page, args.url);
    await scrollToTheEnd(page);
    await searchFindsOne(page);

    // A new conversation: listed while its first reply still waits on the gate.
    await askInNewConversation(page, args.question);
    const list = page.getByTestId('conversation-list');
    await waitFor('the new conversation in the list before its answer',
                  list.getByTestId('conversation-item').filter({ hasText: args.question }));
    const assistant = page.locator('[data-testid="message"][data-role="assistant"]');
    if (await assistant.filter({ hasText: args.answer }).count()) {
      throw new Error('the answer came before the gate was opened');
    }
    writeFileSync(args.gate, 'open');
    await waitFor(`the answer "${args.answer}"`, assistant.filter({ hasText: args.answer }));
    client.step = 'the end of the run (the stop button hidden)';
    await page.getByTestId('stop-button').waitFor({ state: 'hidden', timeout: WAIT_MS });
    const before = await expectDuration(page, 'after the run');
    await expectAnswerer(page, args, 'in the conversation');

    client.step = 'reloading the page';
    await page.reload({ waitUntil: 'domcontentloaded', timeout: WAIT_MS });
    await waitFor(`the stored answer "${args.answer}" after the reload`,
                  assistant.filter({ hasText: args.answer }));
    const after = await expectDuration(page, 'after the reload');
    if (!after) throw new Error(`the duration "${before}" is gone after the reload`);
    await expectAnswerer(page, args, 'after the reload');

    // A turn the model refuses.
    client.step = `asking "${args.failing}"`;
    await page.getByTestId('chat-input').fill(args.failing);
    await page.getByTestId('send-button').click();
    await expectErrorMark(page);
    await page.getByTestId('stop-button').waitFor({ state: 'hidden', timeout: WAIT_MS });

    client.step = 'a phone-sized window';
    await page.setViewportSize({ width: 390, height: 844 });
    client.step = 'the sidebar folded away at 390 px';
    await page.locator('#sidebar').waitFor({ state: 'hidden', timeout: WAIT_MS });
    await page.getByTestId('chat-input').fill('');
    await expectPlaceholderFits(page);
    client.step = `the screenshot ${args.screenshot}`;
    await page.screenshot({ path: args.screenshot });
  } finally {
    await browser.close().catch(() => {});
  }
}

await runClient('conversation_list', main);
