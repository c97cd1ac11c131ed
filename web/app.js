// The configuration page of the patient monitor. It reads every setting with
// get_all_parameters, saves them with one set_all_parameters, flips the alarm
// switches at once with their single actions, and shows the live picture, the
// status and the alarms.
'use strict';

const CONTROL = 'control.cgi';
const SVG_NS = 'http://www.w3.org/2000/svg';
const STATUS_PERIOD_MS = 2000;

// ---- settings as the page keeps them ----------------------------------------
// Areas are in whole percent of the picture, the calibration rectangle in
// fractions (0..1), as the settings document gives them.

let settings = null;   // the settings shown (with unsaved edits)
let dirty = false;
let selected = 'bed1';
let placing = null;    // {shape, next} while corners are being placed
let dragging = null;   // {shape, index}

const $ = (id) => document.getElementById(id);

function emptySettings() {
  const quad = () => [[0, 0], [0, 0], [0, 0], [0, 0]];
  return {
    SN: 0, POB_ON: false, FP_ON: false, POB_SECS: 0, DO: false, AO: false, SDO: '0', SAO: '0',
    SCM: false, WLC: false,
    beds: [1, 2, 3].map(() => ({ pts: quad(), on: false })),
    FLR_CTRL: 4,
    floor: [...Array(8)].map(() => [0, 0]),
    exclusions: [1, 2, 3].map(() => ({ pts: quad(), on: false })),
    cal: quad(),
    XM: 0, YM: 0, EULA: false,
    resolutions: [],
  };
}

function parseDocument(text) {
  const xml = new DOMParser().parseFromString(text, 'text/xml');
  if (xml.getElementsByTagName('parsererror').length || !xml.documentElement ||
      xml.documentElement.nodeName !== 'app') {
    throw new Error('the settings document cannot be read');
  }
  const get = (name) => {
    const el = xml.documentElement.getElementsByTagName(name)[0];
    if (!el) throw new Error('the settings document has no ' + name);
    return el.textContent;
  };
  const num = (name) => Number(get(name));
  const flag = (name) => get(name) === '1';
  const s = emptySettings();
  s.SN = num('Sensitivity');
  s.POB_ON = flag('PatientOutOfBed_Active');
  s.POB_SECS = num('PatientOutOfBed_Secs');
  s.FP_ON = flag('FallenPersons_Active');
  s.SCM = flag('ShowCalibrationMarkers');
  s.WLC = flag('Wheelchairs');
  s.DO = flag('DetectionOverlaysOn');
  s.AO = flag('AnonOverlaysOn');
  s.SDO = get('SelectedDetectionOverlay');
  s.SAO = get('SelectedAnonOverlay');
  s.resolutions = get('CamsResAsCsv').split(',').filter((r) => r.length > 0);
  const quad = (prefix) => [0, 1, 2, 3].map((p) => [num(prefix + (2 * p)), num(prefix + (2 * p + 1))]);
  for (let n = 1; n <= 3; n++) {
    s.beds[n - 1] = { pts: quad('Detection' + n + '_'), on: flag('Detection' + n + '_Active') };
    s.exclusions[n - 1] = { pts: quad('Exclusion' + n + '_'), on: flag('Exclusion' + n + '_Active') };
  }
  s.FLR_CTRL = num('FloorControlPoints');
  for (let p = 0; p < 8; p++) s.floor[p] = [num('Floor_' + (2 * p)), num('Floor_' + (2 * p + 1))];
  s.cal = quad('FallCalibration_');
  s.YM = num('HRectM');
  s.XM = num('WRectM');
  s.EULA = flag('Eula');
  return s;
}

