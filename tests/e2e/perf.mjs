#!/usr/bin/env node
// How the JPEG stream performs with the real web app: a 1920×1080 Xvfb
// desktop whose test window shows a moving picture across the whole screen,
// quillmar-host streaming it, and the controller page in headless Chromium
// drawing it. Prints figures only; it never fails on a number.
//
//   node tests/e2e/perf.mjs [--seconds N] [--paths direct,worldwide]
//                                         (root; QUILLMAR_BUILD_DIR as for the tests)
//
// Paths: "direct", the phone on the PC's network; "worldwide", the phone on
// another network and every byte through a TURN server (coturn) that the
// connection service lends, as in tests/e2e/worldwide.test.mjs. Both by
// default, one after the other in the same run, when coturn is installed.
//
// Per quality, over N seconds (default 20) after a short warm-up:
//   frames/s        frames the page drew and acknowledged
//   ack p50         median time in the page from a frame's first chunk to its
//                   acknowledgement being sent (reassembly, decode, draw)
//   host wait       the host's own figure: time its stream spent waiting for
//                   acknowledgements, per frame sent ("jpeg_ack_wait_ms" / "jpeg_frames")
//   host CPU        the host process's user+system CPU time per frame sent
//   bytes/frame     JPEG bytes per frame that reached the page
//   host CPU/MB     the host's CPU time per MB of JPEG that reached the page

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import { Harness, sleep, unavailableReason } from './harness.mjs';

const qualities = ['saver', 'smooth', 'fast'];
const warmUpMs = 3000;

const haveTurn = fs.existsSync('/usr/bin/turnserver');

function parseArgs(argv) {
  let seconds = 20;
  let paths = haveTurn ? ['direct', 'worldwide'] : ['direct'];
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--seconds' && i + 1 < argv.length) seconds = Number(argv[++i]);
    else if (argv[i] === '--paths' && i + 1 < argv.length) paths = argv[++i].split(',');
    else throw new Error(`unknown argument ${argv[i]}; usage: perf.mjs [--seconds N] [--paths direct,worldwide]`);
  }
  if (!(seconds > 0)) throw new Error('--seconds needs a positive number');
  if (!paths.length || paths.some((p) => p !== 'direct' && p !== 'worldwide')) {
    throw new Error('--paths takes direct, worldwide or both');
  }
  if (paths.includes('worldwide') && !haveTurn) throw new Error('the worldwide path needs coturn (turnserver)');
  return { seconds, paths };
}

const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;

// utime + stime of the process, in seconds.
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  // After "pid (comm) ", field 3 (state) is index 0; utime is field 14, stime 15.
  return (Number(fields[11]) + Number(fields[12])) / ticksPerSecond;
}

