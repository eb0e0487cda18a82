// The job of `Ladewart -wallbox status|start` on puppeteer-core, written the
// way a user without Ladewart would: launch, open the page, wait for its
// load, 5x5 viewport, 300 ms, then read the body text or click the button.
//
//   node peer-puppeteer.mjs URL status|start
import puppeteer from 'puppeteer-core';
import { kStartButton, runPeer } from './peer-common.mjs';

await runPeer((options) => puppeteer.launch(options), {
  async openPage(browser, url) {
    const [first] = await browser.pages();
    const page = first ?? (await browser.newPage());
    await page.goto(url, { waitUntil: 'load' });
    await page.setViewport({ width: 5, height: 5 });
    await new Promise((resolve) => setTimeout(resolve, 300));
    return page;
  },
  async clickStart(page) {
    const button = await page.waitForSelector(`xpath/${kStartButton}`, { visible: true });
    await button.click();
  },
  shellHeadless: 'shell',
});
