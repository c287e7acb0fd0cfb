// Shared set-up of the browser tests: the page served by velmora-serve (or the
// stand-in server), headless system Chromium driven by playwright-core, and a
// stub of the native message handler that records what the page posts.

import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const projectRoot = path.resolve(here, '../..');
export const webRoot = process.env.VELMORA_WEB_ROOT || path.join(projectRoot, 'Velmora/Web');
export const artifacts = process.env.VELMORA_ARTIFACTS || path.join(here, 'artifacts');

export const COLLAPSED = { width: 220, height: 80 };
export const EXPANDED = { width: 560, height: 660 };

export function findChromium() {
  const chosen = process.env.VELMORA_CHROMIUM;
  if (chosen) {
    try {
      fs.accessSync(chosen, fs.constants.X_OK);
      return chosen;
    } catch {
      return '';
    }
  }
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch {
      // try the next name
    }
  }
  return '';
}

export function loadPlaywright() {
  try {
    return createRequire(path.join(here, 'package.json'))('playwright-core');
  } catch {
    return null;
  }
}

// Why the browser tests cannot run here, or '' when they can.
export function missingPrerequisite() {
  if (!loadPlaywright()) return 'playwright-core is not installed (run scripts/bootstrap)';
  if (!findChromium()) {
    return process.env.VELMORA_CHROMIUM
      ? `VELMORA_CHROMIUM (${process.env.VELMORA_CHROMIUM}) is not an executable`
      : 'no chromium found (apt-get install chromium, or set VELMORA_CHROMIUM)';
  }
  return '';
}

// CI machines are set up by scripts/bootstrap, so there a missing browser is a
// broken machine, not a reason to skip.
export function onCI(env = process.env) {
  const v = (env.CI || '').trim().toLowerCase();
  return v !== '' && v !== '0' && v !== 'false';
}

// Declares a suite whose tests share one server and one browser. body gets an
// object whose open(options) opens the page in a new tab (see openPage); the
// server and browser are there once the suite's set-up has run. Without the
// prerequisites the suite is skipped on a developer's machine and fails on CI.
export function browserSuite(name, body) {
  const missing = missingPrerequisite();
  if (missing && onCI()) {
    describe(name, () => {
      test('browser test prerequisites', () => {
        assert.fail(`${missing}; CI is set, so the browser tests must run`);
      });
    });
    return;
  }
  describe(name, { skip: missing ? `browser tests skipped: ${missing}` : false }, () => {
    const env = {
      server: null,
      browser: null,
      open: (options) => openPage(env.browser, env.server, options),
    };
    before(async () => {
      env.server = await startServer();
      env.browser = await launchBrowser();
    });
    after(async () => {
      await env.browser?.close();
      env.server?.stop();
    });
    body(env);
  });
}

// Starts the server on webRoot; resolves to { url, stop }.
export function startServer() {
  const command = process.env.VELMORA_SERVE;
  const child = command
    ? spawn(command, [webRoot], { stdio: ['ignore', 'pipe', 'inherit'] })
    : spawn(process.execPath, [path.join(here, 'serve.mjs'), webRoot], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`server did not start: ${out}`)), 10000);
    child.on('exit', (code) => reject(new Error(`server exited with ${code}: ${out}`)));
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /http:\/\/127\.0\.0\.1:(\d+)\//.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve({ url: m[0], stop: () => child.kill('SIGTERM') });
      }
    });
  });
}

export const CHROMIUM_ARGS = [
  '--headless=new',
  '--use-angle=swiftshader',
  '--enable-unsafe-swiftshader',
  '--ignore-gpu-blocklist',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-default-apps',
  '--disable-extensions',
  '--mute-audio',
];

export async function launchBrowser(extraArgs = []) {
  const { chromium } = loadPlaywright();
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: findChromium(),
    headless: true,
    args: [...CHROMIUM_ARGS, ...extraArgs],
    viewport: COLLAPSED,
    deviceScaleFactor: 1,
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

// Runs before any of the page's scripts: the native handler stub, and
// recorders for policy violations.
export function recorders() {
  window.__posted = [];
  window.__violations = [];
  window.webkit = {
    messageHandlers: {
      native: { postMessage: (message) => window.__posted.push(JSON.parse(JSON.stringify(message))) },
    },
  };
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
}

function noWebGL() {
  const original = HTMLCanvasElement.prototype.getContext;
  HTMLCanvasElement.prototype.getContext = function getContext(kind, ...rest) {
    if (/webgl/i.test(kind)) return null;
    return original.call(this, kind, ...rest);
  };
}

// Opens the page in a new tab of the browser. Returns helpers around it.
export async function openPage(browser, server, { viewport = COLLAPSED, webgl = true, clock = false } = {}) {
  const page = await browser.context.newPage();
  await page.setViewportSize(viewport);
  const errors = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error' || msg.type() === 'warning') errors.push(`${msg.type()}: ${msg.text()}`);
  });
  page.on('pageerror', (err) => errors.push(`pageerror: ${err.message}`));
  await page.addInitScript(recorders);
  if (!webgl) await page.addInitScript(noWebGL);
  const start = 1_700_000_000_000;
  if (clock) await page.clock.install({ time: start });
  const response = await page.goto(`${server.url}companion/index.html`);
  // Module scripts have run by the load event; polling would need the page's
  // timers, which a fake clock holds still.
  if (!(await page.evaluate(() => window.__posted.some((m) => m.action === 'ready')))) {
    await page.waitForFunction(() => window.__posted.some((m) => m.action === 'ready'), null, { polling: 50, timeout: 5000 });
  }
  // From here on the page's time moves only when a test runs the clock.
  if (clock) await page.clock.pauseAt(start + 60_000);
  return {
    page,
    response,
    errors,
    posted: () => page.evaluate(() => window.__posted),
    clearPosted: () => page.evaluate(() => { window.__posted.length = 0; }),
    violations: () => page.evaluate(() => window.__violations),
    send: (packet) => page.evaluate((p) => window.receiveNative(p), packet),
    state: () => page.evaluate(() => window.companionState()),
    actions: async (name) => (await page.evaluate(() => window.__posted)).filter((m) => !name || m.action === name),
  };
}

export function saveShot(name) {
  fs.mkdirSync(artifacts, { recursive: true });
  return path.join(artifacts, name);
}

// The RGBA bytes of `box` ({x, y, width, height}) of a PNG screenshot, decoded
// by the page itself so no image library is needed here.
export function shotPixels(page, shot, box) {
  return page.evaluate(async ({ b64, box }) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const ctx = c.getContext('2d');
    ctx.drawImage(img, 0, 0);
    return Array.from(ctx.getImageData(box.x, box.y, box.width, box.height).data);
  }, { b64: shot.toString('base64'), box });
}
