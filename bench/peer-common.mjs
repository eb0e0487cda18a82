// What the peer scripts share with Ladewart's own run.
export const kBrowser = '/usr/bin/chromium';
// On top of each library's own defaults (which start headless in a fresh
// temporary profile): what Ladewart passes that matters for speed.
export const kPeerArgs = ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--disable-extensions'];
export const kStartButton = '//button[span[text()="Start Charging"]]';

export function classifyStatus(text) {
  for (const word of ['NotConnected', 'Charging', 'Connected', 'Finishing']) {
    if (text.includes(word)) return word;
  }
  return 'Unknown';
}

// One job of a peer, the way both peers run it: the arguments (URL and
// status|start), the launch with the shared arguments, the page opened by
// `openPage` (loaded, 5x5 viewport, 300 ms), then the click by `clickStart`
// or the read of the body text, and the browser's close in any case.
export async function runPeer(launch, { openPage, clickStart }) {
  const [url, job] = process.argv.slice(2);
  const browser = await launch({ executablePath: kBrowser, headless: true, args: kPeerArgs });
  try {
    const page = await openPage(browser, url);
    if (job === 'start') {
      await clickStart(page);
      process.stdout.write('Kommando wurde gesendet\n');
    } else {
      const text = await page.evaluate(() => document.body.innerText);
      process.stdout.write(classifyStatus(text));
    }
  } finally {
    await browser.close();
  }
}
