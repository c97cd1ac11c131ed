// The settings form: what is shown, what waits for Save and what applies at
// once, the checks where values are typed, Save, Discard, Export and Import.
//
// Two kinds of controls:
//  - the switches under "Switches" are stored by the camera the moment
//    they are flipped (their own actions); Discard does not touch them;
//  - everything else is stored only by "Save settings", all at once, after
//    the page has checked every value and every area.

import { state, $ } from './state.js';
import { control, fetchSettingsDocument, fetchSettingsKeys, fetchPreciseValues, storeSettings } from './requests.js';
import {
  AREA_NAMES, parseDocument, withPreciseValues, copySettings, settingsAsPairs, pairsAsSettings, checkPairs, breaksRule, labelOf,
  floorPointCount, SETTINGS_KEYS,
} from './settings.js';
import { AREA_IDS, areaProblem, isRealArea, resizeFloor } from './areas.js';
import { draw, showHint, ensureShape } from './drawing.js';
import { showLiveView } from './live.js';
import { calibrationChanged, checkCalibration, showCheck, bindCheck } from './calcheck.js';

// The fields that wait for Save, by key: how to show and read them.
const FIELDS = {
  POB_SECS: { id: 'POB_SECS', text: true },
  SN: { id: 'SN', text: true },
  XM: { id: 'XM', text: true },
  YM: { id: 'YM', text: true },
  WLC: { id: 'WLC' }, SCM: { id: 'SCM' }, DO: { id: 'DO' }, AO: { id: 'AO' },
  SDO: { id: 'SDO' }, SAO: { id: 'SAO' }, FLR_CTRL: { id: 'FLR_CTRL' },
};

// The switches that apply at once, with their actions.
const SWITCHES = [
  { id: 'POB_ON', on: 'enable_patient_out_of_bed', off: 'disable_patient_out_of_bed', name: 'Patient out of bed',
    get: (s) => s.POB_ON, set: (s, v) => { s.POB_ON = v; } },
  { id: 'FP_ON', on: 'enable_fall_detection', off: 'disable_fall_detection', name: 'Fall detection',
    get: (s) => s.FP_ON, set: (s, v) => { s.FP_ON = v; } },
  ...[1, 2, 3].map((n) => ({ id: 'AOI' + n + '_ON', on: 'enable_bed_' + n, off: 'disable_bed_' + n, bed: n,
    name: 'Watch bed ' + n, get: (s) => s.beds[n - 1].on, set: (s, v) => { s.beds[n - 1].on = v; } })),
];

// ---- messages ----------------------------------------------------------------------

// The one message line under the buttons, and the "Unsaved changes" note
// beside it; a message of success never stands beside unsaved changes.
export function say(text, kind = '') {
  const m = $('message');
  m.textContent = text;
  m.className = 'message ' + kind;
}

function setDirty(on) {
  state.dirty = on;
  $('dirty').hidden = !on;
  const m = $('message');
  if (on && m.classList.contains('done')) say('');
}

function fieldMessage(key, text) {
  const el = $('msg-' + key);
  if (el) {
    el.textContent = text;
    el.hidden = !text;
  }
  const input = FIELDS[key] && $(FIELDS[key].id);
  if (input) input.setAttribute('aria-invalid', text ? 'true' : 'false');
  if (text) state.fieldErrors.set(key, text); else state.fieldErrors.delete(key);
}

function areaMessage() {
  const s = state.settings;
  const problems = s ? AREA_IDS.map((id) => areaProblem(s, id)).filter((p) => p !== null) : [];
  const el = $('area-message');
  el.replaceChildren(...problems.map((p) => Object.assign(document.createElement('li'), { textContent: p })));
  el.hidden = problems.length === 0;
  return problems;
}

// ---- loading -----------------------------------------------------------------------

function setReady(ready) {
  for (const id of ['save', 'discard', 'export', 'import-button']) $(id).disabled = !ready;
  $('settings-form').classList.toggle('loading', !ready);
}

export async function loadSettings() {
  setReady(false);
  $('load-failed').hidden = true;
  $('loading').hidden = false;
  try {
    const [text, keys, precise] = await Promise.all([fetchSettingsDocument(),
      state.keys ? state.keys : fetchSettingsKeys(), fetchPreciseValues()]);
    state.keys = keys;
    state.stored = withPreciseValues(parseDocument(text), precise);
    state.settings = copySettings(state.stored);
    state.loadError = '';
  } catch (e) {
    state.loadError = e.message;
    $('loading').hidden = true;
    $('load-failed').hidden = false;
    $('load-failed-text').textContent = 'The settings could not be read from the camera (' + e.message +
      '). Nothing can be saved or exported until they are.';
    throw e;
  }
  $('loading').hidden = true;
  $('keys-missing').hidden = state.keys !== null;
  state.fieldErrors.clear();
  for (const key of Object.keys(FIELDS)) fieldMessage(key, '');
  setDirty(false);
  showSettings();
  setReady(true);
  $('eula').hidden = state.settings.EULA;
}

