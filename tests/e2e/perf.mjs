#!/usr/bin/env node
// How the JPEG stream performs with the real web app, beside what limits it:
// a 1920×1080 Xvfb desktop whose test window shows one of the moving scenes
// (tests/support/screen_scenes.h), quillmar-host streaming it, and the
// controller page in headless Chromium drawing it. Then, with the browser
// gone, the same scenes from the host to our C++ controller (session_bench,
// as a child) and Chromium's own page-to-page data-channel rate
// (tests/interop/reference_bench.mjs). Prints figures only; it never fails on
// a number.
//
//   node tests/e2e/perf.mjs [--seconds N] [--paths direct,worldwide] [--scenes pattern,office]
//                                         (root; QUILLMAR_BUILD_DIR as for the tests)
//
// Scenes: "pattern", a picture scrolled across the whole screen (every pixel
// changes every frame); "office", a desktop with an editor whose text
// scrolls, a 320×180 video at 30 Hz and a moving pointer. Both by default.
//
// Paths: "direct", the phone on the PC's network; "worldwide", the phone on
// another network and every byte through a TURN server (coturn) that the
// connection service lends, as in tests/e2e/worldwide.test.mjs. Both by
// default, one after the other in the same run, when coturn is installed.
//
// Per scene and quality, over N seconds (default 20) after a short warm-up,
// in the page:
//   frames/s        frames the page drew and acknowledged, and p5, the 5th
//                   percentile of the per-second counts
//   bytes/frame     JPEG bytes per frame that reached the page
//   receive … rtt   p50 of the app's own figures (window.quillmarFrameStats):
//                   receiving a frame's chunks, decoding, drawing, and the
//                   acknowledgement's round trip; "n/a" when the app has none
//   ack p50         first chunk in to frame_ack out, seen from outside the app
//   host wait       the host's time waiting for acknowledgements per frame
//                   sent ("jpeg_ack_wait_ms" / "jpeg_frames")
//   host CPU        the host process's user+system CPU time per frame sent
// Against the limits:
//   host to C++     session_bench's frames/s for the same scene and quality:
//                   what the host sends when the receiver is never the holdup
//   ceiling f/s     Chromium's page-to-page rate ÷ the page's bytes/frame
//   limit           the lower of the two; page ÷ limit is how much of it the
//                   page gets. Goals: ≥ 85 % at "fast"; at "smooth" a steady
//                   30 frames/s (p5 ≥ 27) wherever the limit is 30 or more.
// Where the CPU goes, while the page is measured:
//   by process      ms of CPU per frame drawn: the host, the X server,
//                   Chromium's network service, its page (renderer: the
//                   WebRTC stack, the decoder, the page's script), its GPU
//                   process, the rest of Chromium, everything else
//   busy            the share of all cores in use (/proc/stat)
//   CPU f/s         the frame rate these costs allow with every core busy,
//                   and "free host", the same if the host cost nothing: on a
//                   machine where the browser fills the cores, no change to
//                   the host can take the page past it

import { execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { BUILD_DIR, Harness, sleep, unavailableReason } from './harness.mjs';
import { measureCeiling } from '../interop/reference_bench.mjs';

const qualities = ['saver', 'smooth', 'fast'];
const allScenes = ['pattern', 'office'];
const warmUpMs = 3000;
const fastGoal = 0.85;
const smoothRate = 30;
const steadyP5 = 27;  // a second or two short of 30 now and then is still steady
const sessionBench = path.join(BUILD_DIR, 'bench', 'session_bench');

const haveTurn = fs.existsSync('/usr/bin/turnserver');

function parseArgs(argv) {
  const usage = 'usage: perf.mjs [--seconds N] [--paths direct,worldwide] [--scenes pattern,office]';
  let seconds = 20;
  let paths = haveTurn ? ['direct', 'worldwide'] : ['direct'];
  let scenes = allScenes;
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--seconds' && i + 1 < argv.length) seconds = Number(argv[++i]);
    else if (argv[i] === '--paths' && i + 1 < argv.length) paths = argv[++i].split(',');
    else if (argv[i] === '--scenes' && i + 1 < argv.length) scenes = argv[++i].split(',');
    else throw new Error(`unknown argument ${argv[i]}; ${usage}`);
  }
  if (!(seconds > 0)) throw new Error('--seconds needs a positive number');
  if (!paths.length || paths.some((p) => p !== 'direct' && p !== 'worldwide')) {
    throw new Error('--paths takes direct, worldwide or both');
  }
  if (paths.includes('worldwide') && !haveTurn) throw new Error('the worldwide path needs coturn (turnserver)');
  if (!scenes.length || scenes.some((s) => !allScenes.includes(s))) throw new Error('--scenes takes pattern, office or both');
  return { seconds, paths, scenes };
}

