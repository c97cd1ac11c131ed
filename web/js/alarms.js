// The alarms: the current state of every event (server-sent events), the
// alarm log of the camera across reloads (start, end, how long), and an
// active alarm made unmissable: a red banner at the top with the time since
// it started, the tab title, and a sound the nurse can mute for that one
// alarm. Muting is kept in this browser only; it never touches the event.
// An alarm that ended stays in the banner until it is marked seen; a camera
// that stops answering the page is an alarm of its own.

import { state, $ } from './state.js';
import { fetchHistory } from './requests.js';

const PAGE = 20;
const TITLE = 'Ostrel patient monitor';
const MUTED_KEY = 'ostrel.muted-alarms';

// ---- what happened when ----------------------------------------------------------------

function when(t) {
  const d = new Date(t);
  return Number.isNaN(d.getTime()) ? String(t || '') : d.toLocaleString();
}

export function lasting(ms) {
  if (!(ms >= 0)) return '';
  const s = Math.floor(ms / 1000);
  if (s < 60) return s + ' s';
  const m = Math.floor(s / 60);
  if (m < 60) return m + ' min ' + (s % 60) + ' s';
  return Math.floor(m / 60) + ' h ' + (m % 60) + ' min';
}

// The alarms of the log entries loaded so far: each start with the end
// that follows it for the same key, newest first.
function episodes() {
  const entries = [...state.log.values()].sort((a, b) => a.id - b.id);
  const open = new Map();
  const list = [];
  for (const e of entries) {
    const key = e.key || e.event;
    if (e.active) {
      if (open.has(key)) continue;  // still the same alarm
      const ep = { id: e.id, event: e.event, key, start: e.time, end: null };
      open.set(key, ep);
      list.push(ep);
    } else if (open.has(key)) {
      open.get(key).end = e.time;
      open.delete(key);
    } else {
      // Its start is on an older page of the log.
      list.push({ id: e.id, event: e.event, key, start: null, end: e.time });
    }
  }
  return list.reverse();
}

function renderHistory() {
  const body = $('history-rows');
  if (state.historyServed === false) {
    $('history-note').textContent = 'The camera keeps no alarm log; only the changes since this page was opened are listed.';
  }
  const rows = episodes().map((ep) => {
    const tr = document.createElement('tr');
    tr.classList.toggle('active', ep.end === null && ep.start !== null);
    const duration = ep.start && ep.end ? lasting(new Date(ep.end) - new Date(ep.start)) : ep.start ? 'still active' : '';
    for (const text of [ep.event, ep.start ? when(ep.start) : '(earlier)', ep.end ? when(ep.end) : '—', duration]) {
      tr.append(Object.assign(document.createElement('td'), { textContent: text }));
    }
    return tr;
  });
  body.replaceChildren(...rows);
  $('history-empty').hidden = rows.length > 0;
  $('history-older').hidden = !state.moreHistory;
}

function remember(entries) {
  for (const e of entries) {
    if (typeof e.id !== 'number') continue;
    state.log.set(e.id, e);
    if (state.oldestId === null || e.id < state.oldestId) state.oldestId = e.id;
  }
}

export async function loadHistory(older = false) {
  try {
    const page = await fetchHistory(PAGE, older ? state.oldestId : null);
    if (page === null) {
      state.historyServed = false;
    } else {
      state.historyServed = true;
      remember(page.events || []);
      if (!older || state.moreHistory) state.moreHistory = !!page.more;
    }
  } catch (e) {
    $('history-note').textContent = 'The alarm log could not be read (' + e.message + ').';
  }
  renderHistory();
}

// ---- the active alarms ------------------------------------------------------------------

function mutedSet() {
  try { return new Set(JSON.parse(localStorage.getItem(MUTED_KEY) || '[]')); } catch (e) { return new Set(); }
}