function fillResolutions(select, current) {
  select.replaceChildren(new Option('none', '0'));
  for (const r of state.stored.resolutions) select.add(new Option(r, r));
  select.value = state.stored.resolutions.includes(current) ? current : '0';
}

function showField(key) {
  const s = state.settings;
  const f = FIELDS[key];
  const el = $(f.id);
  if (key === 'SDO' || key === 'SAO') fillResolutions(el, s[key]);
  else if (key === 'FLR_CTRL') el.value = String(s.FLR_CTRL);
  else if (f.text) el.value = s[key];
  else el.checked = s[key];
  if (key === 'SN') $('SN_value').textContent = Number(s.SN).toFixed(2);
}

export function showSettings() {
  const s = state.settings;
  for (const sw of SWITCHES) $(sw.id).checked = sw.get(s);
  [1, 2, 3].forEach((n) => { $('EX' + n + '_ON').checked = s.exclusions[n - 1].on; });
  for (const key of Object.keys(FIELDS)) showField(key);
  showBedSwitches();
  areaMessage();
  draw();
  showLiveView();
}

// "Watch bed N" only for a bed the camera holds with a real area.
function showBedSwitches() {
  [1, 2, 3].forEach((n) => {
    const box = $('AOI' + n + '_ON');
    const real = isRealArea(state.stored, 'bed' + n);
    box.disabled = !real && !box.checked;
    $('why-AOI' + n).textContent = real ? '' : (isRealArea(state.settings, 'bed' + n)
      ? '(save the bed first)' : '(draw the bed first)');
  });
}

// ---- editing -----------------------------------------------------------------------

// A field typed or chosen: checked at once with the camera's rule.
function checkField(key) {
  const pair = settingsAsPairs(state.settings).find(([k]) => k === key);
  const rule = state.keys && state.keys.get(key);
  const why = rule ? breaksRule(rule, pair[1]) : null;
  fieldMessage(key, why ? labelOf(state.keys, key) + ': ' + why + ' (got "' + pair[1] + '")' : '');
}

export function edited() {
  setDirty(true);
  areaMessage();
  showBedSwitches();
  draw();
}

function bindFields() {
  const edit = (key, apply, event = 'change') => $(FIELDS[key].id).addEventListener(event, () => {
    if (!state.settings) return;
    apply($(FIELDS[key].id));
    checkField(key);
    edited();
    if (key === 'DO' || key === 'SDO' || key === 'AO' || key === 'SAO') showLiveView();
  });
  for (const key of ['POB_SECS', 'XM', 'YM']) edit(key, (el) => { state.settings[key] = el.value; }, 'input');
  edit('SN', (el) => { state.settings.SN = el.value; $('SN_value').textContent = Number(el.value).toFixed(2); }, 'input');
  for (const key of ['WLC', 'SCM', 'DO', 'AO']) edit(key, (el) => { state.settings[key] = el.checked; });
  for (const key of ['SDO', 'SAO']) edit(key, (el) => { state.settings[key] = el.value; });
  edit('FLR_CTRL', (el) => {
    const s = state.settings;
    const to = Number(el.value);
    s.floor = resizeFloor(s.floor, s.FLR_CTRL, to);
    s.FLR_CTRL = to;
  });
  [1, 2, 3].forEach((n) => $('EX' + n + '_ON').addEventListener('change', () => {
    if (!state.settings) return;
    state.settings.exclusions[n - 1].on = $('EX' + n + '_ON').checked;
    if ($('EX' + n + '_ON').checked) ensureShape('ex' + n);
    edited();
  }));
}

function bindSwitches() {
  for (const sw of SWITCHES) {
    const box = $(sw.id);
    box.addEventListener('change', async () => {
      const want = box.checked;
      if (!state.stored) { box.checked = !want; return; }
      if (want && sw.bed && !isRealArea(state.stored, 'bed' + sw.bed)) {
        box.checked = false;
        say('Bed ' + sw.bed + ' cannot be watched: it has no area the camera holds. Draw it and save first.', 'error');
        return;
      }
      box.disabled = true;
      try {
        const r = await control(want ? sw.on : sw.off, 'POST');
        if (!r.ok) throw new Error(r.text.trim() || 'HTTP ' + r.status);
        // Stored at once: both what the camera holds and what is shown.
        sw.set(state.stored, want);
        sw.set(state.settings, want);
        say((want ? 'Switched on at once: ' : 'Switched off at once: ') + sw.name, 'switched');
        draw();
      } catch (e) {
        box.checked = !want;
        say('The switch ' + sw.name + ' was not changed: ' + e.message, 'error');
      } finally {
        box.disabled = false;
        showBedSwitches();
      }
    });
  }
}

