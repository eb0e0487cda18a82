// The service's own page: the wallbox's state, its buttons, the last day as a
// timeline and the last charging sessions. Everything it shows comes from
// the service's own API; it keeps no secret of its own (the session cookie
// is the service's, HttpOnly), so a token typed in is sent once and dropped.
//
// Every URL here is relative: behind Home Assistant's ingress the page lives
// under /api/hassio_ingress/<token>/, and its requests must stay there.
'use strict';

// Every request says it comes from this page: the service records the
// presses made here as the page's.
const CLIENT = { 'X-Ladewart-Client': 'page' };
const POLL_MS = 30000;          // without a live stream: how often the state is asked for
// A stream's first event, the state, is sent as it opens: one that brings
// nothing for this long is held up on its way (a proxy that buffers it, as
// Home Assistant's did before 2026), and the page asks instead.
const FIRST_EVENT_MS = 20000;
const HISTORY_MS = 5 * 60000;   // the timeline and sessions are fetched again this often
// STATUS_WORDS, UNKNOWN_STATUS and MODE_WORDS are the service's, from
// words.js, which the page loads before this script.
const SVG = 'http://www.w3.org/2000/svg';

// ---- the page's language ----------------------------------------------------

// German where the browser prefers German, English otherwise. Every text the
// page shows is in both; a text with a value to fill in is a function.
const TEXTS = {
  de: {
    unreachable: 'Dienst nicht erreichbar',
    secondsAgo: (n) => 'vor ' + n + ' s',
    minutesAgo: (n) => 'vor ' + n + ' min',
    hoursAgo: (n) => 'vor ' + n + ' h',
    onDay: (when) => 'am ' + when,
    notLoggedIn: 'nicht angemeldet',
    checking: 'Wird geprüft …',
    wrongToken: 'Token falsch',
    tooManyTries: 'Zu viele Versuche, bitte später erneut',
    noLogin: 'Dieser Dienst kennt keine Anmeldung',
    failedWith: (status) => 'Fehler ' + status,
    running: 'läuft',
    resting: 'ruht',
    connected: 'verbunden',
    disconnected: 'getrennt',
    off: 'aus',
    unknown: 'unbekannt',
    yes: 'ja',
    no: 'nein',
    noError: 'keiner',
    notRead: 'noch nicht gelesen',
    readAgo: (ago) => 'gelesen ' + ago,
    connecting: 'verbinde …',
    polling: (s) => 'Abfrage alle ' + s + ' s',
    sending: (label) => label + ': wird gesendet …',
    pleaseLogIn: 'Bitte anmelden',
    timelineLabel: 'Status und Modus der letzten 24 Stunden',
    statusRow: 'Status',
    modeRow: 'Modus',
    noHistory: 'kein Verlauf',
    unreachableFrom: (at) => 'nicht erreichbar ab ' + at,
    failedPress: ' (fehlgeschlagen)',
    noStatusChange: 'noch kein Statuswechsel',
    boxUnreachable: 'nicht erreichbar',
    noSessions: 'keine Ladevorgänge',
    stillCharging: ' – läuft',
    charged: (d) => d + ' geladen',
    presses: (n) => n + (n === 1 ? ' Tastendruck' : ' Tastendrücke'),
    // The service's own texts, which stay German for its other clients.
    commandSent: SERVICE_TEXTS.commandSent,
    noStatus: SERVICE_TEXTS.noStatus,
    noMode: SERVICE_TEXTS.noMode,
    // The static texts of index.html, by their data-text key.
    liveTitle: 'Verbindung zum Dienst',
    login: 'Anmelden',
    tokenLabel: 'Token des Dienstes',
    start: 'Laden starten',
    stop: 'Laden stoppen',
    mode: 'Modus',
    allowed: 'Laden erlaubt',
    lastError: 'Letzter Fehler',
    lastDay: 'Letzte 24 Stunden',
    sessions: 'Ladevorgänge',
    loading: 'wird geladen …',
    diagnose: 'Diagnose',
    diagnoseHint: 'Was der Dienst auf der Seite der Box sieht. Wenn er kein Wort liest oder ' +
      'keinen Knopf findet: den Bericht herunterladen und einer Fehlermeldung anhängen.',
    takePicture: 'Bild der Seite aufnehmen',
    pictureAlt: 'Die Seite der Box, wie der Dienst sie sieht',
    download: 'Bericht herunterladen',
    boxPage: 'Seite der Box',
    buttonsFound: 'Gefundene Knöpfe',
    buttonsMissing: 'Fehlende Knöpfe',
    wordsMissing: 'Nicht gefundene Wörter',
    none: 'keine',
    allFound: 'alle gefunden',
    notReadYet: 'noch nicht gelesen',
    takingPicture: 'Bild wird aufgenommen …',
    noPicture: 'kein Bild',
  },
  en: {
    unreachable: 'Service unreachable',
    secondsAgo: (n) => n + ' s ago',
    minutesAgo: (n) => n + ' min ago',
    hoursAgo: (n) => n + ' h ago',
    onDay: (when) => 'on ' + when,
    notLoggedIn: 'not logged in',
    checking: 'Checking …',
    wrongToken: 'Wrong token',
    tooManyTries: 'Too many attempts, please try again later',
    noLogin: 'This service has no login',
    failedWith: (status) => 'Error ' + status,
    running: 'running',
    resting: 'idle',
    connected: 'connected',
    disconnected: 'disconnected',
    off: 'off',
    unknown: 'unknown',
    yes: 'yes',
    no: 'no',
    noError: 'none',
    notRead: 'not read yet',
    readAgo: (ago) => 'read ' + ago,
    connecting: 'connecting …',
    polling: (s) => 'asking every ' + s + ' s',
    sending: (label) => label + ': sending …',
    pleaseLogIn: 'Please log in',
    timelineLabel: 'Status and mode of the last 24 hours',
    statusRow: 'Status',
    modeRow: 'Mode',
    noHistory: 'no history',
    unreachableFrom: (at) => 'unreachable from ' + at,
    failedPress: ' (failed)',
    noStatusChange: 'no change of status yet',
    boxUnreachable: 'unreachable',
    noSessions: 'no charging sessions',
    stillCharging: ' – ongoing',
    charged: (d) => d + ' charged',
    presses: (n) => n + (n === 1 ? ' press' : ' presses'),
    commandSent: 'Command sent',
    noStatus: 'Error: the status could not be read',
    noMode: 'Error: the mode could not be read.',
    liveTitle: 'Connection to the service',
    login: 'Log in',
    tokenLabel: 'The service\'s token',
    start: 'Start charging',
    stop: 'Stop charging',
    mode: 'Mode',
    allowed: 'Charging allowed',
    lastError: 'Last error',
    lastDay: 'Last 24 hours',
    sessions: 'Charging sessions',
    loading: 'loading …',
    diagnose: 'Diagnostics',
    diagnoseHint: 'What the service sees on the box\'s page. When it reads no word or finds ' +
      'no button: download the report and attach it to a bug report.',
    takePicture: 'Take a picture of the page',
    pictureAlt: 'The box\'s page as the service sees it',
    download: 'Download the report',
    boxPage: 'The box\'s page',
    buttonsFound: 'Buttons found',
    buttonsMissing: 'Buttons missing',
    wordsMissing: 'Words not found',
    none: 'none',
    allFound: 'all found',
    notReadYet: 'not read yet',
    takingPicture: 'Taking the picture …',
    noPicture: 'no picture',
  },
};
const LANG = (() => {
  const preferred = (navigator.languages && navigator.languages[0]) || navigator.language || '';
  return preferred.toLowerCase().startsWith('de') ? 'de' : 'en';
})();