function mute(occurrence) {
  const set = mutedSet();
  set.add(occurrence);
  localStorage.setItem(MUTED_KEY, JSON.stringify([...set].slice(-50)));
  renderAttention();
}

// One alarm is one start of one event: its key and its start time.
function occurrenceOf(change) { return (change.key || change.event) + '@' + (change.time || ''); }

// The start of an active alarm as the page can tell it: the time of the
// change in the camera's clock.
function since(change) {
  const t = new Date(change.time).getTime();
  return Number.isNaN(t) ? null : Date.now() - t;
}

let audio = null;
let beeping = null;

// Browsers hold sound back until the user has pressed something on the
// page: a button says so while they do.
function showSoundButton() {
  $('sound-on').hidden = !audio || audio.state === 'running';
}

function ensureAudio() {
  if (audio) return;
  try {
    audio = new AudioContext();
    audio.addEventListener('statechange', showSoundButton);
  } catch (e) {
    audio = null;
  }
  showSoundButton();
}

function setSound(on) {
  ensureAudio();
  if (on && !beeping && audio) {
    const beep = () => {
      if (audio.state === 'suspended') audio.resume().catch(() => {});
      const osc = audio.createOscillator();
      const gain = audio.createGain();
      osc.frequency.value = 880;
      gain.gain.value = 0.2;
      osc.connect(gain).connect(audio.destination);
      osc.start();
      osc.stop(audio.currentTime + 0.4);
    };
    beep();
    beeping = setInterval(beep, 1500);
  } else if (!on && beeping) {
    clearInterval(beeping);
    beeping = null;
  }
  $('attention').dataset.sound = on ? 'on' : 'off';
}

// Alarms the camera ended while this page showed them, until marked seen:
// occurrence -> the change that ended it, with its start.
const ended = new Map();
// When the camera stopped answering this page (null while it answers); a
// single lost request is no alarm, UNREACHABLE_MS without an answer is.
const UNREACHABLE_MS = 5000;
let firstMiss = null;
let unreachableSince = null;

export function cameraAnswers(answers) {
  const was = unreachableSince;
  if (answers) {
    firstMiss = null;
    unreachableSince = null;
  } else {
    if (firstMiss === null) firstMiss = Date.now();
    if (unreachableSince === null && Date.now() - firstMiss >= UNREACHABLE_MS) unreachableSince = new Date(firstMiss).toISOString();
  }
  if (was !== unreachableSince) renderAttention();
}

function sinceText(c) {
  const ago = since(c);
  return ago === null ? 'active' : 'for ' + lasting(Math.max(0, ago)) + ' (since ' + when(c.time) + ')';
}

// Once a second: the time since each alarm started.
function tick() {
  for (const span of $('attention-list').querySelectorAll('.since')) {
    const c = state.current.get(span.dataset.key);
    if (c) span.textContent = sinceText(c);
  }
}

let shownSignature = '';

function seen(occurrence) {
  ended.delete(occurrence);
  renderAttention();
}

