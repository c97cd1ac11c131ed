// The settings as the page keeps them, the settings document of
// get_all_parameters, the keys of set_all_parameters, and the checks of the
// values against the camera's rules for each key.
//
// Areas are in whole percent of the picture, the calibration rectangle in
// fractions (0..1), as the settings document gives them. A corner that has
// not been placed yet is null.

export const AREA_NAMES = {
  bed1: 'Bed 1', bed2: 'Bed 2', bed3: 'Bed 3',
  ex1: 'Exclusion area 1', ex2: 'Exclusion area 2', ex3: 'Exclusion area 3',
  floor: 'Floor outline', cal: 'Floor calibration rectangle',
};

const CAL_KEYS = [['XR', 'YR'], ['XG', 'YG'], ['XB', 'YB'], ['XY', 'YY']];

export function parseDocument(text) {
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
  const quad = (prefix) => [0, 1, 2, 3].map((p) => [num(prefix + (2 * p)), num(prefix + (2 * p + 1))]);
  const s = {
    SN: get('Sensitivity'),
    POB_ON: flag('PatientOutOfBed_Active'),
    POB_SECS: get('PatientOutOfBed_Secs'),
    FP_ON: flag('FallenPersons_Active'),
    SCM: flag('ShowCalibrationMarkers'),
    WLC: flag('Wheelchairs'),
    DO: flag('DetectionOverlaysOn'),
    AO: flag('AnonOverlaysOn'),
    SDO: get('SelectedDetectionOverlay'),
    SAO: get('SelectedAnonOverlay'),
    resolutions: get('CamsResAsCsv').split(',').filter((r) => r.length > 0),
    beds: [], exclusions: [], floor: [],
    FLR_CTRL: floorPointCount(num('FloorControlPoints')),
    cal: quad('FallCalibration_'),
    YM: get('HRectM'),
    XM: get('WRectM'),
    EULA: flag('Eula'),
  };
  for (let n = 1; n <= 3; n++) {
    s.beds.push({ pts: quad('Detection' + n + '_'), on: flag('Detection' + n + '_Active') });
    s.exclusions.push({ pts: quad('Exclusion' + n + '_'), on: flag('Exclusion' + n + '_Active') });
  }
  for (let p = 0; p < 8; p++) s.floor.push([num('Floor_' + (2 * p)), num('Floor_' + (2 * p + 1))]);
  return s;
}

// The document's four-character values replaced by the camera's full ones
// (get_precise_parameters), so that a save of what was read keeps 12.75 m.
export function withPreciseValues(s, precise) {
  if (!precise) return s;
  for (const key of ['SN', 'XM', 'YM']) {
    if (typeof precise[key] === 'string' && precise[key] !== '') s[key] = precise[key];
  }
  return s;
}

export function copySettings(s) { return structuredClone(s); }

// 4, 6 or 8, as the application builds the floor from the count.
export function floorPointCount(n) {
  if (n >= 8) return 8;
  if (n > 4) return 6;
  return 4;
}

// The text of a number field as the key takes it: what was typed, without
// the blanks around it.
const typed = (v) => String(v).trim();

// The keys of set_all_parameters in their order, as text values. A corner
// not placed is sent as it stands in no area ("") and refused by the checks.
export function settingsAsPairs(s) {
  const pairs = [];
  const add = (k, v) => pairs.push([k, String(v)]);
  const flag = (b) => (b ? '1' : '0');
  const pct = (v) => (v === null ? '' : String(Math.round(v)));
  const frac = (v) => (v === null ? '' : String(Math.round(v * 1e6) / 1e6));
  add('SN', typed(s.SN));
  add('POB_ON', flag(s.POB_ON));
  add('FP_ON', flag(s.FP_ON));
  add('POB_SECS', typed(s.POB_SECS));
  add('DO', flag(s.DO));
  add('AO', flag(s.AO));
  add('SDO', s.SDO);
  add('SAO', s.SAO);
  add('SCM', flag(s.SCM));
  add('WLC', flag(s.WLC));
  const corners = (prefix, pts) => pts.forEach((pt, i) => {
    add(prefix + '_X' + (i + 1), pct(pt ? pt[0] : null));
    add(prefix + '_Y' + (i + 1), pct(pt ? pt[1] : null));
  });
  s.beds.forEach((b, i) => { corners('AOI' + (i + 1), b.pts); add('AOI' + (i + 1) + '_ON', flag(b.on)); });
  add('FLR_CTRL', s.FLR_CTRL);
  corners('FLR', s.floor);
  s.exclusions.forEach((e, i) => { corners('EX' + (i + 1), e.pts); add('EX' + (i + 1) + '_ON', flag(e.on)); });
  s.cal.forEach((pt, i) => { add(CAL_KEYS[i][0], frac(pt ? pt[0] : null)); add(CAL_KEYS[i][1], frac(pt ? pt[1] : null)); });
  add('XM', typed(s.XM));
  add('YM', typed(s.YM));
  add('EULA', flag(s.EULA));
  return pairs;
}

