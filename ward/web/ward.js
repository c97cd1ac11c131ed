'use strict';
// The ward station's page: one tile per room from /api/events, history
// below. Every alarm is one occurrence (alarm_id) with its own Acknowledge
// button; an alarm is open while active or ended but not acknowledged, and
// sounds until it is acknowledged or muted on this screen. Tiles do not move
// while the pointer is over them.
const rooms = new Map();      // camera_id -> room as /api/rooms gives it
const MUTE_MS = 2 * 60 * 1000;
const UNDO_MS = 10 * 1000;
const MUTED_KEY = 'ostrel-ward.muted';
const given = new Map();      // alarm_id -> when this screen acknowledged it (for the undo)
let oldestHistory = null;
let audio = null;
let held = false;             // the pointer is over the tiles: no re-sort

const $ = (sel) => document.querySelector(sel);

// ---- what an alarm is called and how it looks
const KINDS = {
  'Fall Detected': 'fall',
  'camera offline': 'offline',
  'camera missing': 'offline',
  'not analysing': 'offline',
  'Patient Out of Bed': 'outofbed',
  'Video Stream Inaccessible': 'video',
  'not monitored': 'notmon',
};
function kindOf(event) { return KINDS[event] || 'video'; }
function wording(event) {
  if (event === 'not monitored') return 'Not monitored: fall detection off';
  if (event === 'not analysing') return 'Not analysing';
  return event;
}
function openAlarms(r) { return (r.alarms || []).filter((a) => a.active || !a.acknowledged); }
function unanswered(r) { return openAlarms(r).filter((a) => !a.acknowledged); }
function notMonitored(r) { return !!(r.monitoring && !r.monitoring.fall); }

function ago(iso) {
  const s = Math.max(0, Math.floor((Date.now() - Date.parse(iso)) / 1000));
  if (s < 60) return s + ' s';
  if (s < 3600) return Math.floor(s / 60) + ' min ' + (s % 60) + ' s';
  return Math.floor(s / 3600) + ' h ' + Math.floor((s % 3600) / 60) + ' min';
}

// ---- mutes: per alarm, on this screen, for MUTE_MS, kept across a reload
function mutes() {
  let m = {};
  try { m = JSON.parse(localStorage.getItem(MUTED_KEY) || '{}') || {}; } catch (e) { m = {}; }
  const now = Date.now();
  for (const [id, until] of Object.entries(m)) if (!(until > now)) delete m[id];
  return m;
}
function muted(id) { return id in mutes(); }
function mute(r) {
  const m = mutes();
  unanswered(r).forEach((a) => { m[a.alarm_id] = Date.now() + MUTE_MS; });
  localStorage.setItem(MUTED_KEY, JSON.stringify(m));
  render();
}

// Unanswered first (the most urgent, then the longest waiting), then rooms
// with an acknowledged alarm still active, then the quiet ones.
function sortKey(r) {
  const u = unanswered(r);
  if (u.length) {
    const top = u.reduce((a, b) => (b.priority < a.priority ||
      (b.priority === a.priority && Date.parse(b.since) < Date.parse(a.since)) ? b : a));
    return [0, top.priority, Date.parse(top.since)];
  }
  const act = openAlarms(r);
  if (act.length) return [1, 9, Math.min(...act.map((a) => Date.parse(a.since)))];
  return [notMonitored(r) ? 1.5 : 2, 9, 0];
}
function compare(a, b) {
  const x = sortKey(a), y = sortKey(b);
  return x[0] - y[0] || x[1] - y[1] || x[2] - y[2] || a.room.localeCompare(b.room);
}

function render() {
  const box = $('#rooms');
  const tiles = new Map([...box.children].map((t) => [t.dataset.camera, t]));
  const list = [...rooms.values()].sort(compare);
  if (held) {
    // The pointer is over the tiles: the order stays, new rooms go last.
    const place = new Map([...box.children].map((t, i) => [t.dataset.camera, i]));
    list.sort((a, b) => (place.has(a.camera_id) ? place.get(a.camera_id) : 1e9) -
      (place.has(b.camera_id) ? place.get(b.camera_id) : 1e9));
  }
  list.forEach((r, i) => {
    let t = tiles.get(r.camera_id);
    if (!t) {
      t = $('#tile').content.firstElementChild.cloneNode(true);
      t.dataset.camera = r.camera_id;
      t.querySelector('.mute').addEventListener('click', () => mute(rooms.get(t.dataset.camera)));
    }
    fill(t, r);
    if (box.children[i] !== t) box.insertBefore(t, box.children[i] || null);
    tiles.delete(r.camera_id);
  });
  tiles.forEach((t) => t.remove());
  $('#empty').hidden = rooms.size > 0;
  sound();
}