// ---- saving ------------------------------------------------------------------------

// Everything that keeps the settings from being saved, each naming its
// field or area.
function problemsOf(s) {
  const problems = AREA_IDS.map((id) => areaProblem(s, id)).filter((p) => p !== null).map((m) => ({ key: null, message: m }));
  for (const n of [1, 2, 3]) {
    if (s.beds[n - 1].on && !isRealArea(s, 'bed' + n)) {
      problems.push({ key: 'AOI' + n + '_ON', message: 'Watch bed ' + n + ' is on, but bed ' + n + ' has no area' });
    }
  }
  return problems.concat(checkPairs(state.keys, settingsAsPairs(s)));
}

// The fields refused show again what the camera holds, with why the typed
// value was not taken.
function restoreStored(problems) {
  for (const p of problems) {
    if (!p.key || !FIELDS[p.key]) continue;
    state.settings[p.key] = state.stored[p.key];
    showField(p.key);
    fieldMessage(p.key, '');
    const el = $('msg-' + p.key);
    el.textContent = 'Not saved: ' + p.message + '. The camera keeps ' + state.stored[p.key] + '.';
    el.hidden = false;
  }
}

// The problems of the areas stand under the picture, each once; the message
// line points there and names the others.
function refuse(problems, what) {
  const keys = problems.map((p) => p.key).filter((k) => k);
  restoreStored(problems);
  const kept = keys.filter((k) => FIELDS[k]).map((k) => labelOf(state.keys, k) + ' ' + state.stored[k]);
  const shown = areaMessage();
  const named = problems.filter((p) => !shown.includes(p.message)).map((p) => p.message);
  const areas = problems.length - named.length;
  const parts = named.slice();
  if (areas) parts.push('see ' + (areas > 1 ? 'the areas' : 'the area') + ' named under the picture');
  say(what + ' ' + parts.join('; ') + '.' + (kept.length ? ' The camera keeps ' + kept.join(', ') + '.' : ''), 'error');
  draw();
}

// Saves s (the form, or an imported file) through the one checked path.
// A changed calibration rectangle is checked first; a warning stops the
// save until "Save anyway" (force).
export async function save(s = state.settings, note = 'Settings saved', force = false) {
  if (!state.stored) { say('The settings have not been read from the camera yet; nothing was saved.', 'error'); return false; }
  $('save-anyway').hidden = true;
  state.pendingForce = null;
  const problems = problemsOf(s);
  if (problems.length) { refuse(problems, 'Not saved:'); return false; }
  if (!force && calibrationChanged(s)) {
    const result = await checkCalibration(s);
    showCheck(result);
    if (result.warnings && result.warnings.length) {
      say('Not saved: the calibration check warns: ' + result.warnings.join(' ') +
        ' Fix it, or press "Save anyway" to store the rectangle as it is.', 'error');
      state.pendingForce = { s, note };
      $('save-anyway').hidden = false;
      return false;
    }
  }
  // A busy camera can take long to answer: the page says so and takes no
  // second Save meanwhile.
  say('Saving…');
  setReady(false);
  let r;
  try {
    r = await storeSettings(settingsAsPairs(s));
  } finally {
    setReady(true);
  }
  if (!r.ok) {
    const line = (r.text || '').split('\n')[0].trim();
    const m = /^([A-Z0-9_]+): /.exec(line);
    const key = m && SETTINGS_KEYS.includes(m[1]) ? m[1] : null;
    try {
      const [text, precise] = await Promise.all([fetchSettingsDocument(), fetchPreciseValues()]);
      state.stored = withPreciseValues(parseDocument(text), precise);
    } catch (e) { /* shown below */ }
    const message = line ? (key ? line.replace(key, labelOf(state.keys, key)) : line) : 'the camera answered HTTP ' + r.status;
    refuse([{ key, message }], 'The camera refused the settings, nothing was stored:');
    return false;
  }
  await loadSettings();  // show what the camera holds now
  say(note, 'done');
  return true;
}

async function discard() {
  await loadSettings();
  state.placing = null;
  showHint();
  say('Changes discarded: the page shows what the camera holds. Switches had already been stored.');
}

// ---- export and import -------------------------------------------------------------

// The settings as one JSON object of the set_all_parameters keys.
function exportSettings() {
  if (!state.stored) { say('The settings have not been read from the camera yet; nothing to export.', 'error'); return; }
  const problems = problemsOf(state.settings);
  if (problems.length) { say('Not exported: ' + problems.map((p) => p.message).join('; ') + '.', 'error'); return; }
  const object = {};
  for (const [k, v] of settingsAsPairs(state.settings)) object[k] = v;
  const blob = new Blob([JSON.stringify(object, null, 2) + '\n'], { type: 'application/json' });
  const link = document.createElement('a');
  link.href = URL.createObjectURL(blob);
  link.download = 'ostrel-settings.json';
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  say('Settings exported' + (state.dirty ? ' (with the unsaved changes)' : ''), 'done');
}

