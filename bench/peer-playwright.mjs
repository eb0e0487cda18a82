// The job of `Ladewart -wallbox status|start` on playwright-core (see
// peer-puppeteer.mjs).
//
//   node peer-playwright.mjs URL status|start
import { chromium } from 'playwright-core';
import { classifyStatus, kStartButton, kBrowser, kPeerArgs } from './peer-common.mjs';

const [url, job] = process.argv.slice(2);
const browser = await chromium.launch({ executablePath: kBrowser, headless: true, args: kPeerArgs });
try {
  const page = await browser.newPage();
  await page.goto(url, { waitUntil: 'load' });
  await page.setViewportSize({ width: 5, height: 5 });
  await page.waitForTimeout(300);
  if (job === 'start') {
    await page.locator(`xpath=${kStartButton}`).click();
    process.stdout.write('Kommando wurde gesendet\n');
  } else {
    const text = await page.evaluate(() => document.body.innerText);
    process.stdout.write(classifyStatus(text));
  }
} finally {
  await browser.close();
}
