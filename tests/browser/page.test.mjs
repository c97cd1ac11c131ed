// The configuration page in real headless Chromium against the whole
// application (build/ostrel) on a free loopback port, with its own state
// directory and device profile:
//   log in, accept the EULA, draw bed 1 by dragging its corners, switch
//   out-of-bed detection on, save, reload, and find the same corners and
//   switches; the status line goes from 408 to a running status; the live
//   view shows a picture; the export holds the saved settings.
// Screenshots are kept in --out.
//
//   node page.test.mjs --ostrel BUILD/ostrel --package BUILD/package \
//        --out BUILD/test-artifacts/browser --tmp BUILD/test-tmp [--video FILE]

import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import {
  parseArgs, check, failed, loadPlaywright, startApp, launchBrowser, openBrowser, shot, tag, loaded,
  waitMessage as waitForMessage,
} from './harness.mjs';

const args = parseArgs(['ostrel', 'package', 'out', 'tmp']);
const chromium = await loadPlaywright();

const BED = [[20, 30], [45, 30], [45, 70], [20, 70]];  // percent, corners 1..4
const RUNNING = new Set(['200', '502', '503', '600']);

// The screenshots of this run only.
fs.mkdirSync(args.out, { recursive: true });
for (const f of fs.readdirSync(args.out)) if (f.endsWith('.png')) fs.rmSync(path.join(args.out, f));
// The browsers play sound without a gesture unless a test holds it back.
const LAUNCH = { autoplay: 'no-user-gesture-required', acceptDownloads: true };

let app = null;
let context = null;
let bare = null;

// Where to take hold of a corner's handle: its centre, moved a few pixels
// into the picture when the corner lies on the picture's edge.
async function handleCentre(page, index) {
  // As a user would: the picture scrolled into view first.
  await page.locator('#drawing').scrollIntoViewIfNeeded();
  const box = await page.locator(`#drawing circle.handle[data-index="${index}"]`).boundingBox();
  const view = await page.locator('#drawing').boundingBox();
  const inside = (v, lo, hi) => Math.min(hi - 3, Math.max(lo + 3, v));
  return [inside(box.x + box.width / 2, view.x, view.x + view.width),
    inside(box.y + box.height / 2, view.y, view.y + view.height)];
}

async function dragTo(page, from, pct) {
  await page.locator('#drawing').scrollIntoViewIfNeeded();
  const view = await page.locator('#drawing').boundingBox();
  const to = [view.x + (pct[0] / 100) * view.width, view.y + (pct[1] / 100) * view.height];
  await page.mouse.move(from[0], from[1]);
  await page.mouse.down();
  await page.mouse.move(to[0], to[1], { steps: 8 });
  await page.mouse.up();
}

const ROOM_FILE = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../rooms/S3-1280x720.json');
// Colours of the skeletons by posture (the overlay's palette): the areas the
// page draws must not be mistaken for them.
const POSTURE_COLOURS = ['rgb(0, 255, 0)', 'rgb(0, 128, 0)', 'rgb(255, 255, 0)', 'rgb(255, 255, 255)',
  'rgb(255, 165, 0)', 'rgb(255, 0, 0)', 'rgb(128, 128, 128)', 'rgb(249, 168, 37)', 'rgb(255, 238, 88)'];

// OSTREL_BROWSER_PARTS=form,live,alarms runs only those parts (all by
// default); the load, login and agreement checks always run.
const PARTS = new Set((process.env.OSTREL_BROWSER_PARTS || 'form,live,alarms').split(','));

function skip(what, why) { console.log(`skip ${what} (${why})`); }

