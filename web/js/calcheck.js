// The calibration check: what the floor calibration rectangle and its
// measured sides imply (the camera's height, the length of a person lying
// on the floor), asked of the camera, which calibrates its own floor model
// on a copy (check_calibration); nothing is stored. Save asks it first when
// the rectangle changed and stops at a warning until "Save anyway".

import { state, $ } from './state.js';
import { control } from './requests.js';
import { settingsAsPairs } from './settings.js';

const FLOOR_KEY = /^(XR|YR|XG|YG|XB|YB|XY|YY|XM|YM|FLR_CTRL|FLR_[XY]\d)$/;
const HEIGHT_KEY = 'ostrel.cameraHeight';

function floorPairs(s) { return settingsAsPairs(s).filter(([k]) => FLOOR_KEY.test(k)); }

// Whether s calibrates the floor otherwise than what the camera holds.
export function calibrationChanged(s) {
  if (!state.stored) return true;
  const held = new Map(floorPairs(state.stored));
  return floorPairs(s).some(([k, v]) => k !== 'FLR_CTRL' && !k.startsWith('FLR_') && held.get(k) !== v);
}

// The check of s: {facts, warnings, ...} or {error} when it could not be made.
export async function checkCalibration(s) {
  const pairs = floorPairs(s);
  const height = $('CAM_H').value.trim();
  if (height !== '') pairs.push(['camera_height', height]);
  try {
    const r = await control('check_calibration', 'GET', pairs);
    if (!r.ok || !/json/.test(r.type)) return { error: (r.text || '').split('\n')[0].trim() || 'HTTP ' + r.status };
    return JSON.parse(r.text);
  } catch (e) {
    return { error: e.message };
  }
}

export function showCheck(result) {
  const box = $('cal-check');
  const items = (list, cls) => list.map((t) => Object.assign(document.createElement('li'), { textContent: t, className: cls }));
  if (result.error) {
    box.replaceChildren(Object.assign(document.createElement('p'), { textContent: 'The calibration could not be checked: ' + result.error }));
  } else {
    const list = document.createElement('ul');
    list.append(...items(result.warnings || [], 'warning'), ...items(result.facts || [], 'fact'));
    const head = document.createElement('p');
    head.textContent = (result.warnings || []).length
      ? 'The calibration check warns: falls may be missed with this rectangle.'
      : 'The calibration check finds nothing wrong.';
    box.replaceChildren(head, list);
  }
  box.className = 'cal-check' + ((result.warnings || []).length || result.error ? ' warned' : ' good');
  box.hidden = false;
}

export function bindCheck() {
  const saved = localStorage.getItem(HEIGHT_KEY);
  if (saved) $('CAM_H').value = saved;
  $('CAM_H').addEventListener('input', () => localStorage.setItem(HEIGHT_KEY, $('CAM_H').value.trim()));
  $('check-cal').addEventListener('click', async () => {
    if (!state.settings) return;
    showCheck(await checkCalibration(state.settings));
  });
}