// A settings file: every key of set_all_parameters as text; the agreement
// is this camera's own and is never taken from a file.
function readSettingsFile(text) {
  let object;
  try { object = JSON.parse(text); } catch (e) { throw new Error('the file is not JSON (' + e.message + ')'); }
  if (!object || typeof object !== 'object' || Array.isArray(object)) throw new Error('the file holds no settings object');
  const unknown = Object.keys(object).filter((k) => !SETTINGS_KEYS.includes(k));
  if (unknown.length) throw new Error('unknown keys ' + unknown.join(', '));
  const missing = SETTINGS_KEYS.filter((k) => k !== 'EULA' && !(k in object));
  if (missing.length) throw new Error('missing keys ' + missing.join(', '));
  const values = {};
  for (const k of SETTINGS_KEYS) {
    const v = object[k];
    if (k === 'EULA') continue;
    if (typeof v !== 'string' && typeof v !== 'number') throw new Error(k + ' is not a text or a number');
    values[k] = String(v);
  }
  return values;
}

async function importFile(file) {
  const table = $('import-changes');
  $('import-box').hidden = true;
  state.pendingImport = null;
  let values;
  try {
    values = readSettingsFile(await file.text());
  } catch (e) {
    say('The file ' + file.name + ' was not imported: ' + e.message + '.', 'error');
    return;
  }
  const proposed = pairsAsSettings(values, state.stored);
  proposed.EULA = state.stored.EULA;
  const now = new Map(settingsAsPairs(state.stored));
  // "1.8" and "1.80" are the same value.
  const same = (a, b) => a === b || (a !== '' && b !== '' && Number.isFinite(Number(a)) && Number(a) === Number(b));
  const rows = settingsAsPairs(proposed).filter(([k, v]) => !same(now.get(k), v));
  table.replaceChildren(...rows.map(([k, v]) => {
    const tr = document.createElement('tr');
    for (const text of [labelOf(state.keys, k) + (labelOf(state.keys, k) === k ? '' : ' (' + k + ')'), now.get(k), v]) {
      tr.append(Object.assign(document.createElement('td'), { textContent: text }));
    }
    return tr;
  }));
  $('import-summary').textContent = rows.length
    ? file.name + ' changes ' + rows.length + ' setting' + (rows.length > 1 ? 's' : '') + ' of this camera:'
    : file.name + ' holds the settings the camera has now; nothing would change.';
  $('import-save').disabled = rows.length === 0;
  $('import-box').hidden = false;
  state.pendingImport = proposed;
  say('');
}

// ---- binding -----------------------------------------------------------------------

export function bindForm() {
  bindFields();
  bindSwitches();
  $('save').addEventListener('click', () => save().catch((e) => say('Not saved: ' + e.message, 'error')));
  $('save-anyway').addEventListener('click', () => {
    const p = state.pendingForce;
    if (p) save(p.s, p.note, true).catch((e) => say('Not saved: ' + e.message, 'error'));
  });
  bindCheck();
  $('discard').addEventListener('click', () => discard().catch((e) => say(e.message, 'error')));
  $('export').addEventListener('click', exportSettings);
  $('retry').addEventListener('click', () => loadSettings().then(() => say('')).catch(() => {}));
  $('import-button').addEventListener('click', () => $('import-file').click());
  $('import-file').addEventListener('change', () => {
    const f = $('import-file').files[0];
    $('import-file').value = '';
    if (f) importFile(f);
  });
  $('import-save').addEventListener('click', async () => {
    if (!state.pendingImport) return;
    const ok = await save(state.pendingImport, 'Imported settings saved').catch((e) => { say(e.message, 'error'); return false; });
    if (ok) { $('import-box').hidden = true; state.pendingImport = null; }
  });
  $('import-cancel').addEventListener('click', () => { $('import-box').hidden = true; state.pendingImport = null; say('Import cancelled; nothing changed.'); });
  $('shape').addEventListener('change', () => {
    state.selected = $('shape').value;
    state.placing = null;
    showHint();
    draw();
  });
  $('new-shape').addEventListener('click', () => {
    if (state.settings && ensureShape(state.selected)) {
      say(AREA_NAMES[state.selected] + ' starts as a rectangle in the middle of the picture: drag its corners into place.');
    }
    showHint();
    draw();
  });
  window.addEventListener('beforeunload', (e) => { if (state.dirty) { e.preventDefault(); e.returnValue = ''; } });
}

export { floorPointCount };
