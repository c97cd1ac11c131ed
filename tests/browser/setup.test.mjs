// Setting a room up with the page, in real headless Chromium against the
// whole application on a room recording:
//   values the settings document cuts short come back whole and survive
//   saves of what the page read.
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

  // ---- values at full precision: what the page reads is what it saves ----------------------
  const precise = async () => JSON.parse((await controlAction(page, 'get_precise_parameters')).text);
  for (const [width, depth] of [['12.75', '1.375'], ['100', '2.5']]) {
    await page.fill('#XM', width);
    await page.fill('#YM', depth);
    await page.click('#save');
    await waitMessage(page, /^Settings saved$/);
    await page.reload();
    await loaded(page);
    check(await page.inputValue('#XM') === width && await page.inputValue('#YM') === depth,
      `the page reads ${width} x ${depth} m back whole (${await page.inputValue('#XM')} x ${await page.inputValue('#YM')})`);
    // A later save of something else keeps them.
    await page.fill('#POB_SECS', width === '100' ? '40' : '35');
    await page.click('#save');
    const said = await waitMessage(page, /^(Settings saved|Not saved|The camera refused)/);
    const kept = await precise();
    check(said === 'Settings saved' && kept.XM === width && kept.YM === depth,
      `a later save keeps ${width} x ${depth} m (${said}; the camera holds ${kept.XM} x ${kept.YM})`);
    const doc = (await controlAction(page, 'get_all_parameters')).text;
    console.log(`     the settings document shows ${tag(doc, 'WRectM')} x ${tag(doc, 'HRectM')}`);
  }
  await shot(page, args.out, 'setup-01-precise.png');
} catch (e) {
  check(false, `setup test ran to the end (${e.stack || e})`);
} finally {
  if (context) await context.close().catch(() => {});
  if (app) await app.stop();
}

console.log(failed() === 0 ? 'setup browser test passed' : `setup browser test: ${failed()} check(s) failed`);
process.exit(failed() === 0 ? 0 : 1);
