// The headless Chromium the browser clients drive: Debian's build, or the one KIV_CHROMIUM names.

import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.KIV_CHROMIUM || '/usr/bin/chromium';

// Starts a headless browser; gives up after `timeoutMs`.
export function launchChromium(timeoutMs) {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
    timeout: timeoutMs,
  });
}