function fill(t, r) {
  const open = openAlarms(r);
  const waiting = unanswered(r);
  const top = waiting[0] || open[0];
  const kind = top ? kindOf(top.event) : (notMonitored(r) ? 'notmon' : 'quiet');
  t.dataset.kind = kind;
  t.classList.toggle('alarm', waiting.length > 0);
  t.classList.toggle('offline', kind === 'offline');
  t.classList.toggle('acked', open.length > 0 && waiting.length === 0);
  t.classList.toggle('escalated', waiting.some((a) => a.escalated));
  t.querySelector('.room').textContent = r.room;
  const shown = waiting.length ? waiting : open;
  let state = shown.length ? shown.map((a) => wording(a.event)).join(' · ') : 'No alarm';
  if (!shown.length && notMonitored(r)) state = wording('not monitored');
  t.querySelector('.state').textContent = state;
  t.querySelector('.since').textContent = top ? ago(top.since) : '';
  const acked = open.find((a) => a.acknowledged);
  let detail = r.status ? r.status.text : (r.online ? 'Online' : 'Not heard from yet');
  if (!waiting.length && acked) detail = 'Acknowledged by ' + acked.acknowledged.by + ', ' + ago(acked.acknowledged.at) + ' ago';
  if (waiting.some((a) => a.event === 'camera offline')) detail = 'No word from the camera: check it and its network';
  if (waiting.some((a) => a.event === 'not analysing')) detail = 'The camera is connected but its analysis sends no heartbeat: no alarms are raised';
  if (waiting.some((a) => a.event === 'camera missing')) detail = 'This room\'s camera has never reported: check it and its network';
  const late = waiting.filter((a) => a.escalated);
  if (late.length) detail = 'Unanswered for ' + ago(late[0].since) + ' – ' + detail;
  t.querySelector('.detail').textContent = detail;

  // One line per open alarm: what, since when, ended or not, its own button.
  const ul = t.querySelector('.alarms');
  const lines = open.map((a) => {
    const li = document.createElement('li');
    li.className = 'line ' + kindOf(a.event) + (a.acknowledged ? ' answered' : '');
    li.dataset.alarm = a.alarm_id;
    const what = a.active ? 'for ' + ago(a.since) : 'ended ' + ago(a.ended) + ' ago, not acknowledged';
    li.append(Object.assign(document.createElement('span'), { className: 'what', textContent: wording(a.event) + ' – ' + what }));
    if (!a.acknowledged) {
      const b = Object.assign(document.createElement('button'), { type: 'button', className: 'ack',
        textContent: 'Acknowledge ' + wording(a.event) });
      b.addEventListener('click', () => acknowledge(a.alarm_id));
      li.append(b);
    } else if (given.has(a.alarm_id) && Date.now() - given.get(a.alarm_id) < UNDO_MS) {
      const b = Object.assign(document.createElement('button'), { type: 'button', className: 'undo', textContent: 'Undo' });
      b.addEventListener('click', () => undo(a.alarm_id));
      li.append(b);
    }
    return li;
  });
  // The undo stays reachable for an alarm that closed with its acknowledgement.
  for (const a of r.alarms || []) {
    if (open.includes(a) || !given.has(a.alarm_id) || Date.now() - given.get(a.alarm_id) >= UNDO_MS) continue;
    const li = document.createElement('li');
    li.className = 'line answered';
    li.dataset.alarm = a.alarm_id;
    li.append(Object.assign(document.createElement('span'), { className: 'what', textContent: wording(a.event) + ' – acknowledged' }));
    const b = Object.assign(document.createElement('button'), { type: 'button', className: 'undo', textContent: 'Undo' });
    b.addEventListener('click', () => undo(a.alarm_id));
    li.append(b);
    lines.push(li);
  }
  const signature = lines.map((l) => l.textContent + l.className).join('|');
  if (ul.dataset.signature !== signature) {
    ul.replaceChildren(...lines);
    ul.dataset.signature = signature;
  }

  const img = t.querySelector('.snap');
  if (r.snapshot && open.length) {
    const src = 'api/snapshot/' + encodeURIComponent(r.camera_id) + '?at=' + encodeURIComponent(r.snapshot);
    if (img.getAttribute('src') !== src) img.setAttribute('src', src);
    img.hidden = false;
  } else {
    img.hidden = true;
  }
  t.querySelector('.mute').hidden = !waiting.some((a) => !muted(a.alarm_id));
}

