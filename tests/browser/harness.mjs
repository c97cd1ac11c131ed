// What a browser test of the page needs around it: the whole application
// (build/ostrel) on a free loopback port with its own state directory,
// device profile and login, headless Chromium logged in to it, and the
// checks counted and printed.

import { spawn, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

export const USER = 'installer';
export const PASSWORD = 'Browser-Test-9';
const REALM = 'ostrel';
export const WAIT_MS = Number(process.env.OSTREL_BROWSER_WAIT_MS || 90000);

// --name value pairs of the command line, with the names that must be there.
export function parseArgs(required) {
  const args = {};
  for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
  for (const need of required) {
    if (!args[need]) {
      console.error(`${path.basename(process.argv[1])}: --${need} is required`);
      process.exit(2);
    }
  }
  return args;
}

let failures = 0;
export function check(ok, what) {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) failures += 1;
  return ok;
}
export function failed() { return failures; }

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

export async function loadPlaywright() {
  try {
    return (await import('playwright-core')).chromium;
  } catch (e) {
    console.error('playwright-core is missing; run deps/steps/20-browser.sh (ROOT=<repository>)');
    process.exit(1);
  }
  return null;
}

// The application with its own state, profile and login. profileExtra is
// merged into the device profile; its output goes to logName in args.out
// (<test>-ostrel.log unless named). Resolves once its web server listens:
// {base, work, stop(), log()}; when it does not start, it is ended and the
// promise is rejected.
export async function startApp(args, profileExtra = {}, { logName = null } = {}) {
  fs.mkdirSync(args.tmp, { recursive: true });
  fs.mkdirSync(args.out, { recursive: true });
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
    // Two inference threads, so the test can share the machine with the others.
    inference_threads: 2,
    ...profileExtra,
  };
  if (args.video && !('video' in profileExtra)) profile.video = { kind: 'file', location: path.resolve(args.video), loop: true };
  const profilePath = path.join(work, 'profile.json');
  fs.writeFileSync(profilePath, JSON.stringify(profile, null, 2));

  const app = spawn(args.ostrel, [], { env: { ...process.env, CAM_DEVICE_PROFILE: profilePath }, stdio: ['ignore', 'pipe', 'pipe'] });
  let logText = '';
  const logFile = fs.createWriteStream(path.join(args.out,
    logName || `${path.basename(process.argv[1], '.test.mjs')}-ostrel.log`));
  let exit = null;
  const exited = new Promise((resolve) => app.on('exit', (code, signal) => { exit = { code, signal }; resolve(); }));
  app.stdout.on('data', (c) => logFile.write(c));
  // Stops the application (SIGTERM) and says whether it ended well.
  const stop = async () => {
    if (exit === null) {
      app.kill('SIGTERM');
      const stopped = await Promise.race([exited.then(() => true), sleep(15000).then(() => false)]);
      if (!stopped) app.kill('SIGKILL');
      check(stopped && exit && exit.code === 0, `ostrel stopped on SIGTERM (${JSON.stringify(exit)})`);
    } else {
      check(false, `ostrel kept running (${JSON.stringify(exit)})`);
    }
    logFile.end();
    fs.rmSync(work, { recursive: true, force: true });
  };
  let startTimer = null;
  try {
    const base = await new Promise((resolve, reject) => {
      app.stderr.on('data', (chunk) => {
        logFile.write(chunk);
        logText += chunk.toString();
        const m = logText.match(/cam_http: listening on (http:\/\/127\.0\.0\.1:\d+)\//);
        if (m) resolve(m[1]);
      });
      exited.then(() => reject(new Error(`ostrel ended before its web server started (${JSON.stringify(exit)})`)));
      startTimer = setTimeout(() => reject(new Error('ostrel did not start its web server within 180 s')), 180000);
    });
    return { base, work, log: () => logText, stop };
  } catch (e) {
    await stop();
    throw e;
  } finally {
    clearTimeout(startTimer);
  }
}

// Headless Chromium with a profile of its own in work, logged in to the
// application unless login is false; autoplay, when given, is its
// --autoplay-policy. The other options go to the context (viewport,
// hasTouch, isMobile, acceptDownloads).
export async function launchBrowser(chromium, work, { login = true, autoplay = null, ...options } = {}) {
  return chromium.launchPersistentContext(fs.mkdtempSync(path.join(work, 'chromium-')), {
    executablePath: findChromium(),
    headless: true,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', ...(autoplay ? [`--autoplay-policy=${autoplay}`] : [])],
    viewport: { width: 1400, height: 1000 },
    ...(login ? { httpCredentials: { username: USER, password: PASSWORD } } : {}),
    ...options,
  });
}

// launchBrowser with its page ready: a script error on it is a failed check,
// and each error in its console goes to consoleError (printed unless given).
export async function openBrowser(chromium, work, options = {}) {
  const { consoleError = (text) => console.log(`     page console: ${text}`), ...launch } = options;
  const context = await launchBrowser(chromium, work, launch);
  const page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  page.setDefaultNavigationTimeout(WAIT_MS);
  page.on('pageerror', (e) => check(false, `no script error on the page (${e.message})`));
  page.on('console', (m) => { if (m.type() === 'error') consoleError(m.text()); });
  return { context, page };
}

export async function shot(page, out, name) {
  const file = path.join(out, name);
  await page.screenshot({ path: file, fullPage: true });
  console.log(`     screenshot ${file}`);
}

// An action of the application asked from the page's origin with its login.
export async function controlAction(page, action, method = 'GET', pairs = null) {
  return page.evaluate(async ({ action: a, method: m, pairs: p }) => {
    const options = { method: m, cache: 'no-store' };
    let url = 'control.cgi?action=' + encodeURIComponent(a);
    if (m === 'POST') {
      const body = new URLSearchParams();
      body.append('action', a);
      if (p) p.forEach(([k, v]) => body.append(k, v));
      options.body = body;
      url = 'control.cgi';
    }
    const r = await fetch(url, options);
    return { status: r.status, text: await r.text() };
  }, { action, method, pairs });
}

export const tag = (xml, name) => (new RegExp(`<${name}>([^<]*)</${name}>`).exec(xml) || [])[1];

export async function loaded(page) {
  await page.waitForFunction(() => !document.getElementById('save').disabled);
}

// The page's message once it matches re. When it does not within timeout,
// a screenshot failed.png goes to failedShotDir (when given).
export async function waitMessage(page, re, { timeout = WAIT_MS, failedShotDir = null } = {}) {
  const message = async () => ((await page.textContent('#message')) || '').trim();
  try {
    await page.waitForFunction((src) => new RegExp(src).test(document.getElementById('message').textContent),
      re.source, { timeout });
  } catch (e) {
    if (failedShotDir) await shot(page, failedShotDir, 'failed.png');
    throw new Error(`the message did not become ${re}: "${await message()}"`);
  }
  return message();
}