function t(key, ...values) {
  const text = TEXTS[LANG][key];
  return typeof text === 'function' ? text(...values) : text;
}

// The service answers some things in its own fixed German words (its other
// clients compare them byte for byte); the page shows them in its language.
function fromService(text) {
  for (const [key, german] of Object.entries(SERVICE_TEXTS)) {
    if (text === german) return t(key);
  }
  return text;
}

// The static texts of index.html: an element's text by data-text, its
// title and aria-label by data-title and data-label.
function translatePage() {
  document.documentElement.lang = LANG;
  for (const node of document.querySelectorAll('[data-text]')) node.textContent = t(node.dataset.text);
  for (const node of document.querySelectorAll('[data-title]')) node.title = t(node.dataset.title);
  for (const node of document.querySelectorAll('[data-label]')) {
    node.setAttribute('aria-label', t(node.dataset.label));
  }
  for (const node of document.querySelectorAll('[data-alt]')) node.alt = t(node.dataset.alt);
}

const $ = (id) => document.getElementById(id);
const state = {};          // the latest known state, merged from /state and events
let stream = null;         // the EventSource while one is open or connecting
let pollTimer = 0;
let quietTimer = 0;        // runs from a stream's (re)connection to its first event
let historyTimer = 0;
let busy = false;          // a press is on its way: the buttons wait for its answer