async function post(path, body) {
  const res = await fetch(path, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  if (!res.ok) { alert('Not done: ' + (await res.text())); return null; }
  const answer = await res.json();
  if (answer.room) rooms.set(answer.room.camera_id, answer.room);
  return answer;
}
async function acknowledge(alarmId) {
  const answer = await post('api/ack', { alarm_id: alarmId });
  if (answer && answer.alarm && answer.alarm.acknowledged && answer.alarm.acknowledged.by) given.set(alarmId, Date.now());
  render();
}
async function undo(alarmId) {
  given.delete(alarmId);
  await post('api/ack/undo', { alarm_id: alarmId });
  render();
}

// ---- sound: a two-tone beep every 2 s while an alarm is unanswered and
// not muted here; faster and higher once one is unanswered too long.
function sounding() {
  return [...rooms.values()].flatMap(unanswered).filter((a) => !muted(a.alarm_id));
}
function wanted() { return sounding().length > 0; }
function sound() {
  const btn = $('#sound');
  if (!audio) {
    audio = new (window.AudioContext || window.webkitAudioContext)();
    // The browser may let the sound run later by itself; the button follows.
    audio.addEventListener('statechange', () => { btn.hidden = audio.state === 'running'; });
  }
  btn.hidden = audio.state === 'running';
}
function tone(freqs, gap) {
  const now = audio.currentTime;
  freqs.forEach((f, i) => {
    const o = audio.createOscillator();
    const g = audio.createGain();
    o.frequency.value = f;
    g.gain.setValueAtTime(0.0001, now + i * gap);
    g.gain.exponentialRampToValueAtTime(0.4, now + i * gap + 0.02);
    g.gain.exponentialRampToValueAtTime(0.0001, now + i * gap + gap - 0.03);
    o.connect(g).connect(audio.destination);
    o.start(now + i * gap);
    o.stop(now + i * gap + gap - 0.01);
  });
}
let beats = 0;
function beep() {
  beats += 1;
  if (!audio || audio.state !== 'running') return;
  const list = sounding();
  if (!list.length) return;
  if (list.some((a) => a.escalated)) tone([1175, 880, 1175], 0.15);
  else if (beats % 2 === 0) tone([880, 660], 0.25);
}

// ---- history
function historyRow(e) {
  const tr = document.createElement('tr');
  const what = {
    start: e.event + ' started', end: e.event + ' ended', ack: e.event + ' acknowledged by ' + e.by,
    undo: e.event + ': acknowledgement undone by ' + e.by, escalate: e.event + ' unanswered: escalated',
  }[e.kind] || e.event + ' ' + e.kind;
  [new Date(e.time).toLocaleString(), e.room, what].forEach((text) => {
    const td = document.createElement('td');
    td.textContent = text;
    tr.appendChild(td);
  });
  return tr;
}
async function loadHistory() {
  const q = oldestHistory ? '&before=' + encodeURIComponent(oldestHistory) : '';
  const res = await fetch('api/history?limit=50' + q);
  if (!res.ok) return;
  const page = await res.json();
  const body = $('#history tbody');
  page.entries.forEach((e) => body.appendChild(historyRow(e)));
  if (page.entries.length) oldestHistory = page.entries[page.entries.length - 1].time;
  $('#older').hidden = !page.more;
}

let pageLink = false;
let brokerLink = false;
function showLink() {
  const link = $('#link');
  link.className = 'link ' + (pageLink && brokerLink ? 'up' : 'down');
  link.textContent = !pageLink ? 'Station connection lost – reconnecting'
    : !brokerLink ? 'Station has lost the ward broker – states may be old' : 'Live';
}
function connect() {
  const es = new EventSource('api/events');
  es.onopen = () => { pageLink = true; showLink(); };
  es.onerror = () => { pageLink = false; showLink(); };
  es.addEventListener('broker', (m) => { brokerLink = JSON.parse(m.data).connected; showLink(); });
  es.addEventListener('rooms', (m) => {
    rooms.clear();
    JSON.parse(m.data).forEach((r) => rooms.set(r.camera_id, r));
    render();
  });
  es.addEventListener('room', (m) => { const r = JSON.parse(m.data); rooms.set(r.camera_id, r); render(); });
  es.addEventListener('history', (m) => {
    $('#history tbody').prepend(historyRow(JSON.parse(m.data)));
  });
}

// A press lands where the nurse aimed: no re-sort under the pointer or
// right after a touch.
let touchTimer = null;
$('#rooms').addEventListener('pointerenter', () => { held = true; });
$('#rooms').addEventListener('pointerleave', (e) => { if (e.pointerType !== 'touch') { held = false; render(); } });
$('#rooms').addEventListener('touchstart', () => {
  held = true;
  clearTimeout(touchTimer);
  touchTimer = setTimeout(() => { held = false; render(); }, 5000);
}, { passive: true });
$('#sound').addEventListener('click', async () => { await audio.resume(); sound(); beep(); });
$('#older').addEventListener('click', loadHistory);
setInterval(() => { render(); }, 1000);
setInterval(beep, 1000);
connect();
loadHistory();
