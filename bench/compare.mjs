// The comparison benchmark behind bench/run: Ladewart (on the browser it
// finds first, Debian's headless shell, and on chromium) against the same
// job on puppeteer-core and playwright-core, each on chromium and on the
// headless shell, and the start of each browser alone,
// against the bundled simulator on loopback. Runs are interleaved pair by
// pair (the order rotates from pair to pair), each measured by bench-runner.
//
//   node compare.mjs LADEWART WALLBOX-SIM BENCH-RUNNER RESULTS.md
//   PAIRS=N sets the number of pairs (default 15).
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir, cpus, loadavg } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { kBrowser, kShell } from './peer-common.mjs';

const [ladewart, simulator, runner, resultsPath] = process.argv.slice(2);
const pairs = Number(process.env.PAIRS ?? 15);
const here = dirname(fileURLToPath(import.meta.url));
const work = mkdtempSync(join(tmpdir(), 'ladewart-bench-'));

// The browser alone, with the flags Ladewart starts it with, until it names
// its DevTools endpoint.
const kLadewartFlags = [
  '--disable-background-networking', '--disable-backgrounding-occluded-windows', '--disable-breakpad',
  '--disable-client-side-phishing-detection', '--disable-default-apps', '--disable-dev-shm-usage',
  '--disable-extensions', '--disable-features=site-per-process,Translate,BlinkGenPropertyTrees',
  '--disable-gpu', '--disable-hang-monitor', '--disable-ipc-flooding-protection',
  '--disable-popup-blocking', '--disable-prompt-on-repost', '--disable-renderer-backgrounding',
  '--disable-sync', '--enable-features=NetworkService,NetworkServiceInProcess',
  '--force-color-profile=srgb', '--headless', '--hide-scrollbars', '--metrics-recording-only',
  '--mute-audio', '--no-default-browser-check', '--no-first-run', '--no-sandbox',
  '--password-store=basic', '--safebrowsing-disable-auto-update', '--use-mock-keychain',
  '--window-size=10,10', '--remote-debugging-port=0',
];

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function startSimulator() {
  const readyFile = join(work, 'port');
  const child = spawn(simulator, ['--port', '0', '--ready-file', readyFile], { stdio: 'ignore' });
  for (let i = 0; i < 200; i++) {
    if (existsSync(readyFile) && readFileSync(readyFile, 'utf8').trim() !== '') {
      return { child, host: `127.0.0.1:${readFileSync(readyFile, 'utf8').trim()}` };
    }
    await sleep(25);
  }
  child.kill();
  throw new Error('the simulator did not start');
}

// One measured run: wall and CPU from bench-runner, the output for checks.
function measure(argv, { until, env } = {}) {
  const resultFile = join(work, 'result.json');
  rmSync(resultFile, { force: true });
  const args = [resultFile, ...(until ? ['--until', until] : []), '--', ...argv];
  const run = spawnSync(runner, args, { encoding: 'utf8', env: { ...process.env, ...env } });
  if (run.status !== 0) throw new Error(`bench-runner failed: ${run.stderr}`);
  const result = JSON.parse(readFileSync(resultFile, 'utf8'));
  return { ...result, stdout: run.stdout, stderr: run.stderr };
}

// "<ms> <phase>" lines of LADEWART_TRACE; the exit line's numbers apart.
function parseTrace(stderr) {
  const phases = [];
  let exit = null;
  for (const line of stderr.split('\n')) {
    const m = /^(\d+(?:\.\d+)?) (.+)$/.exec(line);
    if (!m) continue;
    const at = Number(m[1]);
    if (m[2].startsWith('exit ')) {
      exit = { at };
      for (const [, k, v] of m[2].matchAll(/(\w+)=([\d.]+)/g)) exit[k] = Number(v);
    } else {
      phases.push({ name: m[2], at });
    }
  }
  return { phases, exit };
}