// One request to the service; never throws. A 401 means the token (or the
// session) is missing: the login form takes over.
async function call(path, options = {}) {
  const init = Object.assign({ credentials: 'same-origin', cache: 'no-store' }, options);
  init.headers = Object.assign({}, CLIENT, options.headers || {});
  let reply;
  try {
    reply = await fetch(path, init);
  } catch (e) {
    return { status: 0, text: t('unreachable') };
  }
  let text = '';
  try { text = await reply.text(); } catch (e) { /* the body is optional */ }
  if (reply.status === 401 && path !== 'login') showLogin();
  return { status: reply.status, text };
}

function parse(text) {
  try { return JSON.parse(text); } catch (e) { return null; }
}

function two(n) { return String(n).padStart(2, '0'); }
function clock(ms) { const d = new Date(ms); return two(d.getHours()) + ':' + two(d.getMinutes()); }
function day(ms) { const d = new Date(ms); return d.getDate() + '.' + (d.getMonth() + 1) + '.'; }

function ago(ms) {
  const s = Math.max(0, Math.round((Date.now() - ms) / 1000));
  if (s < 60) return t('secondsAgo', s);
  if (s < 3600) return t('minutesAgo', Math.floor(s / 60));
  if (s < 86400) return t('hoursAgo', Math.floor(s / 3600));
  return t('onDay', day(ms) + ' ' + clock(ms));
}

function duration(seconds) {
  const m = Math.round(seconds / 60);
  if (m < 1) return Math.round(seconds) + ' s';
  if (m < 60) return m + ' min';
  return Math.floor(m / 60) + ' h ' + (m % 60) + ' min';
}

// ---- the login -----------------------------------------------------------

// Every timer stops while the login shows: a tab left on it asks nothing
// until someone logs in (its session ended with a restart of the service,
// and the service cleared the cookie with the 401).
function showLogin() {
  closeStream();
  stopPolling();
  clearTimeout(historyTimer);
  historyTimer = 0;
  $('app').hidden = true;
  $('login').hidden = false;
  live('', t('notLoggedIn'));
  $('token').focus();
}

async function login(event) {
  event.preventDefault();
  const input = $('token');
  const body = new URLSearchParams({ token: input.value });
  input.value = '';
  const message = $('login-message');
  message.className = 'message pending';
  message.textContent = t('checking');
  const reply = await call('login', { method: 'POST', body });
  if (reply.status === 204 || reply.status === 200) {
    message.textContent = '';
    begin();
    return;
  }
  message.className = 'message failed';
  if (reply.status === 401) message.textContent = t('wrongToken');
  else if (reply.status === 429) message.textContent = t('tooManyTries');
  else if (reply.status === 404) message.textContent = t('noLogin');
  else message.textContent = reply.text || t('failedWith', reply.status);
  input.focus();
}

// ---- the state -----------------------------------------------------------

function render(update) {
  for (const [key, value] of Object.entries(update)) {
    if (value !== undefined) state[key] = value;
  }
  $('status').textContent = state.status || '–';
  $('modus').textContent = state.modus || '–';
  for (const button of document.querySelectorAll('[data-mode]')) {
    button.setAttribute('aria-pressed', String(button.dataset.mode === state.modus));
  }
  const browser = state.browser_warm;
  $('browser').textContent = browser === undefined ? '–' : browser ? t('running') : t('resting');
  const mqtt = { connected: t('connected'), disconnected: t('disconnected'), off: t('off') }[state.mqtt];
  $('mqtt').textContent = mqtt || '–';
  $('mqtt').classList.toggle('bad', state.mqtt === 'disconnected');
  const allowed = state.charging_allowed;
  $('allowed').textContent = allowed === undefined ? '–' : allowed === null ? t('unknown') : allowed ? t('yes') : t('no');
  $('error').textContent = state.error ? fromService(state.error) : t('noError');
  $('error').classList.toggle('bad', Boolean(state.error));
  showAge();
}

