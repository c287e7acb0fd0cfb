// Cost of the companion page in headless Chromium with software WebGL
// (SwiftShader): frames drawn per second and CPU seconds per second of the
// whole browser (all its processes), for every shape, collapsed and expanded,
// at both qualities; the median cost of one receiveNative call with a full
// packet; and the time from navigation to "ready".
//
// Usage: bench/run page [--seconds N] [--json FILE]
//          [--modes collapsed,expanded] [--qualities detail,compact] [--shapes 0,1,2,4,5]
// Needs what the page tests need (scripts/bootstrap). Uses velmora-serve when
// VELMORA_SERVE names it, else the tests' stand-in server.

import fs from 'node:fs';
import { execFileSync } from 'node:child_process';
import {
  startServer, loadPlaywright, findChromium, CHROMIUM_ARGS, recorders, COLLAPSED, EXPANDED, missingPrerequisite,
} from '../../tests/page/harness.mjs';
import { packet, ARTWORK, TRACK_KEY } from '../../tests/page/fixtures.mjs';

const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const seconds = Number(opt('--seconds', 3));
const jsonOut = opt('--json', '');
const list = (name, fallback) => opt(name, fallback).split(',').filter(Boolean);
const modes = list('--modes', 'collapsed,expanded');
const qualities = list('--qualities', 'detail,compact');
const shapes = list('--shapes', '0,1,2,4,5').map(Number);

const missing = missingPrerequisite();
if (missing) {
  console.error(`measure: ${missing}`);
  process.exit(2);
}

const TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;

function descendants(pid) {
  const all = fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d));
  const parent = new Map();
  for (const d of all) {
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parent.set(Number(d), Number(fields[1]));
    } catch {
      // the process ended meanwhile
    }
  }
  const out = [pid];
  for (let i = 0; i < out.length; i++) {
    for (const [child, p] of parent) if (p === out[i]) out.push(child);
  }
  return out;
}

function cpuSeconds(rootPid) {
  let ticks = 0;
  for (const pid of descendants(rootPid)) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks += Number(fields[11]) + Number(fields[12]); // utime + stime
    } catch {
      // the process ended meanwhile
    }
  }
  return ticks / TICKS;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const { chromium } = loadPlaywright();
const server = await startServer();
// The server is a child process: stop it however the run ends.
process.on('exit', () => server.stop());
// A tag on the command line finds the browser's own process in /proc.
const tag = `--velmora-measure=${process.pid}`;
const browser = await chromium.launch({ executablePath: findChromium(), headless: true, args: [...CHROMIUM_ARGS, tag] });
const rootPid = fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d)).map(Number).find((pid) => {
  try {
    const argv = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    return argv.includes(tag) && !argv.some((a) => a.startsWith('--type='));
  } catch {
    return false;
  }
});
if (!rootPid) throw new Error('browser process not found');
const results = { rendering: [], receiveNativeUs: null, readyMs: null };

async function open(viewport) {
  const context = await browser.newContext({ viewport, deviceScaleFactor: 1 });
  const page = await context.newPage();
  await page.addInitScript(recorders);
  await page.addInitScript(() => {
    const post = window.webkit.messageHandlers.native.postMessage;
    window.webkit.messageHandlers.native.postMessage = (m) => {
      if (m && m.action === 'ready') window.__readyAt = performance.now();
      post(m);
    };
  });
  await page.goto(`${server.url}companion/index.html`);
  await page.waitForFunction(() => window.__readyAt !== undefined);
  return { context, page };
}

try {
  // Navigation to "ready", over a few fresh loads.
  const readies = [];
  for (let i = 0; i < 5; i++) {
    const { context, page } = await open(COLLAPSED);
    readies.push(await page.evaluate(() => window.__readyAt));
    await context.close();
  }
  results.readyMs = Math.round(median(readies) * 10) / 10;

  const layouts = [['collapsed', COLLAPSED], ['expanded', EXPANDED]].filter(([m]) => modes.includes(m));
  for (const [mode, viewport] of layouts) {
    const { context, page } = await open(viewport);
    for (const quality of qualities) {
      for (const shape of shapes) {
        const make = () => packet({
          app: { expanded: mode === 'expanded', settings: { shape, quality } },
          audio: { state: 'signal' },
          music: { artwork: ARTWORK, artworkTrackKey: TRACK_KEY },
        });
        // Feed packets from inside the page at the native cadence (60 or 30 a second).
        const cadence = mode === 'expanded' ? 1000 / 60 : 1000 / 30;
        await page.evaluate(({ p, cadence }) => {
          clearInterval(window.__feed);
          window.__feed = setInterval(() => {
            p.nativeTime += cadence / 1000;
            window.receiveNative(p);
          }, cadence);
        }, { p: make(), cadence });
        await page.waitForTimeout(1500); // cross-fade and shader warm-up
        const f0 = (await page.evaluate(() => window.companionState())).framesDrawn;
        const c0 = cpuSeconds(rootPid);
        const t0 = performance.now();
        await page.waitForTimeout(seconds * 1000);
        const elapsed = (performance.now() - t0) / 1000;
        const f1 = (await page.evaluate(() => window.companionState())).framesDrawn;
        const c1 = cpuSeconds(rootPid);
        const row = {
          mode, quality, shape,
          fps: Math.round(((f1 - f0) / elapsed) * 10) / 10,
          cpuPerSecond: Math.round(((c1 - c0) / elapsed) * 100) / 100,
        };
        results.rendering.push(row);
        console.log(`${mode.padEnd(9)} ${quality.padEnd(7)} shape ${shape}: ${String(row.fps).padStart(5)} fps, ` +
          `${row.cpuPerSecond.toFixed(2)} CPU s/s`);
      }
    }
    await page.evaluate(() => clearInterval(window.__feed));
    if (mode === 'expanded') {
      // One receiveNative with a full packet (artwork, inspection nodes, spectrum).
      const full = packet({ app: { expanded: true }, audio: { state: 'signal' }, music: { artwork: ARTWORK, artworkTrackKey: TRACK_KEY } });
      results.receiveNativeUs = await page.evaluate((p) => {
        const json = JSON.stringify(p);
        // The page's clock is coarse, so each sample is the mean of a batch of
        // calls; the figure is the median over the batches.
        const batch = 25;
        const times = [];
        for (let b = 0; b < 60; b++) {
          // Parsed beforehand, as each native evaluation brings a new object.
          const packets = Array.from({ length: batch }, (_, i) => {
            const x = JSON.parse(json);
            x.nativeTime += b * batch + i;
            x.audio.rms = 0.1 + (i % 7) * 0.01;
            return x;
          });
          const t = performance.now();
          for (const x of packets) window.receiveNative(x);
          times.push((performance.now() - t) / batch);
        }
        times.sort((a, b) => a - b);
        return Math.round(times[30] * 1000 * 10) / 10;
      }, full);
    }
    await context.close();
  }
  console.log(`receiveNative, full packet: median ${results.receiveNativeUs} µs`);
  console.log(`navigation to "ready": median ${results.readyMs} ms`);
  if (jsonOut) fs.writeFileSync(jsonOut, JSON.stringify(results, null, 2));
} finally {
  await browser.close();
  server.stop();
}
