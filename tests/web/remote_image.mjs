// Drives the console in Chromium to show that a picture of another host named in an answer is not
// fetched until the person asks for it: not while the answer is shown, not after a reload, and not
// by a picture element the page is made to hold (the page's policy admits pictures of its own
// origin only). A click on the button that names the host fetches it, without a referrer.
//
//   node tests/web/remote_image.mjs --url http://127.0.0.1:PORT --question TEXT --expect TEXT \
//        --host HOST:PORT --counter URL
//
// --host is the picture's host as the button names it; --counter answers {"count": n, "referer":
// text} for the requests the picture's server has had so far. Exits 0 on success; otherwise
// prints what it was waiting for and the page's console errors, and exits 1. Every wait ends
// after WAIT_MS.

import {
  askInNewConversation, client, openConsole, openPage, parseArgs, runClient, WAIT_MS, waitFor,
} from './browser_client.mjs';

// What the picture's server has seen so far.
async function seen(counter) {
  const response = await fetch(counter);
  if (!response.ok) throw new Error(`the counter answered ${response.status}`);
  return response.json();
}

// The elements of the page that would fetch something from `host` (a source, a poster, an
// object's data): none may exist before the click.
async function fetchingElements(page, host) {
  return page.evaluate((h) => {
    const attrs = ['src', 'srcset', 'poster', 'data'];
    return [...document.querySelectorAll('[src], [srcset], [poster], [data]')]
        .filter((e) => attrs.some((a) => (e.getAttribute(a) || '').includes(h)))
        .map((e) => e.outerHTML.slice(0, 160));
  }, host);
}

async function expectNotFetched(page, args, where) {
  client.step = `checking that ${where} fetched nothing from ${args.host}`;
  const elements = await fetchingElements(page, args.host);
  if (elements.length) throw new Error(`${where} holds ${elements.length} element(s) fetching it: ${elements[0]}`);
  const soFar = await seen(args.counter);
  if (soFar.count !== 0) throw new Error(`${where}: the picture was fetched ${soFar.count} time(s)`);
}

async function main() {
  const args = parseArgs(process.argv.slice(2), ['url', 'question', 'expect', 'host', 'counter']);
  const picture = new URL(args.counter);
  picture.pathname = '/chart.svg';
  picture.search = '?probe=1';
  const { browser, page } = await openPage();
  try {
    await openConsole(page, args.url);
    await askInNewConversation(page, args.question);

    const assistant = page.locator('[data-testid="message"][data-role="assistant"]');
    const answer = assistant.filter({ hasText: args.expect });
    const placeholder = answer.getByTestId('remote-image');
    const load = answer.getByTestId('remote-image-load');
    await waitFor(`an assistant message containing "${args.expect}"`, answer);
    client.step = 'the end of the run (the stop button hidden)';
    await page.getByTestId('stop-button').waitFor({ state: 'hidden', timeout: WAIT_MS });
    await expectNotFetched(page, args, 'the streamed answer');
    await waitFor('the button that loads the picture', load);
    client.step = 'the host named on the button';
    const label = await load.first().textContent();
    if (!label.includes(args.host)) throw new Error(`the button says "${label}", not the host ${args.host}`);

    // The page's own policy refuses a picture of another host, whoever adds it.
    client.step = 'the page policy refusing a picture of another host';
    const probe = await page.evaluate(({ src, wait }) => new Promise((resolve) => {
      const timer = setTimeout(() => resolve('neither refused nor loaded'), wait);
      document.addEventListener('securitypolicyviolation', (e) => {
        if (e.effectiveDirective === 'img-src' && e.blockedURI.startsWith(new URL(src).origin)) {
          clearTimeout(timer);
          resolve('refused');
        }
      });
      const img = new Image();
      img.onload = () => { clearTimeout(timer); resolve('loaded'); };
      img.src = src;
    }), { src: picture.href, wait: WAIT_MS - 2000 });
    if (probe !== 'refused') throw new Error(`a picture of another host was ${probe}`);
    const afterProbe = await seen(args.counter);
    if (afterProbe.count !== 0) throw new Error(`the refused picture reached its host (${afterProbe.count})`);

    client.step = 'reloading the page';
    await page.reload({ waitUntil: 'domcontentloaded', timeout: WAIT_MS });
    await waitFor(`the stored answer containing "${args.expect}" after the reload`, answer);
    await waitFor('the button that loads the picture after the reload', load);
    await expectNotFetched(page, args, 'the stored answer');

    client.step = 'clicking the button that loads the picture';
    await load.first().click();
    await waitFor('the picture frame', placeholder.locator('iframe'));
    client.step = 'the picture fetched after the click';
    const deadline = Date.now() + WAIT_MS;
    let after = await seen(args.counter);
    while (after.count < 1 && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 100));
      after = await seen(args.counter);
    }
    if (after.count !== 1) throw new Error(`the picture was fetched ${after.count} time(s) after the click`);
    if (after.referer) throw new Error(`the picture's request named the console: Referer ${after.referer}`);
  } finally {
    await browser.close().catch(() => {});
  }
}

await runClient('remote_image', main);