// Every online core, as /proc/stat counts them (not only those this process may use).
const cores = fs.readFileSync('/proc/stat', 'utf8').split('\n').filter((l) => /^cpu\d+ /.test(l)).length;
const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;

// utime + stime of the process, in seconds.
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  // After "pid (comm) ", field 3 (state) is index 0; utime is field 14, stime 15.
  return (Number(fields[11]) + Number(fields[12])) / ticksPerSecond;
}

// Where the machine's CPU goes while a row is measured: every process's
// time, grouped by what it is, and how busy all cores were (/proc/stat).
const cpuGroups = ['host', 'X server', 'browser network', 'browser page', 'browser GPU', 'browser other', 'other'];
const groupOfPid = new Map();  // read once per process

function cpuGroup(pid, hostPid) {
  if (pid === hostPid) return 'host';
  if (groupOfPid.has(pid)) return groupOfPid.get(pid);
  // The program itself, not its first argument: Chromium rewrites its
  // command line into one string, whose arguments may hold slashes.
  let exe = '';
  try {
    exe = path.basename(fs.readlinkSync(`/proc/${pid}/exe`));
  } catch {
    // A kernel thread has none.
  }
  const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
  const has = (flag) => cmd.includes(flag);
  let group = 'other';
  if (exe === 'Xvfb') group = 'X server';
  else if (exe.startsWith('chrom')) {
    if (has('network.mojom.NetworkService')) group = 'browser network';
    else if (has('--type=renderer')) group = 'browser page';
    else if (has('--type=gpu-process')) group = 'browser GPU';
    else group = 'browser other';
  }
  groupOfPid.set(pid, group);
  return group;
}

function machineCpu(hostPid) {
  const procs = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const pid = Number(name);
    try {
      procs.set(pid, { group: cpuGroup(pid, hostPid), seconds: cpuSeconds(pid) });
    } catch {
      // It ended meanwhile.
    }
  }
  // user nice system idle iowait irq softirq steal; guest time is inside user.
  const ticks = fs.readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).slice(1, 9).map(Number);
  const all = ticks.reduce((a, b) => a + b, 0) / ticksPerSecond;
  const idle = (ticks[3] + ticks[4]) / ticksPerSecond;  // idle and iowait
  return { procs, all, busy: all - idle };
}

// CPU seconds by group between two snapshots, and the busy share of all cores.
function cpuBetween(a, b) {
  const seconds = Object.fromEntries(cpuGroups.map((g) => [g, 0]));
  for (const [pid, p] of b.procs) seconds[p.group] += p.seconds - (a.procs.get(pid)?.seconds ?? 0);
  return { seconds, busy: (b.busy - a.busy) / (b.all - a.all) };
}

// Nearest-rank percentile p (0..100) of the values; NaN for none.
function percentile(values, p) {
  if (!values?.length) return NaN;
  const v = [...values].sort((a, b) => a - b);
  return v[Math.min(v.length, Math.max(1, Math.ceil((p / 100) * v.length))) - 1];
}
const median = (values) => percentile(values, 50);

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

// Acknowledgements counted once a second for `seconds`, with the page's own
// clock, so a slow evaluate never bends a rate: the mean over the whole run
// and the rate of each whole second.
async function countPerSecond(page, seconds) {
  const sample = () => page.evaluate(() => ({ t: performance.now(), acks: window.quillmarE2E.acks }));
  const samples = [await sample()];
  const start = performance.now();
  const whole = Math.floor(seconds);
  for (let i = 1; i <= whole; i++) {
    await sleep(start + i * 1000 - performance.now());
    samples.push(await sample());
  }
  if (seconds > whole) {
    await sleep(start + seconds * 1000 - performance.now());
    samples.push(await sample());
  }
  const perSecond = [];
  for (let i = 1; i <= whole; i++) {
    const [a, b] = [samples[i - 1], samples[i]];
    perSecond.push(((b.acks - a.acks) * 1000) / (b.t - a.t));
  }
  const [first, last] = [samples[0], samples.at(-1)];
  return { fps: ((last.acks - first.acks) * 1000) / (last.t - first.t), perSecond };
}

// The app's own per-frame figures, when it keeps them.
const frameStats = {
  async reset(page) {
    return page.evaluate(() => {
      const s = window.quillmarFrameStats;
      if (typeof s?.snapshot !== 'function') return false;
      s.reset?.();
      return true;
    });
  },
  async medians(page) {
    const s = await page.evaluate(() => window.quillmarFrameStats?.snapshot?.() ?? null);
    const p50 = (key) => median(Array.isArray(s?.[key]) ? s[key] : []);
    return { receiveMs: p50('receiveMs'), decodeMs: p50('decodeMs'), drawMs: p50('drawMs'), ackRttMs: p50('ackRttMs') };
  },
};

