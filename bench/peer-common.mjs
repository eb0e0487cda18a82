// What the peer scripts share with Ladewart's own run.
// The browser the peers drive: Debian's chromium, or with PEER_BROWSER the
// program of Debian's headless shell (/usr/lib/chromium/chromium-headless-shell:
// /usr/bin/chromium-headless-shell is a shell script that runs it without
// exec, which Ladewart looks through and the peers should not pay for).
export const kBrowser = '/usr/bin/chromium';
export const kShell = '/usr/lib/chromium/chromium-headless-shell';
export const peerBrowser = () => process.env.PEER_BROWSER || kBrowser;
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
export async function runPeer(launch, { openPage, clickStart, shellHeadless = true }) {
  const [url, job] = process.argv.slice(2);
  const executablePath = peerBrowser();
  // puppeteer-core asks for the headless shell's own mode with 'shell'
  // (--headless, not --headless=new); playwright-core passes plain
  // --headless either way.
  const headless = executablePath === kShell ? shellHeadless : true;
  const browser = await launch({ executablePath, headless, args: kPeerArgs });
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
