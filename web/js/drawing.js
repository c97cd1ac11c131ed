// The areas drawn over the live picture: one polygon per area, handles on
// the corners of the chosen one. Handles are moved with the pointer or,
// once focused, with the arrow keys (Shift for bigger steps).

import { state, $ } from './state.js';
import { AREA_NAMES } from './settings.js';
import { AREA_IDS, scaleOf, countOf, pointsOf, cornersOf, isOn, isUndrawn, areaProblem, newShape } from './areas.js';

const SVG_NS = 'http://www.w3.org/2000/svg';
// The corners of the calibration rectangle, in their order.
export const CAL_COLOURS = ['#e53935', '#43a047', '#1e88e5', '#fdd835'];
const CAL_NAMES = ['red', 'green', 'blue', 'yellow'];

let onEdit = () => {};

function toView(pt, scale) { return [pt[0] / scale * state.view.w, pt[1] / scale * state.view.h]; }

function fromView(x, y, scale) {
  const fx = Math.min(1, Math.max(0, x / state.view.w));
  const fy = Math.min(1, Math.max(0, y / state.view.h));
  if (scale === 100) return [Math.round(fx * 100), Math.round(fy * 100)];
  return [Math.round(fx * 1000) / 1000, Math.round(fy * 1000) / 1000];
}

function kindOf(id) { return id.startsWith('bed') ? 'bed' : id.startsWith('ex') ? 'ex' : id; }

// Handles on a touch screen are at least 24 px across on the screen, 16 px
// with a mouse; the corner numbers and side names scale with them.
const TOUCH = typeof matchMedia === 'function' && matchMedia('(pointer: coarse)').matches;
const HANDLE_PX = TOUCH ? 14 : 9;  // radius on the screen

// View units per screen pixel of the drawing.
function unitsPerPixel() {
  const width = $('drawing').getBoundingClientRect().width;
  return width > 0 ? state.view.w / width : 1;
}

function label(x, y, text, cls, size) {
  const t = document.createElementNS(SVG_NS, 'text');
  t.setAttribute('x', x);
  t.setAttribute('y', y);
  t.setAttribute('class', cls);
  t.setAttribute('font-size', size);
  t.setAttribute('text-anchor', 'middle');
  t.setAttribute('dominant-baseline', 'central');
  t.textContent = text;
  return t;
}

function cornerName(id, i) {
  return AREA_NAMES[id] + ', corner ' + (i + 1) + (id === 'cal' ? ' (' + CAL_NAMES[i] + ')' : '');
}

export function draw() {
  const s = state.settings;
  const svg = $('drawing');
  svg.setAttribute('viewBox', '0 0 ' + state.view.w + ' ' + state.view.h);
  if (!s) { svg.replaceChildren(); return; }
  svg.classList.toggle('placing', state.placing !== null);
  const unit = unitsPerPixel();
  const radius = Math.max(16, HANDLE_PX * unit);
  const focused = document.activeElement && document.activeElement.dataset ? document.activeElement.dataset.index : undefined;
  const nodes = [];
  // The chosen area last, so that it lies on top.
  const order = AREA_IDS.filter((id) => id !== state.selected).concat([state.selected]);
  for (const id of order) {
    const scale = scaleOf(id);
    const pts = cornersOf(s, id);
    const chosen = id === state.selected;
    if (isUndrawn(pts)) continue;
    const placed = pts.filter((p) => p !== null);
    const poly = document.createElementNS(SVG_NS, placed.length === pts.length ? 'polygon' : 'polyline');
    poly.setAttribute('points', placed.map((p) => toView(p, scale).join(',')).join(' '));
    const bad = areaProblem(s, id) !== null;
    poly.setAttribute('class', 'area ' + kindOf(id) + (chosen ? ' selected' : '') + (isOn(s, id) ? '' : ' inactive') +
      (bad ? ' invalid' : ''));
    poly.dataset.shape = id;
    nodes.push(poly);
    if (!chosen) continue;
    // Which side of the calibration rectangle is its width (corner 1 to 2)
    // and which its depth (corner 1 to 4).
    if (id === 'cal' && placed.length === 4) {
      const [a, b, , d] = pts.map((p) => toView(p, scale));
      const side = (p, q, text) => nodes.push(label((p[0] + q[0]) / 2, (p[1] + q[1]) / 2, text, 'side-label', radius * 1.1));
      side(a, b, 'width ' + s.XM + ' m');
      side(a, d, 'depth ' + s.YM + ' m');
    }
    pts.forEach((p, i) => {
      if (p === null) return;
      const [x, y] = toView(p, scale);
      const c = document.createElementNS(SVG_NS, 'circle');
      c.setAttribute('cx', x);
      c.setAttribute('cy', y);
      c.setAttribute('r', radius);
      c.setAttribute('class', 'handle');
      c.setAttribute('fill', id === 'cal' ? CAL_COLOURS[i] : '#ff7043');
      c.setAttribute('tabindex', '0');
      c.setAttribute('role', 'slider');
      c.setAttribute('aria-label', cornerName(id, i));
      c.setAttribute('aria-valuetext', Math.round(p[0] * 100 / scale) + ' % across, ' + Math.round(p[1] * 100 / scale) + ' % down');
      c.dataset.shape = id;
      c.dataset.index = String(i);
      const title = document.createElementNS(SVG_NS, 'title');
      title.textContent = cornerName(id, i) + ' (arrow keys move it)';
      c.append(title);
      nodes.push(c);
      nodes.push(label(x, y, String(i + 1), 'corner-label', radius * 1.2));
    });
  }
  svg.replaceChildren(...nodes);
  // Redrawing replaces the handles; the keyboard keeps its corner.
  if (focused !== undefined) {
    const again = svg.querySelector('circle.handle[data-index="' + focused + '"]');
    if (again) again.focus();
  }
}