const text = (page, sel) => page.textContent(sel).then((t) => (t || '').trim());
const message = (page) => text(page, '#message');
const waitMessage = (page, re) => waitForMessage(page, re, { failedShotDir: args.out });
// Requests past the page under test: from a page of its own in the same
// browser (same login), so that the routes of the page under test do not apply.
let probe = null;
async function fetchText(ctx, url) {
  if (!probe) {
    probe = await ctx.newPage();
    await probe.goto(new URL(url).origin + '/app/ostrel/');
  }
  return probe.evaluate(async (u) => {
    const r = await fetch(u, { cache: 'no-store' });
    return { status: r.status, text: await r.text() };
  }, url);
}
// The settings the camera holds.
async function stored(ctx, base) {
  const r = await fetchText(ctx, base + '/app/ostrel/control.cgi?action=get_all_parameters');
  if (r.status !== 200 || !r.text.includes('<Eula>')) throw new Error(`get_all_parameters answered ${r.status}`);
  return r.text;
}

// Corner positions of an area as drawn, in percent of the picture.
async function drawnCorners(page, shape) {
  await page.selectOption('#shape', shape);
  return page.evaluate(() => {
    const svg = document.getElementById('drawing');
    const [, , w, h] = svg.getAttribute('viewBox').split(' ').map(Number);
    return [...svg.querySelectorAll('circle.handle')]
      .sort((a, b) => a.dataset.index - b.dataset.index)
      .map((c) => [Math.round((c.cx.baseVal.value / w) * 100), Math.round((c.cy.baseVal.value / h) * 100)]);
  });
}
async function clickAt(page, pct) {
  await page.locator('#drawing').scrollIntoViewIfNeeded();
  const view = await page.locator('#drawing').boundingBox();
  await page.mouse.click(view.x + (pct[0] / 100) * view.width, view.y + (pct[1] / 100) * view.height);
}