// The keys of set_all_parameters in their order, as text values.
function settingsAsPairs(s) {
  const pairs = [];
  const add = (k, v) => pairs.push([k, String(v)]);
  const flag = (b) => (b ? '1' : '0');
  const pct = (v) => String(Math.round(Math.min(100, Math.max(0, v))));
  const frac = (v) => Math.min(1, Math.max(0, v)).toFixed(6);
  add('SN', String(Number(s.SN)));
  add('POB_ON', flag(s.POB_ON));
  add('FP_ON', flag(s.FP_ON));
  add('POB_SECS', Math.max(0, Math.round(Number(s.POB_SECS) || 0)));
  add('DO', flag(s.DO));
  add('AO', flag(s.AO));
  add('SDO', s.SDO);
  add('SAO', s.SAO);
  add('SCM', flag(s.SCM));
  add('WLC', flag(s.WLC));
  const corners = (prefix, pts) => pts.forEach((pt, i) => {
    add(prefix + '_X' + (i + 1), pct(pt[0]));
    add(prefix + '_Y' + (i + 1), pct(pt[1]));
  });
  s.beds.forEach((b, i) => { corners('AOI' + (i + 1), b.pts); add('AOI' + (i + 1) + '_ON', flag(b.on)); });
  add('FLR_CTRL', s.FLR_CTRL);
  corners('FLR', s.floor);
  s.exclusions.forEach((e, i) => { corners('EX' + (i + 1), e.pts); add('EX' + (i + 1) + '_ON', flag(e.on)); });
  const names = [['XR', 'YR'], ['XG', 'YG'], ['XB', 'YB'], ['XY', 'YY']];
  s.cal.forEach((pt, i) => { add(names[i][0], frac(pt[0])); add(names[i][1], frac(pt[1])); });
  add('XM', String(Number(s.XM) || 0));
  add('YM', String(Number(s.YM) || 0));
  add('EULA', flag(s.EULA));
  return pairs;
}

// ---- talking to the application ---------------------------------------------

async function control(action, method = 'GET', pairs = null) {
  const options = { method, credentials: 'same-origin', cache: 'no-store' };
  let url = CONTROL + '?action=' + encodeURIComponent(action);
  if (pairs) {
    const body = new URLSearchParams();
    body.append('action', action);
    pairs.forEach(([k, v]) => body.append(k, v));
    options.body = body;
    url = CONTROL;
  }
  const response = await fetch(url, options);
  const text = await response.text();
  return { ok: response.ok, status: response.status, text };
}

function say(text, kind = '') {
  const m = $('message');
  m.textContent = text;
  m.className = 'message ' + kind;
}

async function loadSettings() {
  const r = await control('get_all_parameters');
  if (!r.ok) throw new Error('reading the settings failed (HTTP ' + r.status + ')');
  settings = parseDocument(r.text);
  setDirty(false);
  showSettings();
  $('eula').hidden = settings.EULA;
}

async function saveSettings(note = 'Settings saved') {
  const r = await control('set_all_parameters', 'POST', settingsAsPairs(settings));
  if (!r.ok) {
    say('The settings were not saved: ' + (r.text.trim() || 'HTTP ' + r.status), 'error');
    return false;
  }
  await loadSettings();  // show what is stored now
  say(note, 'done');
  return true;
}

// ---- the form ------------------------------------------------------------------

function setDirty(on) {
  dirty = on;
  $('dirty').hidden = !on;
}

function fillResolutions(select, current) {
  select.replaceChildren();
  const none = new Option('none', '0');
  select.add(none);
  for (const r of settings.resolutions) select.add(new Option(r, r));
  select.value = settings.resolutions.includes(current) ? current : '0';
}

function showSettings() {
  const s = settings;
  $('POB_ON').checked = s.POB_ON;
  $('FP_ON').checked = s.FP_ON;
  s.beds.forEach((b, i) => { $('AOI' + (i + 1) + '_ON').checked = b.on; });
  s.exclusions.forEach((e, i) => { $('EX' + (i + 1) + '_ON').checked = e.on; });
  $('POB_SECS').value = s.POB_SECS;
  $('SN').value = s.SN;
  $('SN_value').textContent = Number(s.SN).toFixed(2);
  $('WLC').checked = s.WLC;
  $('FLR_CTRL').value = String(floorPointCount(s.FLR_CTRL));
  $('XM').value = s.XM;
  $('YM').value = s.YM;
  $('SCM').checked = s.SCM;
  $('DO').checked = s.DO;
  $('AO').checked = s.AO;
  fillResolutions($('SDO'), s.SDO);
  fillResolutions($('SAO'), s.SAO);
  draw();
}

// 4, 6 or 8, as the application builds the floor from the count.
function floorPointCount(n) {
  if (n >= 8) return 8;
  if (n > 4) return 6;
  return 4;
}

