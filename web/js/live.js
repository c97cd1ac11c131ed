// The live picture: which of the camera's streams the page shows, and a
// line that says what is drawn on it and why.
//
// The camera draws the skeletons on its own application stream (the first
// one) always, and on the stream chosen under "Findings on stream" when
// that is on. The page shows that chosen stream when findings are on, and
// otherwise a stream with no findings, so that the picture shows skeletons
// only as the settings say.

import { state, $ } from './state.js';
import { getJson } from './requests.js';
import { draw } from './drawing.js';

let shown = '';       // the query of the stream shown
let snapshots = false;
let videoProblem = '';  // why the camera's video source gives no frames, in its words

// {query, skeletons, why} for the settings s (what is saved or edited).
export function streamChoice(s) {
  const list = state.streams;
  if (s && s.DO && s.SDO !== '0' && list.some((st) => st.resolution === s.SDO)) {
    return { query: 'stream=' + encodeURIComponent(s.SDO), skeletons: true,
      why: 'Skeletons are drawn by the camera, as on its findings stream (' + s.SDO + '), because "Findings on stream" is on.' };
  }
  const hidden = new Set();
  if (s && s.AO && s.SAO !== '0') hidden.add(s.SAO);
  // The smallest such stream: the picture on the page needs no more.
  const plain = list.filter((st) => st.index > 0 && st.resolution !== (list[0] || {}).resolution && !hidden.has(st.resolution))
    .sort((a, b) => a.width * a.height - b.width * b.height)[0];
  if (plain) {
    return { query: 'index=' + plain.index, skeletons: false,
      why: 'No skeletons are drawn: "Findings on stream" is off.' };
  }
  return { query: 'index=0', skeletons: true,
    why: 'The camera has only its own stream, which always shows the skeletons.' };
}

const LEGEND = 'Drawn by this page: beds (blue), exclusion areas (grey), the floor outline (teal) and the ' +
  'calibration rectangle (purple, dashed; its corners red, green, blue and yellow). ';
// As the camera colours the skeletons (output/person_drawing.cpp): by the
// shoulder point's place, then the posture on the floor.
const POSTURES = ' Skeleton colours: green with the shoulders over a bed; over the floor outline yellow (upright, or ' +
  'posture not decided yet), white sitting, orange lying, red fallen; grey elsewhere (most people standing, whose ' +
  'shoulders are above the floor outline).';

export function showLiveView() {
  const choice = streamChoice(state.stored);
  $('drawn').textContent = LEGEND + choice.why + (choice.skeletons ? POSTURES : '') +
    (state.dirty && state.settings && state.stored && state.settings.DO !== state.stored.DO
      ? ' (The camera changes its stream when the settings are saved.)' : '');
  if (choice.query === shown) return;
  shown = choice.query;
  const img = $('live');
  img.dataset.stream = shown;
  img.dataset.skeletons = String(choice.skeletons);
  img.src = (snapshots ? '/platform/snapshot.jpg?' : '/platform/mjpeg?') + shown + '&t=' + Date.now();
}

// Why the picture is missing, in the camera's words: its video source
// (/platform/video), e.g. "no video source configured: ...".
async function explainNoPicture() {
  let why = '';
  try {
    const v = await getJson('/platform/video');
    if (v && !v.frames && v.error) why = v.error;
  } catch (e) {
    // the camera does not say
  }
  videoProblem = why;
  const p = $('no-picture');
  p.textContent = why ? 'No picture from the camera: ' + why + '.' : 'No picture from the camera yet';
  if (why) p.hidden = false;
  else if ($('live').naturalWidth > 0) p.hidden = true;
  // Asked again while the camera has no video, and now and then otherwise.
  setTimeout(explainNoPicture, why ? 5000 : 30000);
}

export async function startLiveView() {
  try {
    state.streams = await getJson('/platform/streams');
    const first = state.streams[0];
    if (first && first.height > first.width) {
      state.view.w = 900;
      state.view.h = 1600;
      $('view').classList.add('portrait');
      draw();
    }
  } catch (e) {
    state.streams = [];
  }
  // The picture comes as an MJPEG stream; when that shows nothing for a
  // while (a busy camera, a proxy that holds the stream back) the page
  // fetches single pictures instead.
  const img = $('live');
  const next = () => { img.src = (snapshots ? '/platform/snapshot.jpg?' : '/platform/mjpeg?') + shown + '&t=' + Date.now(); };
  img.addEventListener('load', () => {
    // Over no video the camera still sends its drawings on black.
    $('no-picture').hidden = videoProblem === '';
    if (snapshots) setTimeout(next, 1000);
  });
  img.addEventListener('error', () => {
    $('no-picture').hidden = false;
    setTimeout(next, 3000);
  });
  shown = '';
  showLiveView();
  explainNoPicture();
  setTimeout(() => {
    if (img.naturalWidth > 0) return;
    snapshots = true;
    next();
  }, 8000);
}