function median(values) {
  const v = values.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  if (v.length === 0) return NaN;
  const mid = Math.floor(v.length / 2);
  return v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

const fmt = (x, digits = 0) => (Number.isFinite(x) ? x.toFixed(digits) : 'n/a');

// How the time between one phase line and the previous one is spent:
// browser = waiting on the browser (its start, its replies, its events, its
// death); fixed = the system's own fixed waits; own = Ladewart's own work.
const kIntervalKind = {
  'browser started': 'own',           // start-up, profile directory, fork and exec
  'endpoint line read': 'browser',    // the browser starts until it names its endpoint
  'WebSocket open': 'browser',        // connect, then the browser's answer to the handshake
  'attached': 'browser',              // target discovery and attach: browser round trips
  'start-up commands done': 'browser',// the start-up commands' round trips
  'navigation sent': 'own',
  'load event': 'browser',            // the page loads
  'pause done': 'pause',              // the viewport's round trip, then the fixed 300 ms
  'element found': 'browser',         // search round trips (and 5 ms query intervals)
  'click done': 'browser',
  'read done': 'browser',
  'browser ended': 'browser',         // the kill until the browser is reaped
  'helpers ended': 'browser',         // its helper processes end by themselves
  'profile removed': 'cleanup',       // the fixed 10 ms, the removal
  'exit': 'own',
};
const kFixedPauseMs = 300;
const kFixedSettleMs = 10;

// The own overhead is what is left of the run's wall time (as the runner
// measured it, from the fork to the reaping) once the waits on the browser
// and the fixed waits are taken off. The trace's own numbers count from the
// process start that the kernel knows only to 10 ms, so they serve for the
// waits between two lines, never for the start.
function split(trace, wallMs) {
  const sums = { own: 0, browser: 0, fixed: 0 };
  let previous = 0;
  const all = [...trace.phases, { name: 'exit', at: trace.exit?.at ?? NaN }];
  for (const { name, at } of all) {
    const d = at - previous;
    previous = at;
    const kind = kIntervalKind[name] ?? 'own';
    if (kind === 'pause') {
      sums.fixed += kFixedPauseMs;
      sums.browser += d - kFixedPauseMs;
    } else if (kind === 'cleanup') {
      sums.fixed += kFixedSettleMs;
    } else if (kind !== 'own') {
      sums[kind] += d;
    }
  }
  sums.own = wallMs - sums.browser - sums.fixed;
  return sums;
}

function versions() {
  const pkg = (name) => JSON.parse(readFileSync(join(here, 'node_modules', name, 'package.json'), 'utf8')).version;
  const sh = (cmd, args) => {
    try {
      return execFileSync(cmd, args, { encoding: 'utf8' }).trim();
    } catch {
      return 'unknown';
    }
  };
  return {
    date: new Date().toISOString().replace('T', ' ').replace(/\.\d+Z$/, ' UTC'),
    cpu: cpus()[0]?.model ?? 'unknown',
    nproc: sh('nproc', []),
    kernel: sh('uname', ['-r']),
    chromium: sh(kBrowser, ['--version']),
    shell: sh(kShell, ['--version']),
    node: process.version,
    puppeteer: pkg('puppeteer-core'),
    playwright: pkg('playwright-core'),
    commit: sh('git', ['-C', here, 'describe', '--always', '--dirty']),
  };
}

const { child: sim, host } = await startSimulator();
const url = `http://${host}/wallbox`;
const alone = { chromium: [], shell: [] };
const failures = [];

// "ladewart" is the default run, which finds the headless shell; the others
// name their browser.
const onShell = { PEER_BROWSER: kShell };
const tools = {
  ladewart: (job) => measure([ladewart, '-host', host, '-wallbox', job], { env: { LADEWART_TRACE: '1' } }),
  'ladewart on chromium': (job) =>
    measure([ladewart, '-host', host, '-wallbox', job], { env: { LADEWART_TRACE: '1', LADEWART_BROWSER: 'chromium' } }),
  puppeteer: (job) => measure(['node', join(here, 'peer-puppeteer.mjs'), url, job]),
  playwright: (job) => measure(['node', join(here, 'peer-playwright.mjs'), url, job]),
  'puppeteer on shell': (job) => measure(['node', join(here, 'peer-puppeteer.mjs'), url, job], { env: onShell }),
  'playwright on shell': (job) => measure(['node', join(here, 'peer-playwright.mjs'), url, job], { env: onShell }),
};
const runs = Object.fromEntries(
  ['status', 'start'].map((job) => [job, Object.fromEntries(Object.keys(tools).map((t) => [t, []]))]));
const expected = { status: /^(Charging|NotConnected|Connected|Finishing)$/, start: /Kommando wurde gesendet/ };

try {
  // One unmeasured round first: the page cache and the browser's files warm up.
  for (const job of ['status', 'start']) for (const tool of Object.keys(tools)) tools[tool](job);
  for (let pair = 0; pair < pairs; pair++) {
    const order = Object.keys(tools);
    for (let r = 0; r < pair % order.length; r++) order.push(order.shift());
    for (const job of ['status', 'start']) {
      for (const tool of order) {
        const run = tools[tool](job);
        const text = tool.startsWith('ladewart') ? run.stdout : run.stdout.trim();
        if (run.exit !== 0 || !expected[job].test(text)) {
          failures.push(`${tool} ${job}: exit ${run.exit}, stdout ${JSON.stringify(run.stdout)}, stderr ${JSON.stringify(run.stderr.slice(0, 300))}`);
        }
        runs[job][tool].push(run);
      }
    }
    for (const [name, path] of [['chromium', kBrowser], ['shell', kShell]]) {
      alone[name].push(measure([path, ...kLadewartFlags, `--user-data-dir=${mkdtempSync(join(work, 'profile-'))}`, 'about:blank'], { until: 'DevTools listening on' }));
    }
    process.stderr.write(`pair ${pair + 1}/${pairs} done\n`);
  }
} finally {
  sim.kill();
}

// The report.
const v = versions();
const lines = [];
const out = (s = '') => lines.push(s);
out('# Benchmark results');
out();
out(`Written by \`bench/run\` on ${v.date}: ${pairs} pairs, each run measured by \`bench-runner\` (wall time until the process ended;`);
out('CPU time = user + system of the whole process tree, the browser included). Medians; ratios are');
out('medians of the per-pair ratios Ladewart / peer.');
out();
out(`- Machine: ${v.nproc} cores, ${v.cpu}, Linux ${v.kernel}`);
out(`- ${v.chromium} (${kBrowser}); headless shell ${v.shell} (${kShell}); Node.js ${v.node}; puppeteer-core ${v.puppeteer}; playwright-core ${v.playwright}`);
out('- "ladewart" runs on the browser it finds first, the headless shell; "on shell" peers drive the same program; the others chromium');
out(`- Ladewart at ${v.commit}; load average at the end ${loadavg().map((x) => x.toFixed(1)).join(' ')}`);
if (failures.length) {
  out();
  out(`**${failures.length} runs failed** (left in the figures):`);
  for (const f of failures.slice(0, 10)) out(`- ${f}`);
}
out();
out('## Wall and CPU time');
out();
out('| Command | Tool | Wall ms | CPU ms (tree) | Ladewart / tool (wall) |');
out('|---|---|---:|---:|---:|');
for (const job of ['status', 'start']) {
  for (const tool of Object.keys(tools)) {
    const list = runs[job][tool];
    const ratio =
      tool === 'ladewart' ? '' : fmt(median(list.map((r, i) => runs[job].ladewart[i].wall_ms / r.wall_ms)), 2);
    out(`| ${job} | ${tool} | ${fmt(median(list.map((r) => r.wall_ms)))} | ${fmt(median(list.map((r) => r.cpu_ms)))} | ${ratio} |`);
  }
}
for (const name of ['chromium', 'shell']) {
  out(`| - | ${name} alone, to its endpoint line | ${fmt(median(alone[name].map((r) => r.wall_ms)))} | ${fmt(median(alone[name].map((r) => r.cpu_ms)))} | |`);
}
out();
out('## Ladewart itself (from LADEWART_TRACE)');
out();
out('| Command | Own CPU ms | Peak RSS KiB | Own overhead ms | Browser waits ms | Fixed waits ms |');
out('|---|---:|---:|---:|---:|---:|');
const own = {};
const kLadewarts = ['ladewart', 'ladewart on chromium'];
for (const job of ['status', 'start']) {
  for (const tool of kLadewarts) {
    const traces = runs[job][tool].map((r) => parseTrace(r.stderr));
    const splits = traces.map((t, i) => split(t, runs[job][tool][i].wall_ms));
    const figures = {
      cpu: median(traces.map((t) => t.exit?.cpu_ms)),
      peak: median(traces.map((t) => t.exit?.peak_kib)),
      overhead: median(splits.map((s) => s.own)),
    };
    if (tool === 'ladewart') own[job] = figures;
    out(`| ${job} (${tool}) | ${fmt(figures.cpu, 1)} | ${fmt(figures.peak)} | ${fmt(figures.overhead, 1)} | ${fmt(median(splits.map((s) => s.browser)))} | ${fmt(median(splits.map((s) => s.fixed)))} |`);
  }
}
out();
out('Phase medians (ms since the process started, and since the phase before):');
out();
for (const [job, tool] of ['status', 'start'].flatMap((j) => kLadewarts.map((t) => [j, t]))) {
  const traces = runs[job][tool].map((r) => parseTrace(r.stderr));
  out(`| \`${job}\` phase (${tool}) | at ms | step ms | counted as |`);
  out('|---|---:|---:|---|');
  const names = [...traces[0].phases.map((p) => p.name), 'exit'];
  for (const name of names) {
    const at = (t) => (name === 'exit' ? t.exit?.at : t.phases.find((p) => p.name === name)?.at);
    const step = (t) => {
      const i = name === 'exit' ? t.phases.length : t.phases.findIndex((p) => p.name === name);
      return at(t) - (i > 0 ? t.phases[i - 1].at : 0);
    };
    out(`| ${name} | ${fmt(median(traces.map(at)), 1)} | ${fmt(median(traces.map(step)), 1)} | ${kIntervalKind[name] ?? 'own'} |`);
  }
  out();
}
out('Own overhead = the run\'s wall time (from the runner) less the browser waits and the');
out('fixed waits: start-up until the browser is started, the steps counted as own, the');
out('profile\'s removal and the exit. Browser waits include the viewport\'s round trip within');
out('the pause step and the wait for the browser\'s helper processes to end by themselves');
out('(they finish what they have in flight, such as the request of a press). The fixed');
out('waits are the 300 ms pause and the 10 ms before the profile is removed. The first');
out('step is counted from the start that the kernel records to 10 ms only.');
out();
out('From the answer to the exit (`read done` or `click done` to `exit`, medians, ms):');
out();
out('| Command | ' + kLadewarts.join(' | ') + ' |');
out('|---|' + kLadewarts.map(() => '---:|').join(''));
for (const job of ['status', 'start']) {
  const tail = (tool) => median(runs[job][tool].map((r) => parseTrace(r.stderr)).map((t) => {
    const done = t.phases.find((p) => p.name === 'read done' || p.name === 'click done');
    return (t.exit?.at ?? NaN) - (done?.at ?? NaN);
  }));
  out(`| ${job} | ` + kLadewarts.map((t) => fmt(tail(t), 1)).join(' | ') + ' |');
}
out();
out('## Against the goals');
out();
const ratio = (job, tool) => median(runs[job][tool].map((r, i) => runs[job].ladewart[i].wall_ms / r.wall_ms));
const goal = (ok) => (ok ? 'met' : '**not met**');
out('| Goal | Figure | |');
out('|---|---|---|');
for (const job of ['status', 'start']) {
  out(`| own overhead of \`${job}\` ≤ 30 ms | ${fmt(own[job].overhead, 1)} ms | ${goal(own[job].overhead <= 30)} |`);
  out(`| own CPU time of \`${job}\` ≤ 30 ms | ${fmt(own[job].cpu, 1)} ms | ${goal(own[job].cpu <= 30)} |`);
  out(`| own peak RSS of \`${job}\` ≤ 6 MiB | ${fmt(own[job].peak / 1024, 2)} MiB | ${goal(own[job].peak <= 6 * 1024)} |`);
}
for (const job of ['status', 'start']) {
  out(`| \`${job}\` ≤ 0.45 × puppeteer-core on chromium | ${fmt(ratio(job, 'puppeteer'), 2)} | ${goal(ratio(job, 'puppeteer') <= 0.45)} |`);
  out(`| \`${job}\` ≤ 0.80 × puppeteer-core on the headless shell | ${fmt(ratio(job, 'puppeteer on shell'), 2)} | ${goal(ratio(job, 'puppeteer on shell') <= 0.8)} |`);
}
out();

writeFileSync(resultsPath, lines.join('\n'));
process.stdout.write(lines.join('\n') + '\n');
rmSync(work, { recursive: true, force: true });
