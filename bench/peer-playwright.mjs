// The job of `Ladewart -wallbox status|start` on playwright-core (see
// peer-puppeteer.mjs).
//
//   node peer-playwright.mjs URL status|start
import { chromium } from 'playwright-core';
import { kStartButton, runPeer } from './peer-common.mjs';

await runPeer((options) => chromium.launch(options), {
  async openPage(browser, url) {
    const page = await browser.newPage();
    await page.goto(url, { waitUntil: 'load' });
    await page.setViewportSize({ width: 5, height: 5 });
    await page.waitForTimeout(300);
    return page;
  },
  async clickStart(page) {
    await page.locator(`xpath=${kStartButton}`).click();
  },
});