function bindEdits() {
  const edit = (id, apply, event = 'change') => $(id).addEventListener(event, () => {
    apply($(id));
    setDirty(true);
    draw();
  });
  edit('POB_SECS', (el) => { settings.POB_SECS = Number(el.value); });
  edit('SN', (el) => { settings.SN = Number(el.value); $('SN_value').textContent = Number(el.value).toFixed(2); }, 'input');
  edit('WLC', (el) => { settings.WLC = el.checked; });
  [1, 2, 3].forEach((n) => edit('EX' + n + '_ON', (el) => { settings.exclusions[n - 1].on = el.checked; }));
  edit('FLR_CTRL', (el) => { settings.FLR_CTRL = Number(el.value); });
  edit('XM', (el) => { settings.XM = Number(el.value); });
  edit('YM', (el) => { settings.YM = Number(el.value); });
  edit('SCM', (el) => { settings.SCM = el.checked; });
  edit('DO', (el) => { settings.DO = el.checked; });
  edit('AO', (el) => { settings.AO = el.checked; });
  edit('SDO', (el) => { settings.SDO = el.value; });
  edit('SAO', (el) => { settings.SAO = el.value; });

  // The alarm switches are stored at once by their own actions.
  const toggle = (id, on, off, apply) => $(id).addEventListener('change', async () => {
    const box = $(id);
    const want = box.checked;
    box.disabled = true;
    try {
      const r = await control(want ? on : off, 'POST');
      if (!r.ok) throw new Error('HTTP ' + r.status);
      apply(want);
      say((want ? 'Switched on: ' : 'Switched off: ') + box.parentElement.textContent.trim(), 'done');
      draw();
    } catch (e) {
      box.checked = !want;
      say('The switch was not changed: ' + e.message, 'error');
    } finally {
      box.disabled = false;
    }
  });
  toggle('POB_ON', 'enable_patient_out_of_bed', 'disable_patient_out_of_bed', (v) => { settings.POB_ON = v; });
  toggle('FP_ON', 'enable_fall_detection', 'disable_fall_detection', (v) => { settings.FP_ON = v; });
  [1, 2, 3].forEach((n) => toggle('AOI' + n + '_ON', 'enable_bed_' + n, 'disable_bed_' + n,
    (v) => { settings.beds[n - 1].on = v; }));

  $('save').addEventListener('click', () => saveSettings().catch((e) => say(e.message, 'error')));
  $('discard').addEventListener('click', () => loadSettings().then(() => say('Changes discarded')).catch((e) => say(e.message, 'error')));
  $('export').addEventListener('click', exportSettings);
  $('chessboard').addEventListener('click', findChessboard);
  $('devmode').addEventListener('click', toggleDevMode);
  $('intrinsics').addEventListener('click', logIntrinsics);
  $('eula-accept').addEventListener('click', acceptEula);
  $('shape').addEventListener('change', () => { selected = $('shape').value; placing = null; showHint(); draw(); });
  $('place').addEventListener('click', startPlacing);
  window.addEventListener('beforeunload', (e) => { if (dirty) { e.preventDefault(); e.returnValue = ''; } });
}

// The settings as one JSON object of the set_all_parameters keys.
function exportSettings() {
  const object = {};
  for (const [k, v] of settingsAsPairs(settings)) object[k] = v;
  const blob = new Blob([JSON.stringify(object, null, 2) + '\n'], { type: 'application/json' });
  const link = document.createElement('a');
  link.href = URL.createObjectURL(blob);
  link.download = 'ostrel-settings.json';
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  say('Settings exported' + (dirty ? ' (with the unsaved changes)' : ''), 'done');
}

async function findChessboard() {
  if (dirty && !confirm('The chessboard calibration reloads the settings; unsaved changes are lost. Go on?')) return;
  say('Looking for the chessboard…');
  const r = await control('find_pattern', 'POST');
  if (r.ok) {
    await loadSettings();
    say('Chessboard found: the floor calibration has been updated', 'done');
  } else if (r.status === 406) {
    say('No chessboard found in the picture', 'error');
  } else {
    say('The chessboard calibration failed (HTTP ' + r.status + ')', 'error');
  }
}

async function logIntrinsics() {
  const r = await control('log_intrinsic_matrix', 'POST');
  say(r.ok ? 'Camera matrix written to the system log' : 'No chessboard found for the camera matrix', r.ok ? 'done' : 'error');
}

async function toggleDevMode() {
  const r = await control('toggle_dev_mode', 'POST');
  say(r.ok ? 'Developer mode switched' : 'Developer mode was not switched (HTTP ' + r.status + ')', r.ok ? 'done' : 'error');
}

async function acceptEula() {
  settings.EULA = true;
  const ok = await saveSettings('Agreement accepted');
  $('eula-message').textContent = ok ? '' : $('message').textContent;
  if (!ok) settings.EULA = false;
  $('eula').hidden = ok;
}

// ---- drawing the areas -------------------------------------------------------------

const VIEW = { w: 1600, h: 900 };