function showAge() {
  const age = $('age');
  const at = state.read_at ? Date.parse(state.read_at) : NaN;
  age.textContent = Number.isNaN(at) ? t('notRead') : t('readAgo', ago(at));
  age.classList.toggle('stale', Boolean(state.error));
}

async function fetchState() {
  // The kept state when the service has one from the last minute, else a
  // fresh read of the box.
  const reply = await call('state?max_age=60');
  if (reply.status === 401) return false;
  const body = parse(reply.text);
  if (reply.status === 200 && body) {
    render({ status: body.status, modus: body.modus, read_at: body.read_at,
             charging_allowed: body.charging_allowed, error: null });
  } else {
    render({ error: (body && body.error) || reply.text || t('failedWith', reply.status) });
  }
  return true;
}

// ---- live events, or polling where there are none ----------------------------

function live(kind, text) {
  const mark = $('live');
  mark.className = 'live ' + kind;
  mark.textContent = text;
}

function openStream() {
  if (stream || !window.EventSource) {
    if (!stream) startPolling();
    return;
  }
  // No headers here: the stream needs only the session cookie, sent by the
  // browser itself on a same-origin request.
  stream = new EventSource('events');
  awaitFirstEvent();
  // The connection alone proves nothing (a buffering proxy answers the
  // headers and holds the events): an event does.
  const arrived = () => {
    clearTimeout(quietTimer);
    quietTimer = 0;
    stopPolling();
    live('on', 'live');
  };
  stream.addEventListener('state', (event) => {
    arrived();
    const update = parse(event.data);
    if (update) render(update);
  });
  stream.addEventListener('press', () => {
    arrived();
    // Whoever pressed (here, over MQTT, another client): the timeline shows it.
    clearTimeout(historyTimer);
    historyTimer = setTimeout(loadHistory, 1500);
  });
  stream.addEventListener('error', () => {
    // A dropped stream reconnects by itself; one refused (no such route, too
    // many streams, no session) is closed for good: then the page asks.
    if (stream && stream.readyState === EventSource.CLOSED) {
      closeStream();
      startPolling();
    } else {
      live('off', t('connecting'));
      // Counted from the first loss: attempts that keep failing do not
      // put the polling off.
      if (!quietTimer) awaitFirstEvent();
    }
  });
}

// A stream whose first event does not come in time is closed, and the page
// polls; every tenth poll tries a stream again (startPolling).
function awaitFirstEvent() {
  clearTimeout(quietTimer);
  quietTimer = setTimeout(() => {
    quietTimer = 0;
    closeStream();
    fetchState();
    startPolling();
  }, FIRST_EVENT_MS);
}

function closeStream() {
  clearTimeout(quietTimer);
  quietTimer = 0;
  if (stream) stream.close();
  stream = null;
}

function startPolling() {
  if (pollTimer) return;
  live('off', t('polling', POLL_MS / 1000));
  let ticks = 0;
  pollTimer = setInterval(async () => {
    if (!(await fetchState())) return;
    // Now and then the live stream is tried again (the service may have
    // been restarted, or a stream slot freed).
    if (++ticks % 10 === 0) {
      stopPolling();
      openStream();
    }
  }, POLL_MS);
}

function stopPolling() {
  clearInterval(pollTimer);
  pollTimer = 0;
}

// ---- the buttons -------------------------------------------------------------

function outcome(text, kind) {
  const line = $('outcome');
  line.className = 'message ' + kind;
  line.textContent = text;
}

async function press(button) {
  if (busy) return;
  busy = true;
  const buttons = document.querySelectorAll('[data-command]');
  for (const b of buttons) b.disabled = true;
  outcome(t('sending', button.textContent), 'pending');
  const reply = await call(button.dataset.command, { method: 'POST' });
  for (const b of buttons) b.disabled = false;
  busy = false;
  if (reply.status === 200) {
    outcome(reply.text ? fromService(reply.text) : t('commandSent'), 'done');
  } else if (reply.status === 401) {
    outcome(t('pleaseLogIn'), 'failed');
  } else {
    outcome(reply.text ? fromService(reply.text) : t('failedWith', reply.status), 'failed');
  }
  if (!stream) fetchState();
}

// ---- the timeline and the sessions ----------------------------------------------

function svg(name, attributes, parent) {
  const node = document.createElementNS(SVG, name);
  for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, value);
  if (parent) parent.appendChild(node);
  return node;
}

function titled(node, text) {
  svg('title', {}, node).textContent = text;
  return node;
}

