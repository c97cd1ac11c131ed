// The status line: the application's code and text, and beside them what
// it means for the ward and what to do.

import { state, $ } from './state.js';
import { control } from './requests.js';
import { cameraAnswers } from './alarms.js';

const PERIOD_MS = 2000;

// code -> [what it means, what to do]. The codes and their short texts are
// the application's (get_status_code, get_status_string).
const MEANINGS = {
  50: ['The monitor reports no known state.', 'Reload the page; if this stays, call technical support.'],
  100: ['The monitor is starting.', 'Wait a minute; alarms are raised once it runs.'],
  200: ['Monitoring is running.', ''],
  300: ['Monitoring is stopped: no alarms are raised.', 'Start the application on the camera again.'],
  400: ['The last settings could not be stored.', 'Check the settings on this page and save them again.'],
  401: ['The analysis could not run: no alarms are raised.', 'Restart the application; if this stays, call technical support.'],
  402: ['The positions in the picture could not be worked out.', 'Check the floor outline and the calibration, then save.'],
  403: ['The beds or exclusion areas cannot be used.', 'Check the areas on the picture and save them again.'],
  405: ['The findings could not be worked out: alarms may be missed.', 'Restart the application; if this stays, call technical support.'],
  406: ['Alarms cannot be sent.', 'Restart the application; if this stays, call technical support.'],
  407: ['The floor calibration cannot be used: falls may be missed.', 'Check the calibration rectangle and its size, or calibrate with the chessboard.'],
  408: ['Monitoring waits for the licence agreement: no alarms are raised.', 'Accept the agreement on this page (reload the page if it is not shown).'],
  500: ['A patient is not in bed.', 'See to the patient.'],
  501: ['A bed occupancy alarm is active.', 'See to the patient.'],
  502: ['A patient is out of bed.', 'See to the patient.'],
  503: ['A fall has been detected.', 'See to the patient at once.'],
  600: ['Monitoring runs, but slower than it should: alarms may come late.', 'If this stays, switch off the streams with findings or call technical support.'],
  700: ['The camera has no network connection.', 'Check the camera\'s network cable and switch.'],
};

const NO_VIDEO = ['The camera\'s picture does not reach the analysis: no alarms are raised.',
  'Check that the camera is connected and its lens is not covered; monitoring resumes when the picture returns.'];

function videoMissing() {
  for (const change of state.current.values()) if (change.event === 'Video Stream Inaccessible' && change.active) return true;
  return false;
}

export function meaningOf(code) {
  if (code === 401 && videoMissing()) return NO_VIDEO;
  return MEANINGS[code] || ['The monitor reports state ' + code + ', which this page does not know.', 'Call technical support.'];
}

function show(code, text, time) {
  $('status-code').textContent = code;
  $('status-text').textContent = text;
  const n = Number(code);
  let [meaning, advice] = Number.isInteger(n) && code !== '' ? meaningOf(n) : ['The camera gives no status.', 'Reload the page.'];
  // Running, but with fall detection switched off no fall raises an alarm:
  // the room is not monitored, whatever the status says.
  const fallOff = state.stored !== null && !state.stored.FP_ON && n !== 408;
  if (fallOff) {
    meaning = 'Not monitored: fall detection off.';
    advice = 'Switch "Fall detection" on and save; until then no fall raises an alarm.';
  }
  $('status-meaning').textContent = meaning;
  $('status-advice').textContent = advice;
  $('cycle-time').textContent = time;
  const status = $('status');
  status.classList.toggle('running', n === 200 && !fallOff);
  status.classList.toggle('warning', n === 600 || n === 100 || (fallOff && (n === 200 || n >= 500)));
  status.classList.toggle('problem', n !== 200 && n !== 600 && n !== 100 && !(fallOff && n >= 500));
}

export async function pollStatus() {
  try {
    const [code, text, time] = await Promise.all(
      ['get_status_code', 'get_status_string', 'get_execution_time'].map((a) => control(a)));
    if (!code.ok) throw new Error('HTTP ' + code.status);
    cameraAnswers(true);
    show(code.text.trim(), text.text.trim(), time.ok ? 'cycle ' + time.text.trim() + ' ms' : '');
    if (Number(code.text) === 408 && state.settings && state.settings.EULA) $('eula').hidden = true;
  } catch (e) {
    cameraAnswers(false);
    $('status-code').textContent = '—';
    $('status-text').textContent = '';
    $('status-meaning').textContent = 'The camera does not answer: the alarms on this page are not up to date.';
    $('status-advice').textContent = 'Check the network connection to the camera.';
    $('cycle-time').textContent = '';
    $('status').classList.add('problem');
    $('status').classList.remove('running', 'warning');
  }
  setTimeout(pollStatus, PERIOD_MS);
}