async function measure(env, ctl, quality, seconds) {
  const page = ctl.page;
  if ((await page.inputValue('#quality')) !== quality) await page.selectOption('#quality', quality);
  await sleep(warmUpMs);
  const a = await snapshot(page);
  await page.evaluate(() => {
    window.quillmarE2E.ackWaits = [];
  });
  const haveStats = await frameStats.reset(page);
  const machine0 = machineCpu(env.host.child.pid);
  const t0 = performance.now();
  const { fps, perSecond } = await countPerSecond(page, seconds);
  const machine = cpuBetween(machine0, machineCpu(env.host.child.pid));
  const elapsed = (performance.now() - t0) / 1000;
  const perDrawn = (cpu) => (cpu * 1000) / (fps * elapsed);  // ms of CPU per frame drawn
  const allBusy = machine.busy * cores * elapsed;  // CPU seconds of every core
  const waits = await page.evaluate(() => window.quillmarE2E.ackWaits);
  const stats = haveStats ? await frameStats.medians(page) : {};
  const b = await snapshot(page);
  const sent = a.stream && b.stream ? b.stream.jpeg_frames - a.stream.jpeg_frames : NaN;
  const hostWaitMs = a.stream && b.stream ? b.stream.jpeg_ack_wait_ms - a.stream.jpeg_ack_wait_ms : NaN;
  const arrived = b.frames - a.frames;
  return {
    quality,
    mode: b.stream?.mode ?? '?',
    fps,
    fpsP5: percentile(perSecond, 5),
    bytesPerFrame: (b.frameBytes - a.frameBytes) / arrived,
    ...stats,
    ackMedianMs: median(waits),
    hostWaitPerFrameMs: hostWaitMs / sent,
    cpuPerFrameMs: (machine.seconds.host * 1000) / sent,
    cpuPercent: (machine.seconds.host / elapsed) * 100,
    // Per frame drawn, by group; and the rate these costs allow with every
    // core busy, with and without the host's share.
    cpuByGroupMs: Object.fromEntries(cpuGroups.map((g) => [g, perDrawn(machine.seconds[g])])),
    busy: machine.busy,
    cpuBoundFps: (cores * 1000) / perDrawn(allBusy),
    freeHostFps: (cores * 1000) / perDrawn(allBusy - machine.seconds.host),
  };
}

// One path's session, measured for every scene at every quality; the rows,
// the page's script errors, and for the worldwide path what coturn relayed.
async function measurePath(route, scenes, seconds) {
  const worldwide = route === 'worldwide';
  const env = await Harness.start({ width: 1920, height: 1080, worldwide });
  try {
    const show = async (scene) => {
      const from = env.window.mark();
      env.window.command(scene);
      await env.window.waitEvents((evs) => evs.some((e) => e.event === 'pattern' && e.scene === scene),
        { from, what: `the ${scene} scene` });
    };
    await show(scenes[0]);
    const ctl = await env.controller({ viewport: { width: 1280, height: 800 } });
    if (worldwide) await ctl.signIn(env.relay, 'Perf');  // relays are lent to a signed-in account only
    await env.host.ask(ctl, { name: 'Perf browser', quality: 'saver', worldwide });
    env.host.send('a');
    await ctl.waitSession();

    const rows = [];
    for (const scene of scenes) {
      await show(scene);
      for (const q of qualities) {
        process.stderr.write(`perf: ${route}, ${scene}, ${q} for ${seconds} s…\n`);
        rows.push({ path: route, scene, ...(await measure(env, ctl, q, seconds)) });
      }
    }
    await env.host.endAccess();
    await ctl.close();
    await sleep(2000);  // coturn logs a session's totals when its allocation goes
    const relayed = worldwide ? [...env.turn.relayed().values()].reduce((a, b) => a + b, 0) : null;
    return { rows, relayed, pageErrors: [...new Set(ctl.pageErrors)] };
  } finally {
    await env.stop();
  }
}

