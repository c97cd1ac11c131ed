'use strict';
// The ward station's page: one tile per room from /api/events, history
// below, a sound for every new alarm until it is acknowledged or muted.
const rooms = new Map();      // camera_id -> room as /api/rooms gives it
const muted = new Set();      // alarm keys muted on this screen
let oldestHistory = null;
let audio = null;

const $ = (sel) => document.querySelector(sel);

function activeEvents(r) {
  return Object.entries(r.events || {}).filter(([, e]) => e.active)
    .sort((a, b) => Date.parse(b[1].since) - Date.parse(a[1].since));
}
// The newest active alarm of a room: [event, since] or null.
function newestAlarm(r) {
  const a = activeEvents(r);
  return a.length ? [a[0][0], a[0][1].since] : null;
}
function alarmKey(r) {
  const n = newestAlarm(r);
  return n ? r.camera_id + '\u0000' + n[0] + '\u0000' + n[1] : null;
}
function ago(iso) {
  const s = Math.max(0, Math.floor((Date.now() - Date.parse(iso)) / 1000));
  if (s < 60) return s + ' s';
  if (s < 3600) return Math.floor(s / 60) + ' min ' + (s % 60) + ' s';
  return Math.floor(s / 3600) + ' h ' + Math.floor((s % 3600) / 60) + ' min';
}
function rank(r) { return newestAlarm(r) ? (r.acknowledged ? 1 : 0) : 2; }
function firstSince(r) {
  const a = activeEvents(r);
  return a.length ? Math.min(...a.map(([, e]) => Date.parse(e.since))) : 0;
}

function render() {
  const list = [...rooms.values()].sort((a, b) =>
    rank(a) - rank(b) || (rank(a) < 2 ? firstSince(a) - firstSince(b) : 0) || a.room.localeCompare(b.room));
  const box = $('#rooms');
  const tiles = new Map([...box.children].map((t) => [t.dataset.camera, t]));
  list.forEach((r, i) => {
    let t = tiles.get(r.camera_id);
    if (!t) {
      t = $('#tile').content.firstElementChild.cloneNode(true);
      t.dataset.camera = r.camera_id;
      t.querySelector('.ack').addEventListener('click', () => acknowledge(t.dataset.camera));
      t.querySelector('.mute').addEventListener('click', () => {
        const key = alarmKey(rooms.get(t.dataset.camera));
        if (key) muted.add(key);
        render();
      });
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
  const alarms = activeEvents(r);
  const newest = newestAlarm(r);
  const offline = alarms.some(([name]) => name === 'camera offline');
  t.classList.toggle('alarm', alarms.length > 0);
  t.classList.toggle('offline', offline);
  t.classList.toggle('acked', alarms.length > 0 && !!r.acknowledged);
  t.querySelector('.room').textContent = r.room;
  t.querySelector('.state').textContent = alarms.length ? alarms.map(([n]) => n).join(' · ') : 'No alarm';
  t.querySelector('.since').textContent = newest ? ago(alarms[alarms.length - 1][1].since) : '';
  let detail = r.acknowledged ? 'Acknowledged by ' + r.acknowledged.by + ', ' + ago(r.acknowledged.at) + ' ago'
    : (r.status ? r.status.text : (r.online ? 'Online' : 'Not heard from yet'));
  if (!alarms.length && r.status && r.status.text) detail = r.status.text;
  if (offline && !r.acknowledged) detail = 'No word from the camera: check it and its network';
  t.querySelector('.detail').textContent = detail;
  const img = t.querySelector('.snap');
  if (r.snapshot && alarms.length) {
    const src = 'api/snapshot/' + encodeURIComponent(r.camera_id) + '?at=' + encodeURIComponent(r.snapshot);
    if (img.getAttribute('src') !== src) img.setAttribute('src', src);
    img.hidden = false;
  } else {
    img.hidden = true;
  }
  const ack = t.querySelector('.ack');
  ack.hidden = !newest || !!r.acknowledged;
  ack.textContent = newest ? 'Acknowledge ' + newest[0] : 'Acknowledge';
  const key = alarmKey(r);
  const mute = t.querySelector('.mute');
  mute.hidden = !key || !!r.acknowledged || muted.has(key);
}

async function acknowledge(camera) {
  const r = rooms.get(camera);
  const n = r && newestAlarm(r);
  if (!n) return;
  const res = await fetch('api/ack', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ camera_id: camera, event: n[0] }),
  });
  if (res.ok) { rooms.set(camera, await res.json()); render(); }
  else alert('Not acknowledged: ' + (await res.text()));
}

// ---- sound: a two-tone beep every 2 s while an alarm is open and unmuted
function wanted() {
  return [...rooms.values()].some((r) => {
    const k = alarmKey(r);
    return k && !r.acknowledged && !muted.has(k);
  });
}
function sound() {
  const btn = $('#sound');
  if (!audio) {
    audio = new (window.AudioContext || window.webkitAudioContext)();
    // The browser may let the sound run later by itself; the button follows.
    audio.addEventListener('statechange', () => { btn.hidden = audio.state === 'running'; });
  }
  btn.hidden = audio.state === 'running';
}
function beep() {
  if (!audio || audio.state !== 'running' || !wanted()) return;
  const now = audio.currentTime;
  [880, 660].forEach((f, i) => {
    const o = audio.createOscillator();
    const g = audio.createGain();
    o.frequency.value = f;
    g.gain.setValueAtTime(0.0001, now + i * 0.25);
    g.gain.exponentialRampToValueAtTime(0.4, now + i * 0.25 + 0.02);
    g.gain.exponentialRampToValueAtTime(0.0001, now + i * 0.25 + 0.22);
    o.connect(g).connect(audio.destination);
    o.start(now + i * 0.25);
    o.stop(now + i * 0.25 + 0.24);
  });
}

// ---- history
function historyRow(e) {
  const tr = document.createElement('tr');
  const what = e.kind === 'start' ? e.event + ' started' : e.kind === 'end' ? e.event + ' ended'
    : e.event + ' acknowledged by ' + e.by;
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

$('#sound').addEventListener('click', async () => { await audio.resume(); sound(); beep(); });
$('#older').addEventListener('click', loadHistory);
setInterval(() => { render(); }, 1000);
setInterval(beep, 2000);
connect();
loadHistory();
