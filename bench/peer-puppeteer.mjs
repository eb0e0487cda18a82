// The job of `Ladewart -wallbox status|start` on puppeteer-core, written the
// way a user without Ladewart would: launch, open the page, wait for its
// load, 5x5 viewport, 300 ms, then read the body text or click the button.
//
//   node peer-puppeteer.mjs URL status|start
import puppeteer from 'puppeteer-core';
import { classifyStatus, kStartButton, kBrowser, kPeerArgs } from './peer-common.mjs';

const [url, job] = process.argv.slice(2);
const browser = await puppeteer.launch({ executablePath: kBrowser, headless: true, args: kPeerArgs });
try {
  const [first] = await browser.pages();
  const page = first ?? (await browser.newPage());
  await page.goto(url, { waitUntil: 'load' });
  await page.setViewport({ width: 5, height: 5 });
  await new Promise((resolve) => setTimeout(resolve, 300));
  if (job === 'start') {
    const button = await page.waitForSelector(`xpath/${kStartButton}`, { visible: true });
    await button.click();
    process.stdout.write('Kommando wurde gesendet\n');
  } else {
    const text = await page.evaluate(() => document.body.innerText);
    process.stdout.write(classifyStatus(text));
  }
} finally {
  await browser.close();
}
