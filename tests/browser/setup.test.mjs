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
} catch (e) {
  check(false, `setup test ran to the end (${e.stack || e})`);
} finally {
  if (context) await context.close().catch(() => {});
  if (app) await app.stop();
}

console.log(failed() === 0 ? 'setup browser test passed' : `setup browser test: ${failed()} check(s) failed`);
process.exit(failed() === 0 ? 0 : 1);