function shapes() {
  const s = settings;
  const list = [];
  s.beds.forEach((b, i) => list.push({ id: 'bed' + (i + 1), kind: 'bed', pts: b.pts, on: b.on, scale: 100 }));
  s.exclusions.forEach((e, i) => list.push({ id: 'ex' + (i + 1), kind: 'ex', pts: e.pts, on: e.on, scale: 100 }));
  list.push({ id: 'floor', kind: 'floor', pts: s.floor.slice(0, floorPointCount(s.FLR_CTRL)), on: true, scale: 100 });
  list.push({ id: 'cal', kind: 'cal', pts: s.cal, on: true, scale: 1 });
  return list;
}

function toView(pt, scale) { return [pt[0] / scale * VIEW.w, pt[1] / scale * VIEW.h]; }

function fromView(x, y, scale) {
  const fx = Math.min(1, Math.max(0, x / VIEW.w));
  const fy = Math.min(1, Math.max(0, y / VIEW.h));
  if (scale === 100) return [Math.round(fx * 100), Math.round(fy * 100)];
  return [Math.round(fx * 1000) / 1000, Math.round(fy * 1000) / 1000];
}

const CAL_COLOURS = ['#e53935', '#43a047', '#1e88e5', '#fdd835'];

function draw() {
  if (!settings) return;
  const svg = $('drawing');
  svg.setAttribute('viewBox', '0 0 ' + VIEW.w + ' ' + VIEW.h);
  svg.classList.toggle('placing', placing !== null);
  const nodes = [];
  const all = shapes();
  // The chosen shape last, so that it lies on top.
  all.sort((a, b) => (a.id === selected) - (b.id === selected));
  for (const sh of all) {
    const poly = document.createElementNS(SVG_NS, 'polygon');
    poly.setAttribute('points', sh.pts.map((p) => toView(p, sh.scale).join(',')).join(' '));
    poly.setAttribute('class', 'area ' + sh.kind + (sh.id === selected ? ' selected' : '') + (sh.on ? '' : ' inactive'));
    poly.dataset.shape = sh.id;
    nodes.push(poly);
    if (sh.id !== selected) continue;
    sh.pts.forEach((p, i) => {
      const [x, y] = toView(p, sh.scale);
      const c = document.createElementNS(SVG_NS, 'circle');
      c.setAttribute('cx', x);
      c.setAttribute('cy', y);
      c.setAttribute('r', 16);
      c.setAttribute('class', 'handle');
      c.setAttribute('fill', sh.kind === 'cal' ? CAL_COLOURS[i] : '#ff7043');
      c.dataset.shape = sh.id;
      c.dataset.index = String(i);
      const title = document.createElementNS(SVG_NS, 'title');
      title.textContent = 'Corner ' + (i + 1);
      c.append(title);
      nodes.push(c);
    });
  }
  svg.replaceChildren(...nodes);
}

function pointsOf(id) {
  const s = settings;
  if (id.startsWith('bed')) return s.beds[Number(id.slice(3)) - 1].pts;
  if (id.startsWith('ex')) return s.exclusions[Number(id.slice(2)) - 1].pts;
  if (id === 'floor') return s.floor;
  return s.cal;
}

function scaleOf(id) { return id === 'cal' ? 1 : 100; }
function countOf(id) { return id === 'floor' ? floorPointCount(settings.FLR_CTRL) : 4; }

function eventPoint(e) {
  const svg = $('drawing');
  const pt = svg.createSVGPoint();
  pt.x = e.clientX;
  pt.y = e.clientY;
  const p = pt.matrixTransform(svg.getScreenCTM().inverse());
  return [p.x, p.y];
}

function bindDrawing() {
  const svg = $('drawing');
  svg.addEventListener('pointerdown', (e) => {
    if (!settings) return;
    if (placing) {
      const [x, y] = eventPoint(e);
      pointsOf(placing.shape)[placing.next] = fromView(x, y, scaleOf(placing.shape));
      placing.next += 1;
      if (placing.next >= countOf(placing.shape)) placing = null;
      setDirty(true);
      showHint();
      draw();
      e.preventDefault();
      return;
    }
    const t = e.target;
    if (!t.classList || !t.classList.contains('handle')) return;
    dragging = { shape: t.dataset.shape, index: Number(t.dataset.index) };
    svg.setPointerCapture(e.pointerId);
    e.preventDefault();
  });
  svg.addEventListener('pointermove', (e) => {
    if (!dragging) return;
    const [x, y] = eventPoint(e);
    pointsOf(dragging.shape)[dragging.index] = fromView(x, y, scaleOf(dragging.shape));
    setDirty(true);
    draw();
  });
  const stop = (e) => {
    if (!dragging) return;
    dragging = null;
    if (svg.hasPointerCapture(e.pointerId)) svg.releasePointerCapture(e.pointerId);
  };
  svg.addEventListener('pointerup', stop);
  svg.addEventListener('pointercancel', stop);
}

