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

import { spawn, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
for (const need of ['ostrel', 'package', 'out', 'tmp']) {
  if (!args[need]) {
    console.error(`page.test: --${need} is required`);
    process.exit(2);
  }
}

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (e) {
  console.error('page.test: playwright-core is missing; run deps/steps/20-browser.sh (ROOT=<repository>)');
  process.exit(1);
}

const USER = 'installer';
const PASSWORD = 'Browser-Test-9';
const REALM = 'ostrel';
const BED = [[20, 30], [45, 30], [45, 70], [20, 70]];  // percent, corners 1..4
const RUNNING = new Set(['200', '502', '503', '600']);
const WAIT_MS = Number(process.env.OSTREL_BROWSER_WAIT_MS || 90000);

let failures = 0;
function check(ok, what) {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) failures += 1;
}

function findChromium() {
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('which', [name], { encoding: 'utf8' }).trim();
    } catch (e) {
      // next name
    }
  }
  throw new Error('chromium is not on PATH (Debian package chromium)');
}

// ---- the application with its own state, profile and login -----------------------

fs.mkdirSync(args.tmp, { recursive: true });
fs.mkdirSync(args.out, { recursive: true });
for (const f of fs.readdirSync(args.out)) if (f.endsWith('.png')) fs.rmSync(path.join(args.out, f));
const work = fs.mkdtempSync(path.join(args.tmp, 'browser-'));
const stateDir = path.join(work, 'state');
fs.mkdirSync(stateDir);
const logins = path.join(stateDir, 'logins');
const ha1 = createHash('md5').update(`${USER}:${REALM}:${PASSWORD}`).digest('hex');
fs.writeFileSync(logins, `${USER}:${REALM}:${ha1}\n`, { mode: 0o600 });
const profile = {
  product_name: 'CX-D220-LE',
  rotation: 0,
  streams: [{ resolution: '1920x1080' }, { resolution: '1280x720' }, { resolution: '800x450' }],
  http: { address: '127.0.0.1', port: 0, credentials_file: logins, realm: REALM },
  state_dir: stateDir,
  package_dir: path.resolve(args.package),
  focal_length_um: 4000,
};
if (args.video) profile.video = { kind: 'file', location: path.resolve(args.video), loop: true };
const profilePath = path.join(work, 'profile.json');
fs.writeFileSync(profilePath, JSON.stringify(profile, null, 2));