// session_bench's rows for one scene, by quality, or why there are none.
function hostRates(scene, seconds) {
  if (!fs.existsSync(sessionBench)) {
    return Promise.resolve({ error: `${sessionBench} is missing (build session_bench in ${BUILD_DIR})` });
  }
  const s = String(Math.max(1, Math.round(seconds)));
  const args = ['--scene', scene, '--quality', qualities.join(','), '--seconds', s, '--fast-seconds', s, '--json'];
  process.stderr.write(`perf: host to the C++ controller (session_bench), ${scene}, ${s} s per quality…\n`);
  return new Promise((resolve) => {
    execFile(sessionBench, args, { timeout: (qualities.length * (Number(s) + 60) + 60) * 1000, maxBuffer: 1 << 20 },
      (error, stdout, stderr) => {
        const byQuality = new Map();
        for (const line of stdout.split('\n')) {
          try {
            const row = JSON.parse(line);
            if (row.scene === scene && row.quality) byQuality.set(row.quality, row);
          } catch {
            // Not one of its rows.
          }
        }
        const why = error ? `session_bench ${scene} ended badly (${error.signal ?? `status ${error.code}`}): ` +
          `${stderr.trim().split('\n').slice(-3).join(' / ') || 'no message'}` : null;
        resolve({ byQuality, error: why });
      });
  });
}

// The best of reference_bench's runs, in bytes/s, or why there is none.
async function browserCeiling(seconds) {
  process.stderr.write(`perf: Chromium page to page (reference_bench), ${seconds} s per run…\n`);
  try {
    const { version, results } = await measureCeiling({ seconds });
    const best = results.reduce((a, b) => (b.bytesPerSecond > a.bytesPerSecond ? b : a));
    return { version, bytesPerSecond: best.bytesPerSecond, window: best.window, results };
  } catch (e) {
    return { error: `the browser ceiling could not be measured: ${e.message}` };
  }
}

const fmt = (v, digits = 1) => (Number.isFinite(v) ? v.toFixed(digits) : 'n/a');
const ms = (v) => (Number.isFinite(v) ? `${v.toFixed(1)} ms` : 'n/a');
const kib = (v) => (Number.isFinite(v) ? `${(v / 1024).toFixed(0)} KiB` : 'n/a');
const pct = (v) => (Number.isFinite(v) ? `${(v * 100).toFixed(0)} %` : 'n/a');

function table(header, rows, textColumns = 1) {
  const lines = [header, ...rows];
  const widths = header.map((_, i) => Math.max(...lines.map((l) => l[i].length)));
  return lines.map((l) => l.map((c, i) => (i < textColumns ? c.padEnd(widths[i]) : c.padStart(widths[i]))).join('  '))
    .join('\n');
}

// The limit each page row is held against: the host's own rate for the
// scene and quality, and the frames the browser's ceiling carries at the
// page's bytes/frame.
function withLimits(row, host, ceiling) {
  const bench = host[row.scene]?.byQuality?.get(row.quality);
  const hostFps = bench && !bench.error ? bench.fps : NaN;
  const ceilingFps = ceiling.bytesPerSecond / row.bytesPerFrame;
  const limit = Math.min(Number.isFinite(hostFps) ? hostFps : Infinity, Number.isFinite(ceilingFps) ? ceilingFps : Infinity);
  const limitFps = Number.isFinite(limit) ? limit : NaN;
  return { ...row, hostFps, hostBytesPerFrame: bench?.bytes_per_frame ?? NaN, ceilingFps, limitFps,
    share: row.fps / limitFps };
}

function goals(rows) {
  const out = [];
  for (const r of rows) {
    const where = `${r.path}, ${r.scene}, ${r.quality}:`;
    if (r.quality === 'fast') {
      const met = r.share >= fastGoal ? 'met' : 'not met';
      out.push(`${where} ${fmt(r.fps)} of ${fmt(r.limitFps)} frames/s the limit allows = ${pct(r.share)} ` +
        `(goal ≥ ${fastGoal * 100} %): ${Number.isFinite(r.share) ? met : 'n/a'}`);
    } else if (r.quality === 'smooth') {
      const rates = `mean ${fmt(r.fps)}, p5 ${fmt(r.fpsP5)} frames/s`;
      if (!(r.limitFps >= smoothRate)) {
        out.push(`${where} ${rates}; the limit allows only ${fmt(r.limitFps)} frames/s, so 30 is out of reach ` +
          `(${pct(r.share)} of the limit)`);
      } else {
        const steady = r.fpsP5 >= steadyP5 && r.fps >= smoothRate - 1;
        out.push(`${where} ${rates}; the limit allows ${fmt(r.limitFps)}: steady ${smoothRate} frames/s ` +
          `(p5 ≥ ${steadyP5}): ${steady ? 'yes' : 'no'}`);
      }
    }
  }
  return out;
}

