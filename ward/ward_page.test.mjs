// The ward station's page in real headless Chromium against build/ostrel-ward
// and a real mosquitto broker on loopback ports: several rooms, alarms
// first, state in words, acknowledge, mute, live updates, history; on a wall
// screen and on a phone. Screenshots are kept in --out.
//
//   node ward_page.test.mjs --ward BUILD/ostrel-ward --out DIR --tmp DIR --modules DIR

import { spawn, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
for (const need of ['ward', 'out', 'tmp', 'modules']) {
  if (!args[need]) { console.error(`ward_page.test: --${need} is required`); process.exit(2); }
}
let chromium;
try {
  ({ chromium } = await import(path.join(path.resolve(args.modules), 'playwright-core', 'index.mjs')));
} catch (e) {
  console.error('ward_page.test: playwright-core is missing; run deps/steps/20-browser.sh');
  process.exit(1);
}

const USER = 'nurse';
const PASSWORD = 'Ward-Page-Test-7';
let failures = 0;
function check(ok, what) { console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`); if (!ok) failures += 1; }

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}
async function waitPort(port, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const ok = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => { c.end(); resolve(true); });
      c.on('error', () => resolve(false));
    });
    if (ok) return true;
    await sleep(50);
  }
  return false;
}

fs.mkdirSync(args.out, { recursive: true });
fs.mkdirSync(args.tmp, { recursive: true });
for (const f of fs.readdirSync(args.out)) if (f.startsWith('ward-') && f.endsWith('.png')) fs.rmSync(path.join(args.out, f));
const work = fs.mkdtempSync(path.join(args.tmp, 'ward-page-'));
const brokerPort = await freePort();
const httpPort = await freePort();
fs.writeFileSync(path.join(work, 'mosquitto.conf'),
  `listener ${brokerPort} 127.0.0.1\nallow_anonymous true\npersistence false\nuser ${process.env.USER || 'root'}\n`);
const state = path.join(work, 'state');
fs.mkdirSync(state, { mode: 0o700 });
const ha1 = createHash('md5').update(`${USER}:ostrel:${PASSWORD}`).digest('hex');
fs.writeFileSync(path.join(state, 'http-credentials'), `${USER}:ostrel:${ha1}\n`, { mode: 0o600 });
fs.writeFileSync(path.join(work, 'ward.json'), JSON.stringify({
  mqtt: { host: '127.0.0.1', port: brokerPort, topic_prefix: 'ward7' },
  http: { address: '127.0.0.1', port: httpPort }, state_dir: state, escalation_s: 10,
}));

const children = [];
function start(cmd, argv) {
  const c = spawn(cmd, argv, { stdio: ['ignore', 'ignore', 'pipe'] });
  c.stderr.on('data', (d) => fs.appendFileSync(path.join(work, path.basename(cmd) + '.log'), d));
  children.push(c);
  return c;
}
function pub(topic, message, retained = true) {
  const a = ['-h', '127.0.0.1', '-p', String(brokerPort), '-q', '1', '-t', topic];
  if (retained) a.push('-r');
  if (Buffer.isBuffer(message)) {
    const f = path.join(work, 'payload.bin');
    fs.writeFileSync(f, message);
    a.push('-f', f);
  } else a.push('-m', message);
  execFileSync('/usr/bin/mosquitto_pub', a);
}
const now = () => new Date().toISOString();
function room(id, name, code = 200, text = 'AI', armed = { fall: true, out_of_bed: true }) {
  pub(`ward7/${id}/status`, 'online');
  pub(`ward7/${id}/info`, JSON.stringify({ camera_id: id, room: name, product_name: 'CX-D220-LE', version: 't',
    status: { code, text }, cycle_ms: 420, armed, time: now() }));
}
function event(id, name, key, active) {
  pub(`ward7/${id}/event/AppPlatform/OstrelApplication/${key}`,
    JSON.stringify({ event: name, key, active, time: now(), data: { active } }));
}

let browser = null;
try {
  start('/usr/sbin/mosquitto', ['-c', path.join(work, 'mosquitto.conf')]);
  check(await waitPort(brokerPort, 10000), 'broker up');
  start(args.ward, ['--config', path.join(work, 'ward.json')]);
  check(await waitPort(httpPort, 10000), 'station up');
  const base = `http://127.0.0.1:${httpPort}/`;

  browser = await chromium.launch({
    executablePath: execFileSync('which', ['chromium'], { encoding: 'utf8' }).trim(), headless: true,
    // A nurse station's browser holds sound back until a click, as browsers do by default.
    args: ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-sync',
      '--autoplay-policy=document-user-activation-required'],
  });

  // A stand-in for a camera's anonymized picture (people behind a checkered
  // box), made by the browser itself.
  const maker = await browser.newPage();
  const jpeg = Buffer.from(await maker.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = 480; c.height = 270;
    const g = c.getContext('2d');
    g.fillStyle = '#8a8f96'; g.fillRect(0, 0, 480, 270);
    g.fillStyle = '#5d4037'; g.fillRect(20, 150, 200, 90);
    for (let y = 0; y < 8; y++) for (let x = 0; x < 6; x++) {
      g.fillStyle = (x + y) % 2 ? '#000' : '#fff'; g.fillRect(260 + x * 20, 100 + y * 20, 20, 20);
    }
    return c.toDataURL('image/jpeg', 0.8).split(',')[1];
  }), 'base64');
  await maker.close();

  room('cam-101', 'Room 101');
  room('cam-102', 'Room 102');
  room('cam-103', 'Room 103 – window bed');
  room('cam-104', 'Room 104');
  room('cam-105', 'Room 105', 408, 'EULA not accepted');
  room('cam-106', 'Room 106');
  event('cam-102', 'Fall Detected', 'FallDetected', true);
  pub('ward7/cam-102/snapshot', jpeg);
  event('cam-104', 'Patient Out of Bed', 'PatientOutofBed', true);
  pub('ward7/cam-106/status', 'offline');

  const context = await browser.newContext({ httpCredentials: { username: USER, password: PASSWORD },
    viewport: { width: 1920, height: 1080 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(base);
  await page.waitForFunction(() => document.querySelectorAll('.tile').length === 6, null, { timeout: 15000 });
  const order = await page.$$eval('.tile .room', (els) => els.map((e) => e.textContent));
  console.log(`     tiles: ${order.join(' | ')}`);
  check(order.slice(0, 3).every((n) => ['Room 102', 'Room 104', 'Room 106'].includes(n)), 'the three alarms come first');
  check(order[0] === 'Room 102', 'the longest open alarm is on top');
  const tile = (name) => page.locator('.tile', { has: page.locator('.room', { hasText: name }) });
  check((await tile('Room 102').locator('.state').textContent()) === 'Fall Detected', 'the fall in words');
  check((await tile('Room 106').locator('.state').textContent()) === 'camera offline', 'an offline camera is an alarm');
  check((await tile('Room 101').locator('.state').textContent()) === 'No alarm', 'a quiet room says so');
  check(/EULA/.test(await tile('Room 105').locator('.detail').textContent()), 'the camera status text is shown');
  const red = await tile('Room 102').evaluate((t) => getComputedStyle(t).borderLeftColor);
  check(red === 'rgb(196, 0, 26)', `alarm colour (${red})`);
  await page.waitForFunction(() => {
    const i = [...document.querySelectorAll('.tile')].find((t) => t.querySelector('.room').textContent === 'Room 102')
      .querySelector('.snap');
    return !i.hidden && i.complete && i.naturalWidth === 480;
  }, null, { timeout: 10000 });
  check(true, 'the snapshot of the alarm is shown');
  check(/\d+ s/.test(await tile('Room 102').locator('.since').textContent()), 'time since the alarm started');
  // Whether the browser still holds sound back depends on what was clicked
  // before; the button is there exactly while it does.
  const held = await page.evaluate(() => !audio || audio.state !== 'running');
  check(held ? await page.locator('#sound').isVisible() : await page.locator('#sound').isHidden(),
    'a button turns the sound on while the browser holds it back');
  if (held) {
    await page.locator('#sound').click();
    await sleep(300);
  }
  check(await page.evaluate(() => audio.state === 'running'), 'sound on');
  check(await page.evaluate(() => wanted()), 'open alarms sound');
  await page.screenshot({ path: path.join(args.out, 'ward-wall.png') });

  // Mute one alarm, acknowledge another.
  await tile('Room 106').locator('.mute').click();
  check(await tile('Room 106').locator('.mute').isHidden(), 'muted');
  await tile('Room 102').locator('.ack').click();
  await page.waitForFunction(() => /Acknowledged by nurse/.test(document.body.innerText), null, { timeout: 10000 });
  check(await tile('Room 102').evaluate((t) => t.classList.contains('acked')), 'acknowledged tile changes colour');
  await tile('Room 104').locator('.ack').click();
  await page.waitForFunction(() => !wanted(), null, { timeout: 10000 });
  check(true, 'no sound once every alarm is acknowledged or muted');
  const retained = execFileSync('/usr/bin/mosquitto_sub', ['-h', '127.0.0.1', '-p', String(brokerPort), '-t',
    'ward7/cam-102/ack', '-C', '1', '-W', '5'], { encoding: 'utf8' });
  check(/"by":"nurse"/.test(retained), 'the acknowledgement is on the broker for every station');

  // Undo within 10 s: the alarm is open again, and the history says so.
  await tile('Room 104').locator('.undo').click();
  await page.waitForFunction(() => wanted(), null, { timeout: 10000 });
  check(await tile('Room 104').locator('.ack').isVisible(), 'an acknowledgement undone: the alarm waits again');
  await tile('Room 104').locator('.ack').click();
  await page.waitForFunction(() => !wanted(), null, { timeout: 10000 });

  // A new alarm arrives live and goes before the acknowledged ones; a fall
  // before the offline camera of Room 106, which waits longer. While the
  // pointer is over the tiles nothing moves.
  const names = () => page.$$eval('.tile .room', (els) => els.map((e) => e.textContent));
  const beforeHover = await names();
  await tile('Room 103 – window bed').hover();
  event('cam-101', 'Fall Detected', 'FallDetected', true, false);
  await page.waitForFunction(() => wanted(), null, { timeout: 10000 });
  await sleep(1500);
  check(JSON.stringify(await names()) === JSON.stringify(beforeHover),
    `no tile moves under the pointer (${(await names()).join(' | ')})`);
  await page.mouse.move(5, 5);
  await page.waitForFunction(() => [...document.querySelectorAll('.tile .room')].slice(0, 2)
    .map((e) => e.textContent).join() === 'Room 101,Room 106', null, { timeout: 10000 });
  check(true, 'once the pointer leaves: the new fall first, before the offline camera and the acknowledged ones');
  check(await page.evaluate(() => wanted()), 'and sounds');

  // Two alarms in one room: one press answers one of them.
  event('cam-101', 'Patient Out of Bed', 'PatientOutofBed', true, false);
  await page.waitForFunction(() => document.querySelectorAll('.tile[data-camera="cam-101"] .ack').length === 2, null,
    { timeout: 10000 });
  const lines = await tile('Room 101').locator('.line .what').allTextContents();
  check(/^Fall Detected/.test(lines[0]) && /^Patient Out of Bed/.test(lines[1]), `the fall first (${lines.join(' / ')})`);
  await tile('Room 101').locator('.ack', { hasText: 'Patient Out of Bed' }).click();
  await page.waitForFunction(() => document.querySelectorAll('.tile[data-camera="cam-101"] .ack').length === 1, null,
    { timeout: 10000 });
  check(await tile('Room 101').evaluate((t) => t.classList.contains('alarm') && t.dataset.kind === 'fall') &&
    await page.evaluate(() => wanted()), 'the fall still waits, red, and sounds');
  // An alarm the camera ended stays until it is acknowledged.
  event('cam-101', 'Fall Detected', 'FallDetected', false, false);
  await page.waitForFunction(() => /ended .* not acknowledged/.test(
    document.querySelector('.tile[data-camera="cam-101"] .alarms').textContent), null, { timeout: 10000 });
  check(await page.evaluate(() => wanted()), 'an ended fall nobody answered still sounds');
  // Unanswered for escalation_s: every screen says so, in a more urgent tone.
  await page.waitForFunction(() => document.querySelector('.tile[data-camera="cam-101"]').classList.contains('escalated'),
    null, { timeout: 20000 });
  check(/Unanswered for/.test(await tile('Room 101').locator('.detail').textContent()), 'an unanswered alarm escalates');
  await page.screenshot({ path: path.join(args.out, 'ward-wall-escalated.png') });
  await tile('Room 101').locator('.ack').click();
  await page.waitForFunction(() => !wanted(), null, { timeout: 10000 });

  // A room whose fall detection is off is not a quiet room.
  room('cam-103', 'Room 103 – window bed', 200, 'AI', { fall: false, out_of_bed: true });
  await page.waitForFunction(() => document.querySelector('.tile[data-camera="cam-103"]').dataset.kind === 'notmon',
    null, { timeout: 10000 });
  check((await tile('Room 103').locator('.state').textContent()) === 'Not monitored: fall detection off',
    'fall detection off: "Not monitored", never "No alarm"');
  const amber = await tile('Room 103').evaluate((t) => getComputedStyle(t).borderLeftColor);
  check(amber === 'rgb(249, 168, 37)', `in amber (${amber})`);

  // A mute ends after 2 minutes and holds across a reload.
  await tile('Room 103').locator('.mute').click();
  const until = await page.evaluate(() => Object.values(JSON.parse(localStorage.getItem('ostrel-ward.muted')))[0]);
  check(until > Date.now() + 100000 && until <= Date.now() + 120000, 'a mute lasts 2 minutes');
  await page.reload();
  await page.waitForFunction(() => document.querySelectorAll('.tile').length === 6, null, { timeout: 15000 });
  check(await tile('Room 103').locator('.mute').isHidden(), 'the mute holds across a reload');
  await page.evaluate(() => {
    // Two minutes later for the mute of Room 103.
    const m = JSON.parse(localStorage.getItem('ostrel-ward.muted'));
    for (const a of rooms.get('cam-103').alarms) if (a.alarm_id in m) m[a.alarm_id] = Date.now() - 1;
    localStorage.setItem('ostrel-ward.muted', JSON.stringify(m));
  });
  await page.waitForFunction(() => wanted(), null, { timeout: 5000 });
  check(true, 'an expired mute sounds again');
  await tile('Room 103').locator('.ack').click();
  await page.waitForFunction(() => !wanted(), null, { timeout: 10000 });
  event('cam-104', 'Patient Out of Bed', 'PatientOutofBed', false);
  await page.waitForFunction(() => /Room 104 Patient Out of Bed ended/.test(document.querySelector('#history tbody').innerText.replace(/\s+/g, ' ')),
    null, { timeout: 10000 });
  const rows = await page.$$eval('#history tbody tr', (trs) => trs.map((r) => r.innerText.replace(/\s+/g, ' ')));
  console.log(`     history: ${rows.slice(0, 3).join(' / ')}`);
  check(rows.some((r) => /Room 102 Fall Detected acknowledged by nurse/.test(r)), 'history names who acknowledged');
  // Escalations of the other rooms may come in between.
  const ended = rows.findIndex((r) => /Room 104 Patient Out of Bed ended/.test(r));
  const started = rows.findIndex((r) => /Room 104 Patient Out of Bed started/.test(r));
  check(ended >= 0 && ended < 4 && ended < started, 'history is newest first, live');
  check(rows.some((r) => /acknowledgement undone by nurse/.test(r)), 'the history records the undo');
  await page.screenshot({ path: path.join(args.out, 'ward-wall-acknowledged.png'), fullPage: true });

  const phone = await browser.newContext({ httpCredentials: { username: USER, password: PASSWORD },
    viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true });
  const p2 = await phone.newPage();
  await p2.goto(base);
  await p2.waitForFunction(() => document.querySelectorAll('.tile').length === 6, null, { timeout: 15000 });
  const widths = await p2.$$eval('.tile', (ts) => ts.map((t) => t.getBoundingClientRect().width));
  check(widths.every((w) => w > 300 && w <= 390), `one column on a phone (${Math.round(widths[0])} px)`);
  check(await p2.evaluate(() => document.documentElement.scrollWidth <= 390), 'nothing wider than the phone');
  await p2.screenshot({ path: path.join(args.out, 'ward-phone.png') });
  await p2.screenshot({ path: path.join(args.out, 'ward-phone-full.png'), fullPage: true });
  check(errors.length === 0, `no script errors ${errors.join('; ')}`);
} catch (e) {
  check(false, String(e && e.stack || e));
} finally {
  if (browser) await browser.close();
  for (const c of children.reverse()) {
    c.kill('SIGTERM');
    await Promise.race([new Promise((r) => c.once('exit', r)), sleep(5000)]);
    if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
  }
  fs.rmSync(work, { recursive: true, force: true });
}
console.log(failures ? `${failures} check(s) failed` : 'all checks passed');
process.exit(failures ? 1 : 0);
