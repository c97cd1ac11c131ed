// The configuration page of the patient monitor: starts the parts of the
// page and holds the few actions that belong to none of them.

import { state, $ } from './state.js';
import { control, getJson } from './requests.js';
import { bindForm, loadSettings, save, say, edited } from './form.js';
import { bindDrawing, showHint, draw, startPlacing } from './drawing.js';
import { startLiveView } from './live.js';
import { pollStatus } from './status.js';
import { startAlarms, loadHistory } from './alarms.js';
import { startExplanation } from './why.js';

async function findChessboard() {
  if (state.dirty && !confirm('The chessboard calibration reloads the settings; unsaved changes are lost. Go on?')) return;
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

// Developer mode is off after every start of the application and only
// switched here; the camera gives its state when it is asked for it.
function showDevMode() {
  const on = state.devMode;
  $('devmode-state').textContent = on === null ? 'Developer mode: the camera does not say whether it is on.'
    : on ? 'Developer mode is ON: the stream shows the developer drawings and the log is detailed.'
      : 'Developer mode is off.';
  $('devmode-state').classList.toggle('on', on === true);
  $('devmode').textContent = on ? 'Switch developer mode off' : on === false ? 'Switch developer mode on' : 'Toggle developer mode';
}

async function readDevMode() {
  try {
    const r = await control('get_dev_mode');
    const t = r.text.trim();
    state.devMode = r.ok && (t === '0' || t === '1') ? t === '1' : null;
  } catch (e) {
    state.devMode = null;
  }
  showDevMode();
}

async function toggleDevMode() {
  const r = await control('toggle_dev_mode', 'POST');
  if (!r.ok) { say('Developer mode was not switched (HTTP ' + r.status + ')', 'error'); return; }
  const before = state.devMode;
  await readDevMode();
  if (state.devMode === null && before === null) say('Developer mode switched', 'done');
  else say('Developer mode is now ' + (state.devMode ? 'on' : 'off'), 'done');
}

async function acceptEula() {
  if (!state.stored) return;
  const s = structuredClone(state.stored);
  s.EULA = true;
  const ok = await save(s, 'Agreement accepted');
  $('eula-message').textContent = ok ? '' : $('message').textContent;
  $('eula').hidden = ok;
}

// The room this camera watches, as its device profile names it.
async function showRoom() {
  try {
    const camera = await getJson('/platform/camera');
    if (!camera || !camera.room) return;
    $('room-name').textContent = camera.room + (camera.camera_id && camera.camera_id !== camera.room
      ? ' (camera ' + camera.camera_id + ')' : '');
  } catch (e) {
    // the camera does not say
  }
}

async function start() {
  bindForm();
  bindDrawing(edited);
  $('chessboard').addEventListener('click', findChessboard);
  $('devmode').addEventListener('click', toggleDevMode);
  $('intrinsics').addEventListener('click', logIntrinsics);
  $('eula-accept').addEventListener('click', acceptEula);
  $('place').addEventListener('click', startPlacing);
  showHint();
  draw();
  startAlarms();
  loadHistory();
  pollStatus();
  readDevMode();
  showRoom();
  try {
    await loadSettings();
  } catch (e) {
    // loadSettings shows the failure and the retry.
  }
  showHint();
  startLiveView();
  startExplanation();
}

document.addEventListener('DOMContentLoaded', start);