function eventPoint(e) {
  const svg = $('drawing');
  const pt = svg.createSVGPoint();
  pt.x = e.clientX;
  pt.y = e.clientY;
  const p = pt.matrixTransform(svg.getScreenCTM().inverse());
  return [p.x, p.y];
}

function movePoint(id, index, value) {
  pointsOf(state.settings, id)[index] = value;
  onEdit(id);
  draw();
}

// Makes the chosen area a shape of its own when it is not drawn yet: a
// rectangle in the middle of the picture, to be dragged into place.
export function ensureShape(id) {
  const s = state.settings;
  if (!s || !isUndrawn(cornersOf(s, id))) return false;
  const count = countOf(s, id);
  const shape = newShape(id, count);
  const pts = pointsOf(s, id);
  shape.forEach((p, i) => { pts[i] = p; });
  onEdit(id);
  return true;
}

export function startPlacing() {
  const s = state.settings;
  if (!s) return;
  const id = state.selected;
  const pts = pointsOf(s, id);
  for (let i = 0; i < countOf(s, id); i++) pts[i] = null;
  state.placing = { shape: id, next: 0 };
  onEdit(id);
  showHint();
  draw();
}

export function showHint() {
  const p = state.placing;
  const s = state.settings;
  const undrawn = s !== null && !p && isUndrawn(cornersOf(s, state.selected));
  $('new-shape').hidden = !undrawn;
  $('hint').textContent = p
    ? 'Click corner ' + (p.next + 1) + ' of ' + countOf(s, p.shape) + ' on the picture.'
    : undrawn ? AREA_NAMES[state.selected] + ' is not drawn yet.'
      : 'Drag the corners of the chosen area, or focus one (Tab) and move it with the arrow keys.';
}

export function bindDrawing(editCallback) {
  onEdit = editCallback;
  const svg = $('drawing');
  // The handles keep their size on the screen when the picture's size changes.
  window.addEventListener('resize', () => draw());
  svg.addEventListener('pointerdown', (e) => {
    if (!state.settings) return;
    if (state.placing) {
      const [x, y] = eventPoint(e);
      const p = state.placing;
      const index = p.next;
      p.next += 1;
      if (p.next >= countOf(state.settings, p.shape)) state.placing = null;
      movePoint(p.shape, index, fromView(x, y, scaleOf(p.shape)));
      showHint();
      e.preventDefault();
      return;
    }
    const t = e.target;
    if (!t.classList || !t.classList.contains('handle')) return;
    state.dragging = { shape: t.dataset.shape, index: Number(t.dataset.index) };
    svg.setPointerCapture(e.pointerId);
    e.preventDefault();
  });
  svg.addEventListener('pointermove', (e) => {
    const d = state.dragging;
    if (!d) return;
    const [x, y] = eventPoint(e);
    movePoint(d.shape, d.index, fromView(x, y, scaleOf(d.shape)));
  });
  const stop = (e) => {
    if (!state.dragging) return;
    state.dragging = null;
    if (svg.hasPointerCapture(e.pointerId)) svg.releasePointerCapture(e.pointerId);
  };
  svg.addEventListener('pointerup', stop);
  svg.addEventListener('pointercancel', stop);
  svg.addEventListener('keydown', (e) => {
    const t = e.target;
    if (!t.classList || !t.classList.contains('handle')) return;
    const steps = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };
    const step = steps[e.key];
    if (!step) return;
    const id = t.dataset.shape;
    const index = Number(t.dataset.index);
    const scale = scaleOf(id);
    const unit = (e.shiftKey ? 5 : 1) * scale / 100;  // one (five) percent of the picture
    const p = pointsOf(state.settings, id)[index];
    const clamp = (v) => Math.min(scale, Math.max(0, Math.round((v) * 1000 / scale) * scale / 1000));
    movePoint(id, index, [clamp(p[0] + step[0] * unit), clamp(p[1] + step[1] * unit)]);
    e.preventDefault();
  });
}