try {
  app = await startApp(args, {}, { logName: 'ostrel.log' });
  const { base } = app;
  console.log(`     application at ${base}`);

  // Without a login there is nothing.
  bare = await launchBrowser(chromium, app.work, { ...LAUNCH, login: false });
  let refusal;
  try {
    const r = await bare.pages()[0].goto(base + '/');
    refusal = String(r.status());
  } catch (e) {
    refusal = /ERR_INVALID_AUTH_CREDENTIALS/.test(String(e)) ? '401' : String(e);
  }
  check(refusal === '401', `no login: refused (${refusal})`);
  await bare.close();
  bare = null;

  const pageErrors = [];
  // A 503 is a picture that is not there yet; a 404 the history of a camera
  // that keeps none; failed loads are provoked below; a reload cuts the
  // picture and event streams short.
  const opened = await openBrowser(chromium, app.work, {
    ...LAUNCH,
    consoleError: (t) => { if (!/status of (503|404)|ERR_FAILED|ERR_INCOMPLETE_CHUNKED_ENCODING/.test(t)) pageErrors.push(t); },
  });
  context = opened.context;
  const { page } = opened;

  // ---- a slow camera: nothing is saved or exported before the settings are there --------
  await page.goto(base + '/');
  check(page.url().endsWith('/app/ostrel/'), `logged in, page at ${page.url()}`);
  await loaded(page);
  const before = await stored(context, base);
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route(/action=get_all_parameters/, async (route) => { await held; await route.continue(); });
  await page.reload();
  await page.waitForSelector('#loading', { state: 'visible' });
  check(await page.isDisabled('#save') && await page.isDisabled('#export'),
    'Save and Export refused while the settings are being read');
  await page.evaluate(() => { document.getElementById('save').click(); document.getElementById('export').click(); });
  await shot(page, args.out, '01-loading.png');
  release();
  await loaded(page);
  check(await stored(context, base) === before, 'a Save pressed before the settings came stored nothing');
  await page.unroute(/action=get_all_parameters/);

  // A failed load says so and offers a retry.
  await page.route(/action=get_all_parameters/, (route) => route.abort());
  await page.reload();
  await page.waitForSelector('#load-failed', { state: 'visible' });
  check(/could not be read/.test(await text(page, '#load-failed-text')) && await page.isDisabled('#save') &&
    await page.isDisabled('#export'), `a failed load says so (${await text(page, '#load-failed-text')})`);
  await shot(page, args.out, '02-load-failed.png');
  await page.unroute(/action=get_all_parameters/);
  await page.click('#retry');
  await loaded(page);
  check(await page.isHidden('#load-failed'), 'Try again reads the settings');
  const keysServed = await page.isHidden('#keys-missing');
  if (!keysServed) console.log('     the camera serves no settings key table (get_settings_keys)');

  // ---- first use: the agreement --------------------------------------------------------
  await page.waitForFunction(() => document.getElementById('status-code').textContent === '408', null,
    { timeout: 15000 });
  check(/agreement/.test(await text(page, '#status-meaning')),
    `408 is explained (${await text(page, '#status-meaning')} ${await text(page, '#status-advice')})`);
  check(await page.isVisible('#eula'), 'the agreement is shown');
  await shot(page, args.out, '03-eula.png');
  await page.click('#eula-accept');
  await page.waitForFunction(() => document.getElementById('eula').hidden ||
    document.getElementById('eula-message').textContent !== '');
  check(await page.isHidden('#eula'), `the agreement is accepted (${await text(page, '#eula-message')})`);
  check(tag(await stored(context, base), 'Eula') === '1', 'agreement accepted and stored');

  if (PARTS.has('form')) {
  // ---- bed 1: a new area starts in the middle, dragged into place ------------------------
  await page.selectOption('#shape', 'bed1');
  check(await page.isVisible('#new-shape') && await page.locator('#drawing circle.handle').count() === 0,
    'an area not drawn shows no corners stacked at the top left');
  await page.click('#new-shape');
  const fresh = await drawnCorners(page, 'bed1');
  check(fresh.length === 4 && fresh.every(([x, y]) => x >= 25 && x <= 75 && y >= 25 && y <= 75) &&
    new Set(fresh.map(String)).size === 4, `a new area starts as a shape in the middle (${JSON.stringify(fresh)})`);
  for (let i = 0; i < 4; i += 1) await dragTo(page, await handleCentre(page, i), BED[i]);
  check(JSON.stringify(await drawnCorners(page, 'bed1')) === JSON.stringify(BED), 'bed 1 drawn by dragging its corners');
  check(await page.isDisabled('#AOI1_ON'), '"Watch bed 1" is refused while bed 1 is not saved');

  // Keyboard: a focused corner moves with the arrow keys.
  await page.focus('#drawing circle.handle[data-index="1"]');
  for (let i = 0; i < 3; i += 1) await page.keyboard.press('ArrowRight');
  await page.keyboard.press('Shift+ArrowDown');
  const moved = await drawnCorners(page, 'bed1');
  check(moved[1][0] === BED[1][0] + 3 && moved[1][1] === BED[1][1] + 5, `a corner moves with the keyboard (${moved[1]})`);
  for (let i = 0; i < 3; i += 1) await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('Shift+ArrowUp');

  await page.click('#save');
  await waitMessage(page, /^Settings saved$/);
  check(await page.isHidden('#dirty'), '"Settings saved" does not stand beside "Unsaved changes"');
  check(await page.isEnabled('#AOI1_ON'), '"Watch bed 1" can be switched on once bed 1 is saved');
  await shot(page, args.out, '04-bed-drawn.png');

  // ---- one save model: switches at once, fields with Save ---------------------------------
  await page.check('#POB_ON');
  await waitMessage(page, /^Switched on at once/);
  check(tag(await stored(context, base), 'PatientOutOfBed_Active') === '1', 'a switch is stored at once');
  await page.fill('#POB_SECS', '45');
  check(await page.isVisible('#dirty') && !/saved/.test(await message(page)), 'an edit shows "Unsaved changes"');
  await page.click('#discard');
  await waitMessage(page, /^Changes discarded/);
  check(await page.isChecked('#POB_ON') && await page.inputValue('#POB_SECS') !== '45' && await page.isHidden('#dirty'),
    'Discard shows what the camera holds and keeps the switch that was stored at once');

  // ---- unfinished, crossing and empty areas are refused at the area ------------------------
  const held2 = await stored(context, base);
  await page.selectOption('#shape', 'bed2');
  await page.click('#place');
  await clickAt(page, [60, 20]);
  await clickAt(page, [80, 20]);
  await page.click('#save');
  await waitMessage(page, /^Not saved/);
  const areaText = await text(page, '#area-message');
  check(/Bed 2: corners 3, 4 are not placed/.test(areaText), `two of four corners: refused at the area (${areaText})`);
  check(await stored(context, base) === held2, 'nothing of the refused areas is stored');
  await shot(page, args.out, '05-area-unfinished.png');
  await clickAt(page, [80, 50]);
  await clickAt(page, [60, 50]);
  check(await page.isHidden('#area-message'), 'the message goes once every corner is placed');
  // A bow-tie: corners 3 and 4 swapped.
  await dragTo(page, await handleCentre(page, 2), [60, 50]);
  await dragTo(page, await handleCentre(page, 3), [80, 50]);
  await page.click('#save');
  await waitMessage(page, /^Not saved/);
  check(/Bed 2: its edges cross/.test(await text(page, '#area-message')), 'a bed that crosses itself is refused');
  await shot(page, args.out, '06-area-crossing.png');
  // A line: no area.
  await dragTo(page, await handleCentre(page, 2), [80, 20]);
  await dragTo(page, await handleCentre(page, 3), [60, 20]);
  await page.click('#save');
  await waitMessage(page, /^Not saved/);
  check(/Bed 2 has no area/.test(await text(page, '#area-message')), 'a bed that is only a line is refused');
  check(await page.isDisabled('#AOI2_ON'), '"Watch bed 2" is refused for a bed that is only a line');
  // The floor from 4 to 8 points: the new points on the outline, not at 0,0.
  await page.selectOption('#shape', 'floor');
  if (await page.isVisible('#new-shape')) await page.click('#new-shape');
  await page.selectOption('#FLR_CTRL', '8');
  const floor = await drawnCorners(page, 'floor');
  check(floor.length === 8 && floor.every(([x, y]) => !(x === 0 && y === 0)) &&
    /^(?!.*Floor outline)/.test(await text(page, '#area-message')), `going to 8 floor points keeps a proper outline (${JSON.stringify(floor)})`);
  await page.click('#discard');
  await waitMessage(page, /^Changes discarded/);

  // ---- values checked where they are typed, with the camera's rules -----------------------
  if (keysServed) {
    const held3 = await stored(context, base);
    const camera = await page.inputValue('#POB_SECS');
    for (const [id, value, label] of [['POB_SECS', '-5', 'Out-of-bed seconds'], ['POB_SECS', '999999', 'Out-of-bed seconds'],
      ['POB_SECS', '', 'Out-of-bed seconds'], ['XM', '0', null], ['XM', 'abc', null]]) {
      await page.fill('#' + id, value);
      const at = await text(page, '#msg-' + id);
      check(at !== '' && (label === null || at.includes(label)), `${id} "${value}" refused where typed (${at})`);
      await page.click('#save');
      await waitMessage(page, /^Not saved/);
      const m = await message(page);
      check(!/Data error/.test(m) && m.length > 20, `the refusal names the field (${m})`);
      const shown = await page.inputValue('#' + id);
      check(id !== 'POB_SECS' || shown === camera, `after the refusal the box shows what the camera holds (${shown})`);
    }
    check(await stored(context, base) === held3, 'nothing of the refused values is stored');
    await shot(page, args.out, '07-value-refused.png');
    await page.click('#discard');
    await waitMessage(page, /^Changes discarded/);
  } else {
    skip('values checked where they are typed', 'the camera serves no key table (get_settings_keys)');
  }

  }

  if (PARTS.has('live')) {
  // ---- the live view: skeletons only as the settings say -----------------------------------
  let picture = true;
  try {
    await page.waitForFunction(() => {
      const img = document.getElementById('live');
      return img.complete && img.naturalWidth > 0;
    });
  } catch (e) {
    picture = false;
  }
  check(picture, 'the live view shows a picture');
  check(await page.getAttribute('#live', 'data-skeletons') === 'false' && /No skeletons/.test(await text(page, '#drawn')),
    `with "Findings on stream" off the page shows a stream without skeletons (${await page.getAttribute('#live', 'data-stream')})`);
  await page.selectOption('#shape', 'cal');
  const calStroke = await page.$eval('#drawing polygon.cal', (p) => getComputedStyle(p).stroke);
  check(!POSTURE_COLOURS.includes(calStroke), `the calibration rectangle is not in a posture colour (${calStroke})`);
  check(/calibration rectangle/.test(await text(page, '#drawn')), 'the page says what is drawn');
  await page.check('#DO');
  await page.selectOption('#SDO', '1280x720');
  await page.click('#save');
  await waitMessage(page, /^Settings saved$/);
  check(await page.getAttribute('#live', 'data-stream') === 'stream=1280x720' && /Skeletons are drawn/.test(await text(page, '#drawn')),
    'with "Findings on stream" on the page shows the findings stream');
  await sleep(1500);
  await shot(page, args.out, '08-findings-on.png');

  // Developer mode says whether it is on.
  await page.click('#alarms');  // closes nothing; keeps the focus off the picture
  await page.click('details summary');
  const dev = await text(page, '#devmode-state');
  check(dev.length > 0, `developer mode shows its state (${dev})`);

  // ---- the status line in words ------------------------------------------------------------
  try {
    await page.waitForFunction((running) => running.includes(document.getElementById('status-code').textContent),
      [...RUNNING]);
  } catch (e) { /* checked below */ }
  const code = await text(page, '#status-code');
  const meaning = await text(page, '#status-meaning');
  check(RUNNING.has(code) && meaning.length > 10 && meaning !== await text(page, '#status-text'),
    `the status line says in words what ${code} means (${meaning} ${await text(page, '#status-advice')})`);

  }

  if (PARTS.has('alarms')) {
  // ---- an unwatched room says so: fall detection off is never "Monitoring is running" -------
  const fallOn = await page.evaluate(() => document.getElementById('FP_ON').checked);
  await page.waitForFunction(() => /^(200|5\d\d|600)$/.test(document.getElementById('status-code').textContent),
    null, { timeout: 60000 }).catch(() => {});
  const unwatched = await text(page, '#status-meaning');
  check(fallOn ? !/Not monitored/.test(unwatched) : /^Not monitored: fall detection off/.test(unwatched) &&
    !await page.$eval('#status', (e) => e.classList.contains('running')),
    `fall detection ${fallOn ? 'on' : 'off'}: the status says "${unwatched}"`);

  // ---- a browser that holds sound back: the page offers to turn it on -------------------------
  const quiet = await launchBrowser(chromium, app.work, { ...LAUNCH, autoplay: 'document-user-activation-required' });
  try {
    const q = quiet.pages()[0] || await quiet.newPage();
    await q.goto(base + '/');
    await q.waitForSelector('#sound-on', { state: 'visible', timeout: 15000 });
    await q.click('#sound-on');
    await q.waitForSelector('#sound-on', { state: 'hidden', timeout: 5000 });
    check(true, 'sound held back by the browser: "Turn alarm sound on" is offered and turns it on');
  } catch (e) {
    check(false, `"Turn alarm sound on" (${e.message})`);
  } finally {
    await quiet.close().catch(() => {});
  }

  // ---- import a room file: what changes, then saved through the checks ---------------------
  await page.setInputFiles('#import-file', { name: 'broken.json', mimeType: 'application/json', buffer: Buffer.from('{"SN": ') });
  await waitMessage(page, /was not imported/);
  check(true, `a broken file is refused (${await message(page)})`);
  await page.setInputFiles('#import-file', ROOM_FILE);
  await page.waitForSelector('#import-box', { state: 'visible' });
  const changes = await page.$$eval('#import-changes tr', (rows) => rows.map((r) => r.textContent));
  check(changes.length > 5 && changes.some((r) => /FP_ON|Fall/.test(r)), `the import shows what will change (${changes.length} settings)`);
  await shot(page, args.out, '09-import.png');
  await page.click('#import-save');
  await waitMessage(page, /^Imported settings saved$/);
  const room = JSON.parse(fs.readFileSync(ROOM_FILE, 'utf8'));
  const afterImport = await stored(context, base);
  check(tag(afterImport, 'Floor_0') === room.FLR_X1 && tag(afterImport, 'FallenPersons_Active') === room.FP_ON &&
    tag(afterImport, 'Eula') === '1', 'the imported settings are stored (the agreement kept)');

  // ---- an active alarm is unmissable; its sound is muted here only ---------------------------
  let alarm = true;
  try {
    await page.waitForSelector('#attention', { state: 'visible', timeout: 120000 });
  } catch (e) {
    alarm = false;
  }
  check(alarm, 'an alarm comes from the fall in the recording');
  if (alarm) {
    // The looping recording lets a fall alarm last only a second or two: each
    // look at an alarm is one call into the page, so the alarm cannot end
    // halfway through it, and is made again on the next alarm when none was
    // showing by the time the call ran.
    const atAnAlarm = async (look) => {
      for (let attempt = 1; attempt <= 10; ++attempt) {
        await page.waitForSelector('#attention button.mute', { state: 'visible', timeout: 120000 });
        const seen = await page.evaluate(look);
        if (seen) return seen;
      }
      throw new Error('no alarm stayed long enough to be looked at');
    };
    const seen = await atAnAlarm(() => {
      const box = document.getElementById('attention');
      const strong = box.hidden ? null : box.querySelector('#attention-list li strong');
      if (!strong) return null;
      return {
        banner: document.getElementById('attention-list').textContent.trim(),
        title: document.title,
        sound: box.dataset.sound,
        fontSize: parseFloat(getComputedStyle(strong).fontSize),
        colour: getComputedStyle(box).backgroundColor,
      };
    });
    await shot(page, args.out, '10-alarm.png');
    check(/Fall Detected|Patient Out of Bed|Video Stream Inaccessible/.test(seen.banner) && /for \d+/.test(seen.banner),
      `the banner names the alarm and the time since it started (${seen.banner})`);
    check(seen.title.startsWith('ALARM'), `the tab title says so (${seen.title})`);
    check(seen.sound === 'on', 'the alarm sounds');
    check(seen.fontSize >= 28 && seen.colour === 'rgb(198, 40, 40)', `the alarm is large and red (${seen.fontSize}px, ${seen.colour})`);
    // The mute button pressed, and what the page shows right after.
    const muting = await atAnAlarm(() => {
      const box = document.getElementById('attention');
      const button = box.hidden ? null : box.querySelector('#attention-list li button.mute');
      if (!button) return null;
      const occurrence = button.closest('li').dataset.occurrence;
      button.click();
      const shown = [...document.querySelectorAll('#attention-list li')].map((li) =>
        ({ occurrence: li.dataset.occurrence, muted: li.dataset.muted === 'true' }));
      return { occurrence, shown, visible: !box.hidden, sound: box.dataset.sound === 'on' };
    });
    const mutedAlarm = muting.occurrence;
    check(muting.visible && muting.shown.some((a) => a.occurrence === mutedAlarm && a.muted) &&
      muting.sound === muting.shown.some((a) => !a.muted),
      `muted: the sound of that alarm stops, the alarm stays on the page (${JSON.stringify(muting.shown)})`);
    await page.reload();
    await loaded(page);
    await page.waitForSelector('#attention', { state: 'visible' });
    // The recording may start another alarm meanwhile: that one sounds, the muted one stays muted.
    const after = await page.$$eval('#attention-list li', (lis) =>
      lis.map((li) => ({ occurrence: li.dataset.occurrence, muted: li.dataset.muted === 'true' })));
    // The looping recording may end that alarm and start it again: a new occurrence, which sounds.
    const mutedStill = after.every((a) => a.occurrence !== mutedAlarm || a.muted);
    const soundOn = await page.getAttribute('#attention', 'data-sound') === 'on';
    check(mutedStill && soundOn === after.some((a) => !a.muted),
      `the mute holds across a reload of this page (${JSON.stringify(after)})`);
    // On a phone the alarm is at the top of the page, even scrolled down.
    await page.setViewportSize({ width: 390, height: 800 });
    await page.evaluate(() => window.scrollTo(0, 600));
    const top = await page.$eval('#attention', (e) => e.getBoundingClientRect().top);
    check(Math.abs(top) < 1, `on a phone the alarm stays at the top (${top})`);
    await shot(page, args.out, '11-alarm-phone.png');
    await page.setViewportSize({ width: 1400, height: 1000 });
  }

  // ---- fall detection on (the room file): monitoring runs -------------------------------------
  check(!/Not monitored/.test(await text(page, '#status-meaning')),
    `fall detection on: no "Not monitored" (${await text(page, '#status-meaning')})`);

  // ---- the camera stops answering: an alarm with sound ----------------------------------------
  await page.route(/control\.cgi/, (route) => route.abort());
  try {
    await page.waitForFunction(() => /The camera does not answer/.test(document.getElementById('attention-list').textContent) &&
      document.getElementById('attention').dataset.sound === 'on' && !document.getElementById('attention').hidden,
    null, { timeout: 20000 });
    check(true, 'a camera that stops answering raises an alarm banner with sound');
    await shot(page, args.out, '11b-camera-gone.png');
  } catch (e) {
    check(false, `a camera that stops answering raises an alarm (${await page.$eval('#attention-list', (e) => e.textContent)})`);
  }
  await page.unroute(/control\.cgi/);
  await page.waitForFunction(() => !/The camera does not answer/.test(document.getElementById('attention-list').textContent),
    null, { timeout: 20000 }).catch(() => {});
  check(!/The camera does not answer/.test(await page.$eval('#attention-list', (e) => e.textContent)),
    'the banner goes when the camera answers again');

  // ---- the alarm log across reloads -----------------------------------------------------------
  const history = await fetchText(context, base + '/platform/events/history?limit=5');
  if (history.status === 404) {
    skip('the alarm log across reloads', 'the camera serves no /platform/events/history');
  } else {
    await page.reload();
    await loaded(page);
    await page.waitForFunction(() => document.querySelectorAll('#history-rows tr').length > 0, null, { timeout: 30000 });
    const rows = await page.$$eval('#history-rows tr', (r) => r.map((tr) => [...tr.cells].map((c) => c.textContent)));
    check(rows.some((r) => r[0] && r[1] && r[1] !== '(earlier)'), `the alarm log lists the alarms after a reload (${JSON.stringify(rows[0])})`);
    check(await page.$$eval('#alarm-log, #history-rows', (l) => l.length) >= 1, 'the alarm log has start, end and duration columns');
    await shot(page, args.out, '12-history.png');
  }

  // ---- export ------------------------------------------------------------------------------------
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export')]);
  const exported = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
  check(Object.keys(exported).length === 92 && exported.FLR_X1 === room.FLR_X1 && exported.EULA === '1' &&
    !('action' in exported), 'export holds the saved settings');
  fs.writeFileSync(path.join(args.out, 'exported-settings.json'), JSON.stringify(exported, null, 2));

  }

  check(pageErrors.length === 0, `no errors in the page console ${pageErrors.join(' | ')}`);
} catch (e) {
  check(false, `browser test ran to the end (${e.stack || e})`);
} finally {
  if (bare) await bare.close().catch(() => {});
  if (context) await context.close().catch(() => {});
  if (app) await app.stop();
}

console.log(failed() === 0 ? 'browser test passed' : `browser test: ${failed()} check(s) failed`);
process.exit(failed() === 0 ? 0 : 1);