const app = spawn(args.ostrel, [], {
  env: { ...process.env, CAM_DEVICE_PROFILE: profilePath },
  stdio: ['ignore', 'pipe', 'pipe'],
});
const appLog = fs.createWriteStream(path.join(args.out, 'ostrel.log'));
let appExit = null;
const exited = new Promise((resolve) => app.on('exit', (code, signal) => { appExit = { code, signal }; resolve(); }));
const baseUrl = new Promise((resolve, reject) => {
  let buffer = '';
  const onData = (chunk) => {
    appLog.write(chunk);
    buffer += chunk.toString();
    const m = buffer.match(/cam_http: listening on (http:\/\/127\.0\.0\.1:\d+)\//);
    if (m) resolve(m[1]);
  };
  app.stderr.on('data', onData);
  app.stdout.on('data', (c) => appLog.write(c));
  exited.then(() => reject(new Error(`ostrel ended before its web server started (${JSON.stringify(appExit)})`)));
  setTimeout(() => reject(new Error('ostrel did not start its web server within 60 s')), 60000);
});

const userDataDir = fs.mkdtempSync(path.join(work, 'chromium-'));
let context = null;
let bare = null;

async function shot(page, name) {
  const file = path.join(args.out, name);
  await page.screenshot({ path: file, fullPage: true });
  console.log(`     screenshot ${file}`);
}

// Where to take hold of a corner's handle: its centre, moved a few pixels
// into the picture when the corner lies on the picture's edge.
async function handleCentre(page, index) {
  const box = await page.locator(`#drawing circle.handle[data-index="${index}"]`).boundingBox();
  const view = await page.locator('#drawing').boundingBox();
  const inside = (v, lo, hi) => Math.min(hi - 3, Math.max(lo + 3, v));
  return [inside(box.x + box.width / 2, view.x, view.x + view.width),
    inside(box.y + box.height / 2, view.y, view.y + view.height)];
}

async function dragTo(page, from, pct) {
  const view = await page.locator('#drawing').boundingBox();
  const to = [view.x + (pct[0] / 100) * view.width, view.y + (pct[1] / 100) * view.height];
  await page.mouse.move(from[0], from[1]);
  await page.mouse.down();
  await page.mouse.move(to[0], to[1], { steps: 8 });
  await page.mouse.up();
}

// Corner positions of bed 1 as drawn, in percent of the picture.
async function drawnBed(page) {
  await page.selectOption('#shape', 'bed1');
  return page.evaluate(() => {
    const svg = document.getElementById('drawing');
    const [, , w, h] = svg.getAttribute('viewBox').split(' ').map(Number);
    return [...svg.querySelectorAll('circle.handle')]
      .sort((a, b) => a.dataset.index - b.dataset.index)
      .map((c) => [Math.round((c.cx.baseVal.value / w) * 100), Math.round((c.cy.baseVal.value / h) * 100)]);
  });
}

try {
  const base = await baseUrl;
  console.log(`     application at ${base}`);
  const launch = {
    executablePath: findChromium(),
    headless: true,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    viewport: { width: 1400, height: 1000 },
    acceptDownloads: true,
  };

  // Without a login there is nothing.
  bare = await chromium.launchPersistentContext(fs.mkdtempSync(path.join(work, 'chromium-bare-')), launch);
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

  context = await chromium.launchPersistentContext(userDataDir,
    { ...launch, httpCredentials: { username: USER, password: PASSWORD } });
  const page = context.pages()[0] || await context.newPage();
  // Once the agreement is accepted every request waits for the analysis
  // cycle that runs on the same loop; a slow machine makes that seconds.
  page.setDefaultTimeout(WAIT_MS);
  page.setDefaultNavigationTimeout(WAIT_MS);
  page.on('pageerror', (e) => check(false, `no script error on the page (${e.message})`));
  const pageErrors = [];
  // A 503 is a picture that is not there yet (no analysis cycle has drawn one).
  page.on('console', (m) => {
    if (m.type() === 'error' && !/status of 503/.test(m.text())) pageErrors.push(m.text());
  });

  const first = await page.goto(base + '/');
  check(first.status() === 200 && page.url().endsWith('/app/ostrel/'), `logged in, page at ${page.url()}`);

  // First use: the agreement, and the analysis waits for it.
  await page.waitForFunction(() => document.getElementById('status-code').textContent === '408', null,
    { timeout: 15000 });
  check(true, 'status line shows 408 before the agreement');
  check(await page.isVisible('#eula'), 'the agreement is shown');
  await shot(page, '01-eula.png');
  await page.click('#eula-accept');
  await page.waitForSelector('#eula', { state: 'hidden' });
  check(true, 'agreement accepted');

  // Bed 1: all four corners start at the top left; the topmost handle there
  // is the highest corner, so the corners are dragged from the last one on.
  await page.selectOption('#shape', 'bed1');
  for (let i = 3; i >= 0; i -= 1) {
    const from = await handleCentre(page, i);
    await dragTo(page, from, BED[i]);
  }
  check(JSON.stringify(await drawnBed(page)) === JSON.stringify(BED), 'bed 1 drawn by dragging its corners');

  await page.check('#POB_ON');
  await page.waitForFunction(() => document.getElementById('message').textContent.startsWith('Switched on'));
  check(await page.isChecked('#POB_ON'), 'out-of-bed detection switched on');
  await page.click('#save');
  await page.waitForFunction(() => document.getElementById('message').textContent === 'Settings saved');
  check(true, 'settings saved');
  await shot(page, '02-bed-drawn.png');

  await page.reload();
  await page.waitForFunction(() => document.querySelectorAll('#drawing circle.handle').length === 4);
  const after = await drawnBed(page);
  check(JSON.stringify(after) === JSON.stringify(BED), `bed 1 corners after reload ${JSON.stringify(after)}`);
  check(await page.isChecked('#POB_ON'), 'out-of-bed detection still on after reload');
  check(await page.isChecked('#AOI1_ON') === false, 'bed 1 switch as it was (off)');
  check(await page.isHidden('#eula'), 'no agreement after reload');

  const stored = await page.evaluate(async () => (await fetch('control.cgi?action=get_all_parameters')).text());
  check(stored.includes('<Detection1_0>20</Detection1_0>') && stored.includes('<Detection1_5>70</Detection1_5>') &&
    stored.includes('<PatientOutOfBed_Active>1</PatientOutOfBed_Active>') && stored.includes('<Eula>1</Eula>'),
  'the application holds the saved corners and switches');

  // The analysis runs once the agreement is accepted.
  let statusOk = true;
  try {
    await page.waitForFunction((running) => running.includes(document.getElementById('status-code').textContent),
      [...RUNNING]);
  } catch (e) {
    statusOk = false;
  }
  const code = await page.textContent('#status-code');
  check(statusOk, `status line shows a running status (${code} ${await page.textContent('#status-text')})`);

  // The live view.
  let picture = true;
  try {
    await page.waitForFunction(() => {
      const img = document.getElementById('live');
      return img.complete && img.naturalWidth > 0;
    });
  } catch (e) {
    picture = false;
  }
  const size = await page.evaluate(() => [document.getElementById('live').naturalWidth,
    document.getElementById('live').naturalHeight]);
  check(picture, `the live view shows a picture (${size[0]} x ${size[1]})`);
  await sleep(1500);
  await shot(page, '03-after-reload.png');

  // The alarms come as server-sent events: the state of every event first.
  const alarms = await page.$$eval('#alarm-states li', (items) => items.map((li) => li.textContent));
  check(['Patient Out of Bed', 'Fall Detected', 'Video Stream Inaccessible'].every(
    (name) => alarms.some((a) => a.startsWith(name))), `the alarm list shows every event (${alarms.join(', ')})`);

  // The export: the set_all_parameters keys as one JSON object.
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export')]);
  const exported = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
  check(Object.keys(exported).length === 92 && exported.AOI1_X1 === '20' && exported.AOI1_Y3 === '70' &&
    exported.POB_ON === '1' && exported.EULA === '1' && !('action' in exported), 'export holds the settings');
  fs.writeFileSync(path.join(args.out, 'exported-settings.json'), JSON.stringify(exported, null, 2));

  check(pageErrors.length === 0, `no errors in the page console ${pageErrors.join(' | ')}`);
} catch (e) {
  check(false, `browser test ran to the end (${e.stack || e})`);
} finally {
  if (bare) await bare.close().catch(() => {});
  if (context) await context.close().catch(() => {});
  if (appExit === null) {
    app.kill('SIGTERM');
    const stopped = await Promise.race([exited.then(() => true), sleep(15000).then(() => false)]);
    if (!stopped) app.kill('SIGKILL');
    check(stopped && appExit && appExit.code === 0, `ostrel stopped on SIGTERM (${JSON.stringify(appExit)})`);
  } else {
    check(false, `ostrel kept running (${JSON.stringify(appExit)})`);
  }
  appLog.end();
  fs.rmSync(work, { recursive: true, force: true });
}

console.log(failures === 0 ? 'browser test passed' : `browser test: ${failures} check(s) failed`);
process.exit(failures === 0 ? 0 : 1);