export const SETTINGS_KEYS = settingsAsPairs({
  SN: 0, POB_ON: false, FP_ON: false, POB_SECS: 0, DO: false, AO: false, SDO: '0', SAO: '0', SCM: false,
  WLC: false, beds: [0, 1, 2].map(() => ({ pts: [[0, 0], [0, 0], [0, 0], [0, 0]], on: false })), FLR_CTRL: 4,
  floor: [...Array(8)].map(() => [0, 0]), exclusions: [0, 1, 2].map(() => ({ pts: [[0, 0], [0, 0], [0, 0], [0, 0]], on: false })),
  cal: [[0, 0], [0, 0], [0, 0], [0, 0]], XM: 0, YM: 0, EULA: false,
}).map(([k]) => k);

// The settings of a set of key values (an imported file), on top of base
// for what the keys do not say (the camera's resolutions).
export function pairsAsSettings(values, base) {
  const s = copySettings(base);
  const flag = (k) => values[k] === '1';
  const num = (k) => Number(values[k]);
  s.SN = values.SN; s.POB_ON = flag('POB_ON'); s.FP_ON = flag('FP_ON'); s.POB_SECS = values.POB_SECS;
  s.DO = flag('DO'); s.AO = flag('AO'); s.SDO = values.SDO; s.SAO = values.SAO; s.SCM = flag('SCM'); s.WLC = flag('WLC');
  const corners = (prefix, count) => [...Array(count)].map((_, i) =>
    [num(prefix + '_X' + (i + 1)), num(prefix + '_Y' + (i + 1))]);
  for (let n = 1; n <= 3; n++) {
    s.beds[n - 1] = { pts: corners('AOI' + n, 4), on: flag('AOI' + n + '_ON') };
    s.exclusions[n - 1] = { pts: corners('EX' + n, 4), on: flag('EX' + n + '_ON') };
  }
  s.FLR_CTRL = floorPointCount(num('FLR_CTRL'));
  s.floor = corners('FLR', 8);
  s.cal = CAL_KEYS.map(([x, y]) => [num(x), num(y)]);
  s.XM = values.XM; s.YM = values.YM;
  return s;
}

// ---- the camera's rules --------------------------------------------------------

const DECIMAL = /^-?(\d+\.?\d*|\.\d+)$/;
const INTEGER = /^-?\d+$/;

function range(rule) {
  const unit = rule.unit ? ' ' + rule.unit : '';
  return 'from ' + rule.min + ' to ' + rule.max + unit;
}

// Null when value keeps the rule, else why not (the server's wording).
export function breaksRule(rule, value) {
  switch (rule.kind) {
    case 'flag':
      return value === '0' || value === '1' ? null : 'must be 0 or 1';
    case 'integer': {
      const n = Number(value);
      if (!INTEGER.test(value) || n < rule.min || n > rule.max) return 'must be a whole number ' + range(rule);
      return null;
    }
    case 'number': {
      const n = Number(value);
      if (!DECIMAL.test(value) || !Number.isFinite(n) || n < rule.min || n > rule.max) return 'must be a number ' + range(rule);
      return null;
    }
    case 'resolution':
      // "0" is no stream at all.
      return value === '0' || (rule.choices || []).includes(value) ? null
        : 'must be one of ' + ['none'].concat(rule.choices || []).join(', ');
    default:
      return null;
  }
}

// The label of a key for messages: the camera's, else the key itself.
export function labelOf(keys, key) {
  const rule = keys && keys.get(key);
  return rule && rule.label ? rule.label : key;
}

// Every key that breaks its rule: [{key, message}] in key order.
export function checkPairs(keys, pairs) {
  const problems = [];
  if (!keys) return problems;
  for (const [key, value] of pairs) {
    const rule = keys.get(key);
    if (!rule) continue;
    const why = breaksRule(rule, value);
    if (why) problems.push({ key, message: labelOf(keys, key) + ': ' + why + ' (got "' + value + '")' });
  }
  return problems;
}
