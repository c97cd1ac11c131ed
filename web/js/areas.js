// The areas of the room as polygons, and the checks an area must pass
// before it is saved: every corner placed, no crossing edges, an inside.

import { AREA_NAMES, floorPointCount } from './settings.js';

export const AREA_IDS = ['bed1', 'bed2', 'bed3', 'ex1', 'ex2', 'ex3', 'floor', 'cal'];

// Corner positions are in percent, those of the calibration rectangle in
// fractions of the picture.
export function scaleOf(id) { return id === 'cal' ? 1 : 100; }
export function countOf(s, id) { return id === 'floor' ? floorPointCount(s.FLR_CTRL) : 4; }

export function pointsOf(s, id) {
  if (id.startsWith('bed')) return s.beds[Number(id.slice(3)) - 1].pts;
  if (id.startsWith('ex')) return s.exclusions[Number(id.slice(2)) - 1].pts;
  if (id === 'floor') return s.floor;
  return s.cal;
}

// The corners that make the area (the floor's first 4, 6 or 8 points).
export function cornersOf(s, id) { return pointsOf(s, id).slice(0, countOf(s, id)); }

export function isOn(s, id) {
  if (id.startsWith('bed')) return s.beds[Number(id.slice(3)) - 1].on;
  if (id.startsWith('ex')) return s.exclusions[Number(id.slice(2)) - 1].on;
  return true;
}

// An area not drawn at all: every corner at the top left, as a new camera
// has its unused areas.
export function isUndrawn(pts) { return pts.every((p) => p !== null && p[0] === 0 && p[1] === 0); }

function cross(o, a, b) { return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]); }

function onSegment(p, a, b) {
  return Math.min(a[0], b[0]) <= p[0] && p[0] <= Math.max(a[0], b[0]) &&
    Math.min(a[1], b[1]) <= p[1] && p[1] <= Math.max(a[1], b[1]);
}

// Whether segments ab and cd meet (touching counts).
function segmentsMeet(a, b, c, d) {
  const d1 = cross(c, d, a), d2 = cross(c, d, b), d3 = cross(a, b, c), d4 = cross(a, b, d);
  if (((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0))) return true;
  return (d1 === 0 && onSegment(a, c, d)) || (d2 === 0 && onSegment(b, c, d)) ||
    (d3 === 0 && onSegment(c, a, b)) || (d4 === 0 && onSegment(d, a, b));
}

export function crossesItself(pts) {
  const n = pts.length;
  for (let i = 0; i < n; i++) {
    for (let j = i + 1; j < n; j++) {
      // Neighbouring edges share a corner; that is no crossing.
      if (j === i + 1 || (i === 0 && j === n - 1)) continue;
      if (segmentsMeet(pts[i], pts[(i + 1) % n], pts[j], pts[(j + 1) % n])) return true;
    }
  }
  return false;
}

// The inside in square percent of the picture.
export function areaOf(pts, scale) {
  let twice = 0;
  for (let i = 0; i < pts.length; i++) {
    const a = pts[i], b = pts[(i + 1) % pts.length];
    twice += a[0] * b[1] - b[0] * a[1];
  }
  return Math.abs(twice) / 2 * (100 / scale) * (100 / scale);
}

// Whether all corners lie (nearly) on one line: no three of them span an
// inside of their own.
function flat(pts, scale) {
  for (let i = 0; i < pts.length; i++)
    for (let j = i + 1; j < pts.length; j++)
      for (let k = j + 1; k < pts.length; k++)
        if (areaOf([pts[i], pts[j], pts[k]], scale) >= MIN_AREA) return false;
  return true;
}

// The smallest inside an area may have: a hundredth of one percent of the
// picture is a line, not an area.
const MIN_AREA = 1;

// Why the area of id cannot be saved as it stands, or null.
export function areaProblem(s, id) {
  const pts = cornersOf(s, id);
  const name = AREA_NAMES[id];
  const missing = pts.map((p, i) => (p === null ? i + 1 : 0)).filter((i) => i > 0);
  if (missing.length) {
    return name + ': corner' + (missing.length > 1 ? 's ' : ' ') + missing.join(', ') +
      (missing.length > 1 ? ' are' : ' is') + ' not placed yet';
  }
  if (isUndrawn(pts)) {
    if ((id.startsWith('bed') || id.startsWith('ex')) && isOn(s, id)) return name + ' is switched on but not drawn';
    return null;
  }
  const noArea = name + ' has no area; spread its corners apart';
  if (flat(pts, scaleOf(id))) return noArea;
  if (crossesItself(pts)) return name + ': its edges cross, so it crosses itself; put its corners in order round the area';
  if (areaOf(pts, scaleOf(id)) < MIN_AREA) return noArea;
  return null;
}

// A bed that can be watched: drawn, closed and with an inside.
export function isRealArea(s, id) {
  const pts = cornersOf(s, id);
  return !isUndrawn(pts) && areaProblem(s, id) === null;
}

// Where a new area starts: a rectangle (or regular outline) in the middle
// of the picture.
export function newShape(id, count) {
  const scale = scaleOf(id);
  // The calibration rectangle lies on the floor: in the lower middle of the
  // picture, seen in perspective (the far side shorter), inside a 4:3
  // picture too (x 12.5 to 87.5 % of the frame). Corners 1 (far left) to 4
  // (near left).
  if (id === 'cal') return [[0.38, 0.62], [0.62, 0.62], [0.66, 0.84], [0.34, 0.84]];
  if (count === 4) {
    return [[35, 35], [65, 35], [65, 65], [35, 65]].map(([x, y]) => [x * scale / 100, y * scale / 100]);
  }
  return [...Array(count)].map((_, i) => {
    const a = -Math.PI / 2 + (2 * Math.PI * i) / count;
    return [Math.round(50 + 20 * Math.cos(a)), Math.round(50 + 25 * Math.sin(a))];
  });
}

// The floor outline with count points: new points are spread evenly along
// the closing edge (last to first point), so that the outline keeps its shape.
export function resizeFloor(floor, from, to) {
  const pts = floor.slice(0, from).map((p) => (p ? [...p] : p));
  if (to <= from) return pts.slice(0, to).concat(floor.slice(to, 8).map(() => [0, 0]));
  const a = pts[from - 1], b = pts[0];
  const added = to - from;
  for (let i = 1; i <= added; i++) {
    const f = i / (added + 1);
    pts.push(a && b ? [Math.round(a[0] + (b[0] - a[0]) * f), Math.round(a[1] + (b[1] - a[1]) * f)] : null);
  }
  while (pts.length < 8) pts.push([0, 0]);
  return pts;
}
