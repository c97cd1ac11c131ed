// Setting a room up with the page, in real headless Chromium against the
// whole application on a room recording:
//   the calibration check says what a rectangle implies and stops a save at
//   a warning until "Save anyway"; values the settings document cuts short
//   come back whole and survive saves of what the page read; for each person
//   seen now the page shows the camera's reasons for no fall.
//
//   node setup.test.mjs --ostrel BUILD/ostrel --package BUILD/package \
//        --out BUILD/test-artifacts/browser-setup --tmp BUILD/test-tmp [--video FILE]

import {
  parseArgs, check, failed, loadPlaywright, startApp, openBrowser, shot, controlAction, tag, loaded, waitMessage,
} from './harness.mjs';

const args = parseArgs(['ostrel', 'package', 'out', 'tmp']);
const chromium = await loadPlaywright();

let app = null;
let context = null;
try {
  app = await startApp(args);
  console.log(`     application at ${app.base}`);
  const opened = await openBrowser(chromium, app.work);
  context = opened.context;
  const { page } = opened;
  await page.goto(app.base + '/');
  await loaded(page);
  if (await page.isVisible('#eula')) {
    await page.click('#eula-accept');
    await page.waitForSelector('#eula', { state: 'hidden' });
  }

  const precise = async () => JSON.parse((await controlAction(page, 'get_precise_parameters')).text);
  // Save, and "Save anyway" when the calibration check stops the save.
  const saveOnPurpose = async () => {
    await page.click('#save');
    const first = await waitMessage(page, /^(Settings saved|Not saved|The camera refused)/);
    if (!/calibration check warns/.test(first)) return first;
    await page.click('#save-anyway');
    return waitMessage(page, /^(Settings saved|Not saved|The camera refused)/);
  };

  // ---- the calibration check: what the rectangle implies, before it is stored ---------------
  check(/Minimum person score/.test(await page.textContent('label:has(#SN)')), 'the threshold is named "Minimum person score"');
  const held = await precise();
  await page.click('#check-cal');
  await page.waitForSelector('#cal-check', { state: 'visible' });
  const asHeld = (await page.textContent('#cal-check')).trim();
  check(/camera hangs \d+\.\d\d m above the floor/.test(asHeld) && /1\.7 m person lying in the middle of the floor/.test(asHeld),
    `the check says what the rectangle held implies (${asHeld})`);
  await page.fill('#XM', '20');
  await page.fill('#YM', '9');
  await page.click('#check-cal');
  await page.waitForFunction((before) => document.getElementById('cal-check').textContent.trim() !== before, asHeld);
  const wrong = (await page.textContent('#cal-check')).trim();
  check(await page.getAttribute('#cal-check', 'class') === 'cal-check warned' && /width|depth/.test(wrong),
    `20 x 9 m on this rectangle is warned, naming the sides (${wrong})`);
  await page.click('#save');
  const stopped = await waitMessage(page, /^(Settings saved|Not saved)/);
  check(/calibration check warns/.test(stopped) && await page.isVisible('#save-anyway') && (await precise()).XM === held.XM,
    `Save stops at the warning and stores nothing (${stopped})`);
  await shot(page, args.out, 'setup-01-check-warned.png');
  await page.click('#save-anyway');
  await waitMessage(page, /^Settings saved$/);
  check((await precise()).XM === '20', '"Save anyway" stores the rectangle on purpose');
  await page.fill('#XM', held.XM);
  await page.fill('#YM', held.YM);
  check(await saveOnPurpose() === 'Settings saved', 'the rectangle held before is saved again');

  // ---- values at full precision: what the page reads is what it saves ----------------------
  for (const [width, depth] of [['12.75', '1.375'], ['100', '2.5']]) {
    await page.fill('#XM', width);
    await page.fill('#YM', depth);
    check(await saveOnPurpose() === 'Settings saved', `${width} x ${depth} m saved`);
    await page.reload();
    await loaded(page);
    check(await page.inputValue('#XM') === width && await page.inputValue('#YM') === depth,
      `the page reads ${width} x ${depth} m back whole (${await page.inputValue('#XM')} x ${await page.inputValue('#YM')})`);
    // A later save of something else keeps them.
    await page.fill('#POB_SECS', width === '100' ? '40' : '35');
    const said = await saveOnPurpose();
    const kept = await precise();
    check(said === 'Settings saved' && kept.XM === width && kept.YM === depth,
      `a later save keeps ${width} x ${depth} m (${said}; the camera holds ${kept.XM} x ${kept.YM})`);
    const doc = (await controlAction(page, 'get_all_parameters')).text;
    console.log(`     the settings document shows ${tag(doc, 'WRectM')} x ${tag(doc, 'HRectM')}`);
  }
  await shot(page, args.out, 'setup-02-precise.png');
  await page.fill('#XM', held.XM);
  await page.fill('#YM', held.YM);
  await saveOnPurpose();

  // ---- why no alarm, live: the camera's own reasons for each person it sees -----------------
  await page.waitForFunction(() => document.querySelectorAll('#why-rows tr[data-person]').length > 0, null,
    { timeout: 120000 });
  const rows = await page.$$eval('#why-rows tr[data-person]', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
  const REASON = /^(Fall: the fall rule holds|No fall: .*(history too short|footing|posture|floor length|lying down|near the edge|moving|no superior))/;
  check(rows.every((r) => /^Person \d+$/.test(r[0]) && /^\d\.\d\d \((not )?above \d\.\d\d\)$/.test(r[1]) && r[2] !== '' &&
    /standing|sitting|lying down|fallen|unknown/.test(r[3]) && /m$|not known yet/.test(r[4]) && REASON.test(r[5])),
    `each person seen now: score against the threshold, footing, posture, lying length and the reason (${JSON.stringify(rows)})`);
  check(/People seen now score \d\.\d\d/.test(await page.textContent('#SN_people')),
    `the scores of the people seen now stand beside the threshold (${await page.textContent('#SN_people')})`);
  await shot(page, args.out, 'setup-03-why.png');

  // ---- on a phone: handles large enough for a finger, labelled corners and sides ---------------
  const touch = await openBrowser(chromium, app.work, { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true });
  const phone = touch.page;
  await phone.goto(app.base + '/');
  await loaded(phone);
  await phone.selectOption('#shape', 'cal');
  const handles = await phone.$$eval('#drawing circle.handle', (cs) => cs.map((c) => c.getBoundingClientRect().width));
  const labels = await phone.$$eval('#drawing text', (ts) => ts.map((t) => t.textContent));
  check(handles.length === 4 && handles.every((w) => w >= 24),
    `on a phone the corner handles are at least 24 px across (${handles.map((w) => w.toFixed(1)).join(', ')})`);
  check(['1', '2', '3', '4'].every((n) => labels.includes(n)) && labels.some((t) => /^width /.test(t)) &&
    labels.some((t) => /^depth /.test(t)), `corners and sides are labelled (${labels.join(' | ')})`);
  const fresh = await phone.evaluate(async () => (await import('./js/areas.js')).newShape('cal', 4));
  check(fresh.every(([x, y]) => x > 0.125 && x < 0.875 && y > 0.5 && y < 1) && fresh[0][0] < fresh[1][0] &&
    fresh[3][1] > fresh[0][1], `a new calibration rectangle lies on the floor in the lower middle, inside a 4:3 picture (${JSON.stringify(fresh)})`);
  check((await phone.textContent('#room-name')).trim().length > 0, `the page names the room (${(await phone.textContent('#room-name')).trim()})`);
  // A bow-tie bed: its fault named once, as what it is.
  await phone.selectOption('#shape', 'bed3');
  if (await phone.isVisible('#new-shape')) await phone.click('#new-shape');
  const bed = await phone.evaluate(() => [...document.querySelectorAll('#drawing circle.handle')].length);
  check(bed === 4, 'bed 3 starts with four corners');
  await phone.focus('#drawing circle.handle[data-index="2"]');
  for (let i = 0; i < 8; i += 1) await phone.keyboard.press('Shift+ArrowLeft');
  await phone.click('#save');
  await waitMessage(phone, /^Not saved/);
  const pageText = await phone.evaluate(() => document.body.innerText);
  const times = (pageText.match(/crosses itself/g) || []).length;
  check(times === 1 && !/has no area/.test(pageText), `a crossing bed is refused as "crosses itself", once (${times}: ${await phone.textContent('#area-message')})`);
  await shot(phone, args.out, 'setup-04-phone.png');
  await touch.context.close();

  // ---- a profile that names no video source says so on the page --------------------------------
  await context.close();
  context = null;
  await app.stop();
  app = await startApp(args, { video: undefined });
  const blind = await openBrowser(chromium, app.work);
  context = blind.context;
  await blind.page.goto(app.base + '/');
  await loaded(blind.page);
  await blind.page.waitForFunction(() => /no video source configured/.test(document.getElementById('no-picture').textContent) &&
    !document.getElementById('no-picture').hidden, null, { timeout: 60000 }).catch(() => {});
  const said = (await blind.page.textContent('#no-picture')).trim();
  check(/no video source configured/.test(said) && await blind.page.isVisible('#no-picture'),
    `without a video source the page says so (${said})`);
  check(/no video source configured/.test(app.log()), 'and so does the log at start');
  await shot(blind.page, args.out, 'setup-05-no-video.png');
} catch (e) {
  check(false, `setup test ran to the end (${e.stack || e})`);
} finally {
  if (context) await context.close().catch(() => {});
  if (app) await app.stop();
}

console.log(failed() === 0 ? 'setup browser test passed' : `setup browser test: ${failed()} check(s) failed`);
process.exit(failed() === 0 ? 0 : 1);