function median(values) {
  if (!values.length) return NaN;
  const v = [...values].sort((a, b) => a - b);
  const mid = Math.floor(v.length / 2);
  return v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// The page's counters and, through a ping of our own, the host's statistics.
async function snapshot(page) {
  const before = await page.evaluate(() => window.quillmarE2E.pong ?? null);
  await page.evaluate(() => window.quillmarE2E.ping());
  await page.waitForFunction((prev) => {
    const p = window.quillmarE2E.pong;
    return p && p !== prev && JSON.stringify(p) !== JSON.stringify(prev);
  }, before, { timeout: 10000 }).catch(() => {});
  return page.evaluate(() => {
    const l = window.quillmarE2E;
    return { acks: l.acks, frames: l.frames, frameBytes: l.frameBytes, stream: l.pong?.stream ?? null };
  });
}

async function measure(env, ctl, quality, seconds) {
  const page = ctl.page;
  if ((await page.inputValue('#quality')) !== quality) await page.selectOption('#quality', quality);
  await sleep(warmUpMs);
  const a = await snapshot(page);
  await page.evaluate(() => {
    window.quillmarE2E.ackWaits = [];
  });
  const cpu0 = cpuSeconds(env.host.child.pid);
  const t0 = performance.now();
  await sleep(seconds * 1000);
  const cpu1 = cpuSeconds(env.host.child.pid);
  const elapsed = (performance.now() - t0) / 1000;
  const waits = await page.evaluate(() => window.quillmarE2E.ackWaits);
  const b = await snapshot(page);
  const drawn = b.acks - a.acks;
  const sent = a.stream && b.stream ? b.stream.jpeg_frames - a.stream.jpeg_frames : NaN;
  const hostWaitMs = a.stream && b.stream ? b.stream.jpeg_ack_wait_ms - a.stream.jpeg_ack_wait_ms : NaN;
  const arrived = b.frames - a.frames;
  const megabytes = (b.frameBytes - a.frameBytes) / 1e6;
  return {
    quality,
    mode: b.stream?.mode ?? '?',
    fps: drawn / elapsed,
    ackMedianMs: median(waits),
    hostWaitPerFrameMs: hostWaitMs / sent,
    cpuPerFrameMs: ((cpu1 - cpu0) * 1000) / sent,
    cpuPercent: ((cpu1 - cpu0) / elapsed) * 100,
    bytesPerFrame: (b.frameBytes - a.frameBytes) / arrived,
    cpuPerMBMs: ((cpu1 - cpu0) * 1000) / megabytes,
    sent,
  };
}

function table(rows) {
  const fmt = (v, digits = 1) => (Number.isFinite(v) ? v.toFixed(digits) : 'n/a');
  const lines = [
    ['path', 'quality', 'frames/s', 'ack p50 (page)', 'host wait/frame', 'host CPU/frame', 'host CPU', 'bytes/frame',
      'host CPU/MB'],
    ...rows.map((r) => [
      r.path,
      r.mode === r.quality ? r.quality : `${r.quality} (host: ${r.mode})`,
      fmt(r.fps),
      `${fmt(r.ackMedianMs)} ms`,
      `${fmt(r.hostWaitPerFrameMs)} ms`,
      `${fmt(r.cpuPerFrameMs)} ms`,
      `${fmt(r.cpuPercent, 0)} %`,
      `${fmt(r.bytesPerFrame / 1024, 0)} KiB`,
      `${fmt(r.cpuPerMBMs)} ms`,
    ]),
  ];
  const widths = lines[0].map((_, i) => Math.max(...lines.map((l) => l[i].length)));
  return lines.map((l) => l.map((c, i) => (i < 2 ? c.padEnd(widths[i]) : c.padStart(widths[i]))).join('  ')).join('\n');
}

// One path's session, measured at every quality; the rows, and for the
// worldwide path what coturn relayed.
async function measurePath(path, seconds) {
  const worldwide = path === 'worldwide';
  const env = await Harness.start({ width: 1920, height: 1080, worldwide });
  try {
    const from = env.window.mark();
    env.window.command('pattern');
    await env.window.waitEvents((evs) => evs.some((e) => e.event === 'pattern' && e.on), { from, what: 'the pattern' });

    const ctl = await env.controller({ viewport: { width: 1280, height: 800 } });
    if (worldwide) await ctl.signIn(env.relay, 'Perf');  // relays are lent to a signed-in account only
    await env.host.ask(ctl, { name: 'Perf browser', quality: 'saver', worldwide });
    env.host.send('a');
    await ctl.waitSession();

    const rows = [];
    for (const q of qualities) {
      process.stderr.write(`perf: ${path}, ${q} for ${seconds} s…\n`);
      rows.push({ path, ...(await measure(env, ctl, q, seconds)) });
    }
    await env.host.endAccess();
    await ctl.close();
    await sleep(2000);  // coturn logs a session's totals when its allocation goes
    const relayed = worldwide ? [...env.turn.relayed().values()].reduce((a, b) => a + b, 0) : null;
    return { rows, relayed };
  } finally {
    await env.stop();
  }
}

async function main() {
  const { seconds, paths } = parseArgs(process.argv.slice(2));
  const reason = unavailableReason();
  if (reason) {
    console.log(`perf: cannot run here: ${reason}`);
    return;
  }
  const rows = [];
  const notes = [];
  for (const p of paths) {
    const result = await measurePath(p, seconds);
    rows.push(...result.rows);
    if (result.relayed !== null) notes.push(`worldwide: coturn relayed ${(result.relayed / 1e6).toFixed(1)} MB in all`);
  }
  console.log(`JPEG stream, 1920×1080 moving picture, ${seconds} s per quality, page viewport 1280×800, ` +
    `headless Chromium (software), ${fmtCores()} shared by host, X server, browser, coturn and this harness`);
  console.log(table(rows));
  console.log('ack p50: page side, first chunk in to frame_ack out. host wait: the host\'s jpeg_ack_wait_ms ' +
    'per frame sent. host CPU: /proc utime+stime per frame sent, and per MB of JPEG the page received.');
  for (const n of notes) console.log(n);
}

function fmtCores() {
  const n = os.availableParallelism();
  return `${n} core${n === 1 ? '' : 's'}`;
}

main().catch((e) => {
  console.error(`perf: ${e.stack ?? e}`);
  process.exitCode = 1;
});
