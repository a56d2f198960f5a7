// Opens the console of a service whose model cannot answer and checks that the empty chat shows
// why and what to set, in place of the usual invitation; with --password it signs in first (the
// notice is fetched again after the sign-in).
//
//   node tests/web/model_notice.mjs --url http://127.0.0.1:PORT --problem TEXT --hint TEXT \
//        [--password TEXT]
//
// --problem and --hint are texts the notice must contain. Exits 0 on success; otherwise prints
// what it was waiting for and the page's console errors, and exits 1.

import { client, openConsole, openPage, parseArgs, runClient, waitFor } from './browser_client.mjs';

async function main() {
  const argv = process.argv.slice(2);
  const wanted = ['url', 'problem', 'hint'];
  if (argv.includes('--password')) wanted.push('password');
  const args = parseArgs(argv, wanted);
  const { browser, page } = await openPage();
  try {
    await openConsole(page, args.url, args.password);
    const notice = page.locator('#empty-state.model-missing');
    await waitFor('the empty chat showing the model notice', notice);
    client.step = 'the notice naming the problem and what to set';
    const text = await notice.innerText();
    for (const part of [args.problem, args.hint]) {
      if (!text.includes(part)) throw new Error(`the notice lacks "${part}": ${text}`);
    }
  } finally {
    await browser.close().catch(() => {});
  }
}

await runClient('model_notice', main);
