// "Why no alarm": for each person the camera sees now, the score against
// the minimum person score, the footing, the posture, the lying length and
// why no fall is decided, in the camera's own words (get_fall_explanation,
// the reasons the replay's --explain prints). Asked every two seconds while
// the panel is open; the scores also stand beside "Minimum person score".

import { $ } from './state.js';
import { control } from './requests.js';

const PERIOD_MS = 2000;

const num = (v, digits = 2) => (v === null || v === undefined ? '—' : Number(v).toFixed(digits));

function personRow(p, threshold) {
  const tr = document.createElement('tr');
  tr.dataset.person = String(p.id);
  const verdict = p.fallen ? 'Fall: the fall rule holds' : 'No fall: ' + p.reasons.join('; ') +
    (p.found ? '' : ' (not seen in this cycle, kept by the tracker)');
  const cells = [
    'Person ' + p.id,
    num(p.score) + (p.score > threshold ? ' (above ' : ' (not above ') + num(threshold) + ')',
    p.footing,
    p.posture,
    p.floor_length_m === null ? 'not known yet' : num(p.floor_length_m) + ' m',
    verdict,
  ];
  for (const text of cells) tr.append(Object.assign(document.createElement('td'), { textContent: text }));
  tr.lastChild.className = p.fallen ? 'fallen' : 'reason';
  return tr;
}

export function showExplanation(e) {
  const rows = e.people.map((p) => personRow(p, e.threshold));
  for (const b of e.below) {
    const tr = document.createElement('tr');
    tr.className = 'below';
    for (const text of ['A pose at ' + Math.round(b.x) + ', ' + Math.round(b.y), num(b.score), '', '', '', 'Not followed: ' + b.reason]) {
      tr.append(Object.assign(document.createElement('td'), { textContent: text }));
    }
    rows.push(tr);
  }
  $('why-rows').replaceChildren(...rows);
  $('why-summary').textContent = e.seen === 0 && e.people.length === 0
    ? 'The camera sees no person now.'
    : 'The camera sees ' + e.seen + ' pose' + (e.seen === 1 ? '' : 's') + ' now; ' + e.above +
      ' above the minimum person score ' + num(e.threshold) + '.';
  const scores = e.people.map((p) => num(p.score)).concat(e.below.map((b) => num(b.score)));
  $('SN_people').textContent = scores.length ? 'People seen now score ' + scores.join(', ') + '.' : 'Nobody is seen now.';
}

async function poll() {
  if ($('why').open) {
    try {
      const r = await control('get_fall_explanation');
      if (r.ok && /json/.test(r.type)) showExplanation(JSON.parse(r.text));
      else $('why-summary').textContent = 'The camera does not say why (HTTP ' + r.status + ').';
    } catch (e) {
      $('why-summary').textContent = 'The camera does not answer: ' + e.message;
    }
  }
  setTimeout(poll, PERIOD_MS);
}

export function startExplanation() { poll(); }
