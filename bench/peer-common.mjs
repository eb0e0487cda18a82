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