function empty(text) {
  const p = document.createElement('p');
  p.className = 'empty';
  p.textContent = text;
  return p;
}

// The last 24 hours as bands: the status on top, the mode below it, the
// spans the box could not be read in red over the status, presses as ticks.
function drawTimeline(history) {
  const since = Date.parse(history.since);
  const until = Date.parse(history.until);
  const entries = Array.isArray(history.entries) ? history.entries : [];
  if (Number.isNaN(since) || Number.isNaN(until) || until <= since) return empty(t('noHistory'));
  // Drawn at the box's own width, so the labels keep their size on a phone
  // and on a wide screen alike.
  const W = Math.max(280, Math.round($('timeline').clientWidth) || 600);
  const LEFT = 52, TOP = 4, ROW = 26, MODE = 12, GAP = 4;
  const x = (ms) => LEFT + (Math.min(Math.max(ms, since), until) - since) / (until - since) * (W - LEFT);
  const height = TOP + ROW + GAP + MODE + 22;
  const root = svg('svg', { viewBox: '0 0 ' + W + ' ' + height, role: 'img',
                            'aria-label': t('timelineLabel') });
  svg('text', { x: 0, y: TOP + ROW / 2 + 4, class: 'rowlabel' }, root).textContent = t('statusRow');
  svg('text', { x: 0, y: TOP + ROW + GAP + MODE - 1, class: 'rowlabel' }, root).textContent = t('modeRow');
  const states = entries.filter((e) => e.kind === 'state');
  const seen = new Set();
  states.forEach((entry, i) => {
    const from = Date.parse(entry.at);
    const to = i + 1 < states.length ? Date.parse(states[i + 1].at) : until;
    if (Number.isNaN(from) || to <= since) return;
    const status = STATUS_WORDS.includes(entry.status) ? entry.status : UNKNOWN_STATUS;
    const span = clock(Math.max(from, since)) + '–' + clock(to);
    titled(svg('rect', { x: x(from), y: TOP, width: Math.max(0.5, x(to) - x(from)), height: ROW,
                         class: 's-' + status }, root), status + ', ' + span);
    seen.add('s-' + status);
    if (MODE_WORDS.includes(entry.modus)) {
      titled(svg('rect', { x: x(from), y: TOP + ROW + GAP, width: Math.max(0.5, x(to) - x(from)),
                           height: MODE, class: 'm-' + entry.modus }, root), entry.modus + ', ' + span);
      seen.add('m-' + entry.modus);
    }
  });
  for (const entry of entries) {
    const at = Date.parse(entry.at);
    if (Number.isNaN(at)) continue;
    if (entry.kind === 'unreachable') {
      const to = entry.until ? Date.parse(entry.until) : until;
      titled(svg('rect', { x: x(at), y: TOP, width: Math.max(1, x(to) - x(at)), height: ROW,
                           class: 's-unreachable' }, root),
             t('unreachableFrom', clock(at)) + (entry.error ? ': ' + fromService(entry.error) : ''));
      seen.add('s-unreachable');
    } else if (entry.kind === 'press') {
      titled(svg('line', { x1: x(at), x2: x(at), y1: TOP - 2, y2: TOP + ROW + GAP + MODE + 2,
                           class: 'press' }, root),
             entry.button + ' ' + clock(at) + (entry.ok === false ? t('failedPress') : ''));
    }
  }
  // A label at every sixth full hour.
  const hour = 3600000;
  for (let t = Math.ceil(since / hour) * hour; t <= until; t += hour) {
    if (new Date(t).getHours() % 6 !== 0) continue;
    svg('line', { x1: x(t), x2: x(t), y1: TOP + ROW + GAP + MODE, y2: TOP + ROW + GAP + MODE + 5,
                  class: 'now' }, root);
    svg('text', { x: x(t), y: height - 2, 'text-anchor': 'middle' }, root).textContent = clock(t);
  }
  const box = document.createDocumentFragment();
  box.appendChild(root);
  if (states.length === 0) box.appendChild(empty(t('noStatusChange')));
  const legend = document.createElement('ul');
  legend.className = 'legend';
  const names = { 's-unreachable': t('boxUnreachable') };
  for (const key of [...STATUS_WORDS.map((w) => 's-' + w), 's-unreachable', ...MODE_WORDS.map((w) => 'm-' + w)]) {
    if (!seen.has(key)) continue;
    const item = document.createElement('li');
    const swatch = document.createElement('span');
    swatch.className = key;
    item.append(swatch, names[key] || key.slice(2));
    legend.appendChild(item);
  }
  box.appendChild(legend);
  return box;
}