function startPlacing() {
  placing = { shape: selected, next: 0 };
  showHint();
  draw();
}

function showHint() {
  $('hint').textContent = placing
    ? 'Click corner ' + (placing.next + 1) + ' of ' + countOf(placing.shape) + ' on the picture.'
    : 'Drag the corners of the chosen area.';
}

// ---- live picture, status and alarms ----------------------------------------------------

async function startLiveView() {
  try {
    const r = await fetch('/platform/streams', { credentials: 'same-origin', cache: 'no-store' });
    const streams = r.ok ? await r.json() : [];
    const app = streams[0];
    if (app && app.height > app.width) {
      VIEW.w = 900;
      VIEW.h = 1600;
      $('view').classList.add('portrait');
      draw();
    }
  } catch (e) {
    // The picture below says whether there is one.
  }
  // The picture comes as an MJPEG stream; when that shows nothing for a
  // while (a busy camera, a proxy that holds the stream back) the page
  // fetches single pictures instead.
  const img = $('live');
  let snapshots = false;
  const nextSnapshot = () => { img.src = '/platform/snapshot.jpg?index=0&t=' + Date.now(); };
  const restartStream = () => { img.src = '/platform/mjpeg?index=0&t=' + Date.now(); };
  img.addEventListener('load', () => {
    $('no-picture').hidden = true;
    if (snapshots) setTimeout(nextSnapshot, 1000);
  });
  img.addEventListener('error', () => {
    $('no-picture').hidden = false;
    setTimeout(snapshots ? nextSnapshot : restartStream, 3000);
  });
  img.src = '/platform/mjpeg?index=0';
  setTimeout(() => {
    if (img.naturalWidth > 0) return;
    snapshots = true;
    nextSnapshot();
  }, 8000);
}

async function pollStatus() {
  try {
    const [code, text, time] = await Promise.all(
      ['get_status_code', 'get_status_string', 'get_execution_time'].map((a) => control(a)));
    $('status-code').textContent = code.text;
    $('status-text').textContent = text.text;
    $('cycle-time').textContent = time.ok ? 'cycle ' + time.text + ' ms' : '';
    const n = Number(code.text);
    const status = $('status');
    status.classList.toggle('running', n === 200);
    status.classList.toggle('problem', n !== 200);
    if (n === 408 && settings && settings.EULA) $('eula').hidden = true;
  } catch (e) {
    $('status-code').textContent = '—';
    $('status-text').textContent = 'The camera does not answer';
    $('cycle-time').textContent = '';
  }
  setTimeout(pollStatus, STATUS_PERIOD_MS);
}

const alarmStates = new Map();

function startAlarms() {
  const source = new EventSource('/platform/events');
  source.addEventListener('state', (e) => {
    let change;
    try { change = JSON.parse(e.data); } catch (err) { return; }
    const key = change.key || change.event;
    const known = alarmStates.get(key);
    alarmStates.set(key, change);
    renderAlarmStates();
    if (known === undefined) return;  // the state when the page connected
    if (known.active === change.active) return;
    const item = document.createElement('li');
    const when = change.time ? new Date(change.time).toLocaleTimeString() : '';
    item.textContent = when + ' ' + change.event + (change.active ? ' started' : ' ended');
    item.classList.toggle('active', !!change.active);
    const log = $('alarm-log');
    log.prepend(item);
    while (log.children.length > 30) log.lastElementChild.remove();
  });
}

function renderAlarmStates() {
  const list = $('alarm-states');
  list.replaceChildren();
  let any = false;
  for (const change of alarmStates.values()) {
    const li = document.createElement('li');
    li.textContent = change.event + (change.active ? ': ACTIVE' : ': no');
    li.classList.toggle('active', !!change.active);
    any = any || !!change.active;
    list.append(li);
  }
  document.title = (any ? 'ALARM – ' : '') + 'Ostrel patient monitor';
}

// ---- start ------------------------------------------------------------------------------------

async function start() {
  settings = emptySettings();
  bindEdits();
  bindDrawing();
  showHint();
  try {
    await loadSettings();
  } catch (e) {
    say(e.message, 'error');
  }
  startLiveView();
  startAlarms();
  pollStatus();
}

document.addEventListener('DOMContentLoaded', start);