async function main() {
  const { seconds, paths, scenes } = parseArgs(process.argv.slice(2));
  const reason = unavailableReason();
  if (reason) {
    console.log(`perf: cannot run here: ${reason}`);
    return;
  }
  const load = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  const pageRows = [];
  const notes = [];
  for (const p of paths) {
    const result = await measurePath(p, scenes, seconds);
    pageRows.push(...result.rows);
    if (result.relayed !== null) notes.push(`worldwide: coturn relayed ${(result.relayed / 1e6).toFixed(1)} MB in all`);
    // A page that drew nothing usually threw; say what, so a 0 is not taken for a speed.
    for (const e of result.pageErrors.slice(0, 3)) notes.push(`${p}: the page threw: ${e}`);
  }
  // One after another with the browser gone, so none takes the others' CPU.
  const host = {};
  for (const scene of scenes) {
    host[scene] = await hostRates(scene, seconds);
    if (host[scene].error) notes.push(host[scene].error);
  }
  const ceiling = await browserCeiling(Math.min(seconds, 10));
  if (ceiling.error) notes.push(ceiling.error);
  const rows = pageRows.map((r) => withLimits(r, host, ceiling));

  console.log(`JPEG stream at 1920×1080, ${seconds} s per row, page viewport 1280×800, headless Chromium ` +
    `(software), ${fmtCores()} shared by host, X server, browser, coturn and this harness; load average at the ` +
    `start ${load}`);
  const quality = (r) => (r.mode === r.quality || r.mode === '?' ? r.quality : `${r.quality} (host: ${r.mode})`);
  console.log('\nIn the page');
  console.log(table(
    ['path', 'scene', 'quality', 'frames/s', 'p5', 'bytes/frame', 'receive', 'decode', 'draw', 'ack rtt', 'ack p50',
      'host wait', 'host CPU/frame', 'host CPU'],
    rows.map((r) => [r.path, r.scene, quality(r), fmt(r.fps), fmt(r.fpsP5), kib(r.bytesPerFrame), ms(r.receiveMs),
      ms(r.decodeMs), ms(r.drawMs), ms(r.ackRttMs), ms(r.ackMedianMs), ms(r.hostWaitPerFrameMs), ms(r.cpuPerFrameMs),
      `${fmt(r.cpuPercent, 0)} %`]),
    3,
  ));
  const ceilingText = ceiling.error ? 'n/a'
    : `${(ceiling.bytesPerSecond / 1e6).toFixed(2)} MB/s (Chromium ${ceiling.version}, page to page, ` +
      `16 KiB messages, ${ceiling.window / 1024} KiB window)`;
  console.log(`\nAgainst the limits; browser ceiling ${ceilingText}`);
  console.log(table(
    ['path', 'scene', 'quality', 'page f/s', 'bytes/frame', 'host to C++ f/s', 'its bytes/frame', 'ceiling f/s',
      'limit f/s', 'page/limit'],
    rows.map((r) => [r.path, r.scene, r.quality, fmt(r.fps), kib(r.bytesPerFrame), fmt(r.hostFps),
      kib(r.hostBytesPerFrame), fmt(r.ceilingFps), fmt(r.limitFps), pct(r.share)]),
    3,
  ));
  console.log(`\nWhere the CPU goes: ms of CPU per frame drawn, by process, while the page was measured; busy: ` +
    `the share of all ${fmtCores()} in use; CPU f/s: the frame rate these costs allow with every core busy; ` +
    `free host: the same if the host cost nothing`);
  console.log(table(
    ['path', 'scene', 'quality', ...cpuGroups, 'busy', 'CPU f/s', 'free host'],
    rows.map((r) => [r.path, r.scene, r.quality, ...cpuGroups.map((g) => fmt(r.cpuByGroupMs?.[g])), pct(r.busy),
      fmt(r.cpuBoundFps), fmt(r.freeHostFps)]),
    3,
  ));
  console.log('\nGoals');
  for (const g of goals(rows)) console.log(g);
  console.log('\nreceive, decode, draw, ack rtt: p50 of window.quillmarFrameStats (n/a where the page keeps none). ' +
    'ack p50: first chunk in to frame_ack out, seen from outside the app. host wait: the host\'s ' +
    'jpeg_ack_wait_ms per frame sent. host CPU: /proc utime+stime per frame sent. host to C++: session_bench, ' +
    'the host on loopback to our C++ controller, same scene and quality. ceiling f/s: the browser ceiling ÷ ' +
    'the page\'s bytes/frame. limit: the lower of the two.');
  for (const n of notes) console.log(n);
}

function fmtCores() {
  return `${cores} core${cores === 1 ? '' : 's'}`;
}

main().catch((e) => {
  console.error(`perf: ${e.stack ?? e}`);
  process.exitCode = 1;
});