async function loadHistory() {
  clearTimeout(historyTimer);
  historyTimer = setTimeout(loadHistory, HISTORY_MS);
  const reply = await call('history');
  if (reply.status === 401) return;  // the login shows, and the timer stopped
  loadDiagnosis();
  const history = reply.status === 200 ? parse(reply.text) : null;
  $('timeline').replaceChildren(history ? drawTimeline(history) : empty(t('noHistory')));
  loadSessions();
}

async function loadSessions() {
  const reply = await call('sessions?limit=10');
  const body = reply.status === 200 ? parse(reply.text) : null;
  const list = $('sessions');
  const sessions = body && Array.isArray(body.sessions) ? body.sessions : [];
  if (sessions.length === 0) {
    const item = document.createElement('li');
    item.className = 'empty';
    item.textContent = body ? t('noSessions') : t('noHistory');
    list.replaceChildren(item);
    return;
  }
  list.replaceChildren(...sessions.map((session) => {
    const start = Date.parse(session.start);
    const end = session.end ? Date.parse(session.end) : NaN;
    const item = document.createElement('li');
    const when = document.createElement('span');
    when.textContent = day(start) + ' ' + clock(start) +
      (Number.isNaN(end) ? t('stillCharging') : '–' + clock(end));
    const detail = document.createElement('span');
    detail.className = 'detail';
    const parts = [t('charged', duration(session.charging_seconds || 0))];
    if (Array.isArray(session.modes) && session.modes.length) parts.push(session.modes.join(', '));
    if (session.presses) parts.push(t('presses', session.presses));
    detail.textContent = parts.join(' · ');
    item.append(when, detail);
    return item;
  }));
}

// ---- the diagnosis ---------------------------------------------------------------

// At a glance, from the document the report button downloads: which buttons
// and words the last read of the box's page found. The picture costs a
// page load of the box, so it is taken only when asked for.
async function loadDiagnosis() {
  const reply = await call('diagnostics');
  const body = reply.status === 200 ? parse(reply.text) : null;
  const list = $('diagnosis');
  const page = body && body.page;
  const fact = (label, text, bad) => {
    const dt = document.createElement('dt');
    dt.textContent = label;
    const dd = document.createElement('dd');
    dd.textContent = text;
    if (bad) dd.className = 'bad';
    return [dt, dd];
  };
  if (!page) {
    list.replaceChildren(...fact(t('boxPage'), body ? t('notReadYet') : t('failedWith', reply.status)));
    return;
  }
  const found = (page.buttons || []).filter((b) => b.found).map((b) => b.button + ' (' + b.label + ')');
  const missing = page.buttons_not_found || [];
  const words = page.words_not_found || [];
  list.replaceChildren(
    ...fact(t('boxPage'), page.url + (page.http_status ? ' (HTTP ' + page.http_status + ')' : '')),
    ...fact(t('buttonsFound'), found.length ? found.join(', ') : t('none'), found.length === 0),
    ...fact(t('buttonsMissing'), missing.length ? missing.join(', ') : t('none'), missing.length > 0),
    ...fact(t('wordsMissing'), words.length ? words.join(', ') : t('allFound'), words.length > 0));
}

function takePicture() {
  const picture = $('picture');
  const note = $('picture-note');
  note.textContent = t('takingPicture');
  picture.onload = () => { note.textContent = ''; picture.hidden = false; loadDiagnosis(); };
  picture.onerror = () => { note.textContent = t('noPicture'); picture.hidden = true; };
  // A new address each time: the browser must not show the last one.
  picture.src = 'diagnostics/page.png?at=' + Date.now();
}

// ---- start -------------------------------------------------------------------

async function begin() {
  if (!(await fetchState())) return;  // the login form is showing
  $('login').hidden = true;
  $('app').hidden = false;
  openStream();
  loadHistory();
}

document.addEventListener('DOMContentLoaded', () => {
  translatePage();
  $('login-form').addEventListener('submit', login);
  $('take-picture').addEventListener('click', takePicture);
  for (const button of document.querySelectorAll('[data-command]')) {
    button.addEventListener('click', () => press(button));
  }
  setInterval(showAge, 5000);
  begin();
});