export function renderAttention() {
  const active = [...state.current.values()].filter((c) => c.active);
  if (unreachableSince !== null) {
    active.unshift({ event: 'The camera does not answer', key: 'camera-unreachable', time: unreachableSince, active: true });
  }
  const muted = mutedSet();
  const gone = [...ended.entries()];
  const signature = active.map((c) => occurrenceOf(c) + (muted.has(occurrenceOf(c)) ? ':m' : '')).join('|') +
    '#' + gone.map(([o]) => o).join('|');
  if (signature === shownSignature) return;
  shownSignature = signature;
  const box = $('attention');
  const items = active.map((c) => {
    const li = document.createElement('li');
    li.className = 'alarm';
    const name = Object.assign(document.createElement('strong'), { textContent: c.event });
    const time = Object.assign(document.createElement('span'), { className: 'since', textContent: sinceText(c) });
    time.dataset.key = c.key || c.event;
    li.append(name, ' ', time, ' ');
    const occurrence = occurrenceOf(c);
    if (muted.has(occurrence)) {
      li.append(Object.assign(document.createElement('span'), { className: 'muted-note', textContent: 'sound muted on this page' }));
    } else {
      const b = Object.assign(document.createElement('button'), { type: 'button', className: 'mute', textContent: 'Mute the sound of this alarm' });
      b.addEventListener('click', () => mute(occurrence));
      li.append(b);
    }
    li.dataset.muted = String(muted.has(occurrence));
    li.dataset.occurrence = occurrence;
    return li;
  });
  for (const [occurrence, e] of gone) {
    const li = document.createElement('li');
    li.className = 'alarm ended';
    const lasted = e.start && e.end ? lasting(new Date(e.end) - new Date(e.start)) : '';
    li.append(Object.assign(document.createElement('strong'), { textContent: e.event }), ' ',
      Object.assign(document.createElement('span'), { className: 'ended-note',
        textContent: 'ended' + (lasted ? ' after ' + lasted : '') + ' at ' + when(e.end) + ' ' }));
    const b = Object.assign(document.createElement('button'), { type: 'button', className: 'seen', textContent: 'Seen' });
    b.addEventListener('click', () => seen(occurrence));
    li.append(b);
    li.dataset.muted = 'false';
    li.dataset.occurrence = occurrence;
    items.push(li);
  }
  $('attention-list').replaceChildren(...items);
  const any = items.length > 0;
  box.hidden = !any;
  document.body.classList.toggle('alarm-active', any);
  setSound(active.some((c) => !muted.has(occurrenceOf(c))) || gone.length > 0);
  const names = active.map((c) => c.event).concat(gone.map(([, e]) => e.event + ' (ended)'));
  document.title = any ? 'ALARM: ' + names.join(', ') + ' – ' + TITLE : TITLE;
}

function renderStates() {
  const list = $('alarm-states');
  list.replaceChildren(...[...state.current.values()].map((c) => {
    const li = document.createElement('li');
    li.textContent = c.event + (c.active ? ': ACTIVE' : ': no');
    li.classList.toggle('active', !!c.active);
    return li;
  }));
}

let localId = 1e12;
let lastSeenId = '';

export function startAlarms() {
  const source = new EventSource('/platform/events');
  source.addEventListener('state', (e) => {
    let change;
    try { change = JSON.parse(e.data); } catch (err) { return; }
    const key = change.key || change.event;
    const known = state.current.get(key);
    state.current.set(key, change);
    // An alarm that ends stays on the page until it is marked seen, so that
    // one shorter than a look or a beep is not missed.
    if (known && known.active && !change.active && !mutedSet().has(occurrenceOf(known))) {
      ended.set(occurrenceOf(known), { event: known.event, start: known.time, end: change.time });
      while (ended.size > 20) ended.delete(ended.keys().next().value);
    }
    renderStates();
    renderAttention();
    // A change of state goes into the log shown, under the id of its line in
    // the camera's log when the stream gives one (an id is given once and
    // kept by the browser for the messages after it). The state sent when
    // the page connects is no change.
    const fresh = e.lastEventId !== lastSeenId;
    lastSeenId = e.lastEventId;
    const id = Number(e.lastEventId);
    if (known === undefined) return;
    if (fresh && e.lastEventId !== '' && Number.isInteger(id)) {
      if (!state.log.has(id)) { state.log.set(id, { ...change, id }); renderHistory(); }
    } else if (known.active !== change.active) {
      // No log id: after everything loaded, in the order of arrival.
      localId += 1;
      state.log.set(localId, { ...change, id: localId });
      renderHistory();
    }
  });
  setInterval(tick, 1000);
  $('history-older').addEventListener('click', () => loadHistory(true));
  ensureAudio();
  $('sound-on').addEventListener('click', async () => {
    try { await audio.resume(); } catch (e) { /* the button stays */ }
    showSoundButton();
  });
}
