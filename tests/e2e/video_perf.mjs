#!/usr/bin/env node
// How the screen as H.264 video performs beside the JPEG stream, with the
// real web app in headless Chromium, at 1920×1080. Prints figures only; it
// never fails on a number.
//
//   node tests/e2e/video_perf.mjs [--seconds N]   (root; QUILLMAR_BUILD_DIR as for the tests)
//
// The test window draws a frame counter 120 times a second (--counter) as
// black and white cells and prints when each one was on the X screen. The
// page reads the counter back from what it shows (requestVideoFrameCallback
// on the video; the animation frame after each draw into the JPEG canvas)
// and from what its decoder puts out (a MediaStreamTrackProcessor on a clone
// of the track; the JPEG canvas draw itself). One session with the system's
// FFmpeg, then one with a JPEG-only host, both at "fast" on a still screen
// and on the moving picture, and the video at "smooth" and "saver" too.
// Per row, over N seconds (default 10) after a warm-up: latency p50/p95 and
// distinct counters per second, the host's and its encoder's CPU, the bytes
// per second that reached the page. Then the video's bit rate every 250 ms
// around 2 seconds of 10 % loss (netem on the host's veth end, or nftables
// at the browser's end where the kernel has no netem), and how long it takes to come back to 90 %.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import { Harness, WAIT_MS, sleep, unavailableReason } from './harness.mjs';

const counterHz = 120;
const warmUpMs = 3000;
const sampleMs = 250;
const lossPercent = 10;
const lossMs = 2000;
const beforeMs = 5000;
const recoveryLimitMs = 40000;
const goal = { medianMs: 50, fps: 55, ratio: 3 };

function parseArgs(argv) {
  let seconds = 10;
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--seconds' && i + 1 < argv.length) seconds = Number(argv[++i]);
    else throw new Error(`unknown argument ${argv[i]}; usage: video_perf.mjs [--seconds N]`);
  }
  if (!(seconds > 0)) throw new Error('--seconds needs a positive number');
  return { seconds };
}

// ---- the host's CPU and its encoder's ---------------------------------------

const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;

function procStat(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    // After "pid (comm) ": state, ppid, …, utime (index 11), stime, cutime, cstime.
    return {
      comm: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')),
      ppid: Number(f[1]),
      own: (Number(f[11]) + Number(f[12])) / ticksPerSecond,
      reaped: (Number(f[13]) + Number(f[14])) / ticksPerSecond,
    };
  } catch {
    return null;
  }
}

// The encoder is whatever the host runs as a child; a child that ended and
// was reaped lives on in the host's cutime/cstime, so restarts count too.
function cpuSample(hostPid) {
  const host = procStat(hostPid);
  let encoder = host?.reaped ?? NaN;
  const children = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const s = procStat(name);
    if (s?.ppid === hostPid) {
      encoder += s.own + s.reaped;
      children.push(s.comm);
    }
  }
  return { at: performance.now(), host: host?.own ?? NaN, encoder, children };
}

// All cores' busy share since the last call's sample: others on this
// machine skew every figure here.
function machineSample() {
  const f = fs.readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).slice(1).map(Number);
  const idle = f[3] + (f[4] || 0);
  return { total: f.reduce((a, b) => a + b, 0), idle };
}

// The host's stream counters, through a ping of our own.
async function hostCounters(page) {
  const before = await page.evaluate(() => window.quillmarE2E.pong ?? null);
  await page.evaluate(() => window.quillmarE2E.ping());
  await page.waitForFunction((prev) => {
    const p = window.quillmarE2E.pong;
    return p && JSON.stringify(p) !== JSON.stringify(prev);
  }, before, { timeout: 10000 }).catch(() => {});
  return page.evaluate(() => ({ stream: window.quillmarE2E.pong?.stream ?? {}, acks: window.quillmarE2E.acks }));
}

// ---- the page side ------------------------------------------------------------

// Runs in the page before the app: reads the counter from what the page
// decodes and shows, and keeps the peer connection for getStats. Readings
// are [counter or -1, when, when the frame's last packet came or null].
function watchCounter(c) {
  const log = { shown: [], decoded: [], jpeg: false, pcs: [], trackReader: null };
  window.quillmarCounter = log;
  const now = () => performance.timeOrigin + performance.now();
  // The code's rectangle in a picture `width` pixels across, on even pixels
  // for a video frame's chroma.
  const region = (width) => {
    const s = width / c.screenWidth;
    const even = (v) => 2 * Math.round(v / 2);
    return { x: even(c.x * s), y: even(c.y * s), width: even(c.cols * c.cell * s), height: even(2 * c.cell * s) };
  };
  // The counter from `luma(x, y)` over a w×h picture of the code, or -1 when
  // a cell is not clearly the inverse of the one below it or a guard is
  // wrong (a smeared or half-updated picture).
  const decode = (luma, w, h) => {
    const cw = w / c.cols, ch = h / 2;
    const level = (col, row) => {
      let sum = 0, count = 0;
      for (let y = Math.floor((row + 0.25) * ch); y < Math.ceil((row + 0.75) * ch); y++) {
        for (let x = Math.floor((col + 0.25) * cw); x < Math.ceil((col + 0.75) * cw); x++) {
          sum += luma(x, y);
          count++;
        }
      }
      return sum / count;
    };
    let n = 0;
    for (let col = 0; col < c.cols; col++) {
      const top = level(col, 0), bottom = level(col, 1);
      if (Math.abs(top - bottom) < 128) return -1;
      const white = top > bottom;
      if ((col === 0 && !white) || (col === c.cols - 1 && white)) return -1;
      if (col > 0 && col < c.cols - 1) n = n * 2 + (white ? 1 : 0);
    }
    return n;
  };
  const decodeImage = (img) => decode((x, y) => {
    const i = (y * img.width + x) * 4;
    return 0.299 * img.data[i] + 0.587 * img.data[i + 1] + 0.114 * img.data[i + 2];
  }, img.width, img.height);

  const create = RTCPeerConnection.prototype.createDataChannel;
  RTCPeerConnection.prototype.createDataChannel = function (...args) {
    if (!log.pcs.includes(this)) log.pcs.push(this);
    return create.apply(this, args);
  };

  // JPEG: read the canvas right after the app draws a decoded frame into
  // it; shown in the next rendering step.
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (...args) {
    const result = draw.apply(this, args);
    if (log.jpeg && this.canvas.id === 'screen') {
      const r = region(this.canvas.width);
      const n = decodeImage(this.getImageData(r.x, r.y, r.width, r.height));
      log.decoded.push([n, now(), null]);
      requestAnimationFrame(() => log.shown.push([n, now(), null]));
    }
    return result;
  };

  // Video, shown: each frame the compositor is given, read from the element.
  log.watchVideo = () => {
    const video = document.getElementById('video');
    const canvas = document.createElement('canvas');
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    const frame = (_, meta) => {
      const at = now();
      const r = region(video.videoWidth);
      if (canvas.width !== r.width || canvas.height !== r.height) {
        canvas.width = r.width;
        canvas.height = r.height;
      }
      ctx.drawImage(video, r.x, r.y, r.width, r.height, 0, 0, r.width, r.height);
      const n = decodeImage(ctx.getImageData(0, 0, r.width, r.height));
      log.shown.push([n, at, meta.receiveTime ? performance.timeOrigin + meta.receiveTime : null]);
      video.requestVideoFrameCallback(frame);
    };
    video.requestVideoFrameCallback(frame);
    watchTrack(video);
  };

  // Video, decoded: every frame out of the decoder, whether or not the page
  // gets to render it, from a clone of the track.
  const watchTrack = async (video) => {
    if (typeof MediaStreamTrackProcessor !== 'function') return;
    const track = video.srcObject.getVideoTracks()[0].clone();
    const reader = new MediaStreamTrackProcessor({ track }).readable.getReader();
    log.trackReader = reader;
    for (;;) {
      const { value: frame, done } = await reader.read();
      if (done) return;
      const at = now();
      try {
        const rect = region(frame.displayWidth);
        if (frame.format === 'I420' || frame.format === 'NV12' || frame.format === 'I420A') {
          // The Y plane is the luma already.
          const buf = new Uint8Array(frame.allocationSize({ rect }));
          const [y] = await frame.copyTo(buf, { rect });
          log.decoded.push([decode((px, py) => buf[y.offset + py * y.stride + px], rect.width, rect.height), at, null]);
        } else {
          const canvas = new OffscreenCanvas(rect.width, rect.height);
          const ctx = canvas.getContext('2d', { willReadFrequently: true });
          ctx.drawImage(frame, rect.x, rect.y, rect.width, rect.height, 0, 0, rect.width, rect.height);
          log.decoded.push([decodeImage(ctx.getImageData(0, 0, rect.width, rect.height)), at, null]);
        }
      } finally {
        frame.close();
      }
    }
  };

  log.stats = async () => {
    const out = { at: now(), bytes: 0, packetsLost: 0, jitterDelay: 0, jitterCount: 0, decodeTime: 0, decoded: 0 };
    for (const pc of log.pcs) {
      if (pc.connectionState === 'closed') continue;
      (await pc.getStats()).forEach((s) => {
        if (s.type !== 'inbound-rtp' || s.kind !== 'video') return;
        out.bytes += s.bytesReceived ?? 0;
        out.packetsLost += s.packetsLost ?? 0;
        out.jitterDelay += s.jitterBufferDelay ?? 0;
        out.jitterCount += s.jitterBufferEmittedCount ?? 0;
        out.decodeTime += s.totalDecodeTime ?? 0;
        out.decoded += s.framesDecoded ?? 0;
      });
    }
    out.channelBytes = window.quillmarE2E.chunkBytes;
    return out;
  };
}

// ---- figures ------------------------------------------------------------------

function percentile(values, p) {
  if (!values.length) return NaN;
  const v = [...values].sort((a, b) => a - b);
  return v[Math.min(v.length - 1, Math.max(0, Math.ceil((p / 100) * v.length) - 1))];
}

// When each counter was drawn, from the window's lines as they come.
class DrawnCounters {
  constructor(window) {
    this.child = window.child;
    this.next = 0;
    this.times = new Map();
    this.all = [];
  }

  update() {
    const lines = this.child.lines;
    for (; this.next < lines.length; this.next++) {
      const m = /^\{"event":"counter","n":(\d+),"t":([\d.]+)\}$/.exec(lines[this.next]);
      if (!m) continue;
      this.times.set(Number(m[1]), Number(m[2]));
      this.all.push(Number(m[2]));
    }
  }
}

function layoutOf(window) {
  for (const line of window.child.lines) {
    if (line.includes('"counter_layout"')) return JSON.parse(line);
  }
  throw new Error('the test window printed no counter layout (is it built with --counter?)');
}

// One session: a controller at "fast", its picture being read.
async function openSession(env, { video }) {
  const layout = layoutOf(env.window);
  const g = env.window.geometry;
  const ctl = await env.controller({ viewport: { width: 1280, height: 800 } });
  await ctl.context.addInitScript(watchCounter, {
    x: g.x + layout.x, y: g.y + layout.y, cell: layout.cell, cols: layout.cols,
    screenWidth: env.desktop.width, screenHeight: env.desktop.height,
  });
  await env.host.ask(ctl, { name: 'Video perf browser', quality: 'fast' });
  env.host.send('a');
  await ctl.waitSession();
  if (video) {
    await ctl.page.waitForFunction(() => {
      const v = document.getElementById('video');
      return !v.hidden && v.videoWidth > 0 && v.readyState >= 2 && !v.paused;
    }, null, { timeout: WAIT_MS });
    await ctl.page.evaluate(() => window.quillmarCounter.watchVideo());
  } else {
    await ctl.page.evaluate(() => {
      window.quillmarCounter.jpeg = true;
    });
  }
  return ctl;
}

async function setQuality(ctl, quality) {
  if ((await ctl.page.inputValue('#quality')) !== quality) await ctl.page.selectOption('#quality', quality);
}

// Latency and rate of the readings taken between t0 and t1 (wall ms): each
// counter counts once, when it first appeared.
function counterFigures(readings, drawn, t0, t1) {
  const first = new Map();
  let unreadable = 0, unknown = 0;
  for (const [n, at, received] of readings) {
    if (n < 0) unreadable++;
    else if (!drawn.times.has(n)) unknown++;
    else if (!first.has(n)) first.set(n, { at, received });
  }
  const latencies = [], toReceived = [];
  for (const [n, { at, received }] of first) {
    if (at < t0 || at >= t1) continue;
    latencies.push(at - drawn.times.get(n));
    if (received) toReceived.push(received - drawn.times.get(n));
  }
  return {
    p50: percentile(latencies, 50),
    p95: percentile(latencies, 95),
    fps: latencies.length / ((t1 - t0) / 1000),
    receivedP50: percentile(toReceived, 50),
    readings: readings.length,
    unclear: unreadable + unknown,
  };
}

async function measure(env, ctl, drawn, { path, screen, quality, seconds }) {
  const page = ctl.page;
  await setQuality(ctl, quality);
  await sleep(warmUpMs);
  const mark = await page.evaluate(() => [window.quillmarCounter.shown.length, window.quillmarCounter.decoded.length]);
  const h0 = await hostCounters(page);
  const s0 = await page.evaluate(() => window.quillmarCounter.stats());
  const m0 = machineSample();
  const c0 = cpuSample(env.host.child.pid);
  const t0 = Date.now();
  await sleep(seconds * 1000);
  const t1 = Date.now();
  const c1 = cpuSample(env.host.child.pid);
  const m1 = machineSample();
  const s1 = await page.evaluate(() => window.quillmarCounter.stats());
  const h1 = await hostCounters(page);
  const [shown, decoded] = await page.evaluate(([a, b]) => [window.quillmarCounter.shown.slice(a),
    window.quillmarCounter.decoded.slice(b)], mark);
  drawn.update();
  const elapsed = (c1.at - c0.at) / 1000;
  const statsSeconds = (s1.at - s0.at) / 1000;
  const video = path === 'H.264';
  const bytes = video ? s1.bytes - s0.bytes : s1.channelBytes - s0.channelBytes;
  const sentKey = video ? 'h264_encoded_frames' : 'jpeg_frames';
  const sent = (h1.stream[sentKey] ?? NaN) - (h0.stream[sentKey] ?? NaN);
  const decodedFrames = video ? s1.decoded - s0.decoded : h1.acks - h0.acks;
  return {
    path, screen, quality,
    shown: counterFigures(shown, drawn, t0, t1),
    decoded: counterFigures(decoded, drawn, t0, t1),
    drawnFps: drawn.all.filter((t) => t >= t0 && t < t1).length / ((t1 - t0) / 1000),
    sentFps: sent / elapsed,
    decodedFps: decodedFrames / statsSeconds,
    targetKbps: video ? h1.stream.h264_target_kbps : NaN,
    restarts: video ? (h1.stream.h264_restarts ?? NaN) - (h0.stream.h264_restarts ?? NaN) : NaN,
    machineBusy: (1 - (m1.idle - m0.idle) / (m1.total - m0.total)) * 100,
    hostCpu: ((c1.host - c0.host) / elapsed) * 100,
    encoderCpu: ((c1.encoder - c0.encoder) / elapsed) * 100,
    children: [...new Set(c1.children)].join(',') || '-',
    bytesPerSecond: bytes / statsSeconds,
    jitterMs: s1.jitterCount > s0.jitterCount ? ((s1.jitterDelay - s0.jitterDelay) / (s1.jitterCount - s0.jitterCount)) * 1000 : NaN,
    decodeMs: s1.decoded > s0.decoded ? ((s1.decodeTime - s0.decodeTime) / (s1.decoded - s0.decoded)) * 1000 : NaN,
  };
}

const fmt = (v, digits = 1) => (Number.isFinite(v) ? v.toFixed(digits) : 'n/a');

function columns(lines, left = 3) {
  const widths = lines[0].map((_, i) => Math.max(...lines.map((l) => l[i].length)));
  return lines.map((l) => l.map((c, i) => (i < left ? c.padEnd(widths[i]) : c.padStart(widths[i]))).join('  ')).join('\n');
}

function tables(rows) {
  const ms = (v) => `${fmt(v)} ms`;
  const h264 = (r, text) => (r.path === 'H.264' ? text : '-');
  const timing = columns([
    ['path', 'screen', 'quality', 'shown p50', 'p95', 'shown/s', 'decoded p50', 'p95', 'decoded/s', 'unclear',
      'drawn/s', 'host sent/s', 'decoder out/s'],
    ...rows.map((r) => [
      r.path, r.screen, r.quality,
      ms(r.shown.p50), ms(r.shown.p95), fmt(r.shown.fps),
      ms(r.decoded.p50), ms(r.decoded.p95), fmt(r.decoded.fps),
      `${r.shown.unclear}/${r.shown.readings}, ${r.decoded.unclear}/${r.decoded.readings}`,
      fmt(r.drawnFps, 0), fmt(r.sentFps), fmt(r.decodedFps),
    ]),
  ]);
  const cost = columns([
    ['path', 'screen', 'quality', 'host CPU', 'encoder CPU', 'machine busy', 'Mbit/s', 'target kbit/s', 'restarts',
      'drawn→rcvd p50', 'jitter buf', 'decode'],
    ...rows.map((r) => [
      r.path, r.screen, r.quality,
      `${fmt(r.hostCpu, 0)} %`, h264(r, `${fmt(r.encoderCpu, 0)} % (${r.children})`), `${fmt(r.machineBusy, 0)} %`,
      fmt((r.bytesPerSecond * 8) / 1e6, 2), h264(r, String(r.targetKbps ?? '?')), h264(r, fmt(r.restarts, 0)),
      h264(r, ms(r.shown.receivedP50)), h264(r, ms(r.jitterMs)), h264(r, ms(r.decodeMs)),
    ]),
  ]);
  return `${timing}\n\n${cost}`;
}

// ---- loss and the estimator ------------------------------------------------------

function inNamespace(ns, command, ...args) {
  return execFileSync('ip', ['netns', 'exec', ns, command, ...args],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

const firstLine = (e) => (e.stderr || e.message).trim().split('\n')[0];

// Loss on what the host sends, unseen by the sender: netem on the host's
// veth end where the kernel has it, else an nftables rule that drops that
// share of the UDP arriving at the browser's end. (A rule on the host's own
// output would also hit the encoder's loopback RTP, and the sender would see
// each drop as an error.)
function lossInjector(net) {
  const reasons = [];
  try {
    inNamespace(net.host.name, 'tc', 'qdisc', 'add', 'dev', 'qmh0', 'root', 'netem');
    inNamespace(net.host.name, 'tc', 'qdisc', 'del', 'dev', 'qmh0', 'root');
    return {
      how: `netem on the host's veth end`,
      start: () => inNamespace(net.host.name, 'tc', 'qdisc', 'add', 'dev', 'qmh0', 'root', 'netem', 'loss',
        `${lossPercent}%`),
      stop: () => inNamespace(net.host.name, 'tc', 'qdisc', 'del', 'dev', 'qmh0', 'root'),
    };
  } catch (e) {
    reasons.push(`netem: ${firstLine(e)}`);
  }
  // The veth names are tests/interop/netns.mjs's.
  const ns = net.browser.name, table = 'quillmar_loss';
  try {
    inNamespace(ns, 'nft', 'add', 'table', 'netdev', table);
    inNamespace(ns, 'nft', 'delete', 'table', 'netdev', table);
    return {
      how: `nftables dropping ${lossPercent} % of the UDP that reaches the browser's veth end, at random`,
      start: () => {
        inNamespace(ns, 'nft', 'add', 'table', 'netdev', table);
        inNamespace(ns, 'nft', 'add', 'chain', 'netdev', table, 'in',
          '{ type filter hook ingress device "qmb0" priority 0; }');
        inNamespace(ns, 'nft', 'add', 'rule', 'netdev', table, 'in', 'meta', 'l4proto', 'udp',
          'numgen', 'random', 'mod', '100', '<', String(lossPercent), 'drop');
      },
      stop: () => inNamespace(ns, 'nft', 'delete', 'table', 'netdev', table),
    };
  } catch (e) {
    reasons.push(`nftables: ${firstLine(e)}`);
  }
  return { unavailable: reasons.join('; ') };
}

async function lossRecovery(env, ctl) {
  const loss = lossInjector(env.net);
  if (loss.unavailable) return { skipped: `no way to inject loss here (${loss.unavailable})` };
  const page = ctl.page;
  await setQuality(ctl, 'fast');
  await sleep(warmUpMs + 2000);
  const sample = () => page.evaluate(async () => {
    const s = await window.quillmarCounter.stats();
    const p = window.quillmarE2E.pong?.stream;
    window.quillmarE2E.ping();
    return { at: s.at, bytes: s.bytes, target: p?.h264_target_kbps, restarts: p?.h264_restarts };
  });
  const samples = [];
  let prev = await sample();
  const start = performance.now();
  let k = 0;
  const next = async (phase) => {
    k++;
    const wait = start + k * sampleMs - performance.now();
    if (wait > 0) await sleep(wait);
    const s = await sample();
    samples.push({ phase, end: s.at, mbps: ((s.bytes - prev.bytes) * 8) / ((s.at - prev.at) * 1000), target: s.target,
      restarts: s.restarts });
    prev = s;
  };
  for (let i = 0; i < beforeMs / sampleMs; i++) await next('before');
  try {
    loss.start();
  } catch (e) {
    return { skipped: `the loss could not be started: ${firstLine(e)}` };
  }
  const lossStart = prev.at;
  try {
    for (let i = 0; i < lossMs / sampleMs; i++) await next('loss');
  } finally {
    loss.stop();
  }
  const lossEnd = prev.at;
  const before = samples.filter((s) => s.phase === 'before');
  const baseline = before.reduce((a, s) => a + s.mbps, 0) / before.length;
  let recovered = null;
  for (let waited = 0; waited < recoveryLimitMs; waited += sampleMs) {
    await next('after');
    const n = samples.length;
    // Back once two intervals in a row reach 90 %; the first one's end counts.
    if (recovered === null && samples[n - 1].phase === 'after' && samples[n - 2].phase === 'after'
      && samples[n - 1].mbps >= 0.9 * baseline && samples[n - 2].mbps >= 0.9 * baseline) {
      recovered = samples[n - 2].end - lossEnd;
    }
    if (recovered !== null && samples[n - 1].end - lossEnd > recovered + 3000) break;
  }
  const minimum = Math.min(...samples.filter((s) => s.phase !== 'before').map((s) => s.mbps));
  const fallback = (await ctl.log()).received.find((m) => m.type === 'video_fallback');
  return { how: loss.how, samples, baseline, minimum, recovered, lossStart, lossEnd, fallback };
}

function printLoss(r) {
  if (r.skipped) {
    console.log(`Loss and recovery: skipped, ${r.skipped}.`);
    return;
  }
  console.log(`\nLoss and recovery at "fast", moving picture: ${lossPercent} % loss (${r.how}) ` +
    `for ${lossMs / 1000} s; received video bit rate per ${sampleMs} ms (Mbit/s), host target in kbit/s:`);
  const perLine = 1000 / sampleMs;
  for (let i = 0; i < r.samples.length; i += perLine) {
    const group = r.samples.slice(i, i + perLine);
    const t = ((group[0].end - sampleMs - r.lossStart) / 1000).toFixed(2).padStart(6);
    const phases = [...new Set(group.map((s) => s.phase))].join('/');
    const targets = [...new Set(group.map((s) => s.target ?? '?'))].join('→');
    console.log(`  ${t} s  ${phases.padEnd(12)} ${group.map((s) => fmt(s.mbps, 2).padStart(6)).join(' ')}   ` +
      `target ${targets}, restarts ${group.at(-1).restarts ?? '?'}`);
  }
  console.log(`  before: ${fmt(r.baseline, 2)} Mbit/s average; lowest during or after: ${fmt(r.minimum, 2)} Mbit/s; ` +
    (r.recovered === null
      ? `not back to 90 % within ${recoveryLimitMs / 1000} s of the loss ending`
      : `back to 90 % ${fmt(r.recovered / 1000, 2)} s after the loss ended (two ${sampleMs} ms intervals in a row)`));
  if (r.fallback) console.log(`  the video ended: video_fallback ${JSON.stringify(r.fallback)}`);
}

// ---- the run ----------------------------------------------------------------------

async function run(video, seconds, rows) {
  const env = await Harness.start({ width: 1920, height: 1080, video, windowArgs: ['--counter', String(counterHz)] });
  let loss = null;
  let clockOffset = NaN;
  let encoder = null;
  try {
    const drawn = new DrawnCounters(env.window);
    const ctl = await openSession(env, { video });
    const path = video ? 'H.264' : 'JPEG';
    process.stderr.write(`video_perf: ${path}, still screen, fast, ${seconds} s…\n`);
    rows.push(await measure(env, ctl, drawn, { path, screen: 'still', quality: 'fast', seconds }));
    env.window.command('pattern');
    for (const quality of video ? ['fast', 'smooth', 'saver'] : ['fast']) {
      process.stderr.write(`video_perf: ${path}, moving picture, ${quality}, ${seconds} s…\n`);
      rows.push(await measure(env, ctl, drawn, { path, screen: 'moving', quality, seconds }));
    }
    if (video) {
      process.stderr.write('video_perf: loss and recovery…\n');
      loss = await lossRecovery(env, ctl);
    }
    clockOffset = await ctl.page.evaluate(() => Date.now() - (performance.timeOrigin + performance.now()));
    encoder = (await ctl.log()).received.find((m) => m.type === 'video_info')?.encoder ?? null;
    if (ctl.pageErrors.length) console.log(`page errors (${path}): ${ctl.pageErrors.join('; ')}`);
  } finally {
    await env.stop();
  }
  return { loss, clockOffset, encoder };
}

async function main() {
  const { seconds } = parseArgs(process.argv.slice(2));
  const reason = unavailableReason();
  if (reason) {
    console.log(`video_perf: cannot run here: ${reason}`);
    return;
  }
  const rows = [];
  const videoRun = await run(true, seconds, rows);
  const jpegRun = await run(false, seconds, rows);

  const n = os.availableParallelism();
  console.log(`Screen as H.264 video (${videoRun.encoder ?? 'encoder not reported'}) and as JPEG frames, 1920×1080, ` +
    `counter drawn ${counterHz} times a second, ${seconds} s per row after ${warmUpMs / 1000} s warm-up, headless Chromium ` +
    `(software), ${n} core${n === 1 ? '' : 's'} shared by host, X server, browser, this harness and whatever else runs`);
  console.log(tables(rows));
  console.log([
    'shown: counter on the X screen → the first page rendering step that shows it (video: requestVideoFrameCallback;',
    '  JPEG: the animation frame after the app\'s canvas draw). decoded: → the frame out of the decoder (video: a',
    '  MediaStreamTrackProcessor on a clone of the track; JPEG: the app\'s canvas draw). /s: distinct counters per second.',
    '  unclear: readings without a clean counter (shown, decoded). drawn/s: counters the window drew per second.',
    'host sent/s: the host\'s h264_encoded_frames or jpeg_frames per second; decoder out/s: getStats framesDecoded',
    '  (H.264) or frames acknowledged (JPEG).',
    'CPU: /proc utime+stime per second, 100 % = one core; encoder: the host\'s children, reaped ones included.',
    '  machine busy: all cores, from /proc/stat. Mbit/s: inbound-rtp bytesReceived (H.264), frames channel bytes (JPEG).',
    '  target: the host\'s h264_target_kbps at the end. drawn→rcvd: to the frame\'s last packet (rVFC receiveTime);',
    '  jitter buf, decode: getStats averages per frame.',
  ].join('\n'));
  console.log(`page clock (timeOrigin + now) vs Date.now(): ${fmt(videoRun.clockOffset, 2)} ms (H.264 run), ` +
    `${fmt(jpegRun.clockOffset, 2)} ms (JPEG run)`);

  const row = (path, screen) => rows.find((r) => r.path === path && r.screen === screen && r.quality === 'fast');
  const cells = (f) => ['still', 'moving'].flatMap((s) => ['shown', 'decoded'].map((k) => {
    const v = row('H.264', s)?.[k], j = row('JPEG', s)?.[k];
    return f(v ?? {}, j ?? {});
  }));
  console.log('\nGoal at "fast", compared, not asserted:');
  console.log(columns([
    ['goal', 'still, shown', 'still, decoded', 'moving, shown', 'moving, decoded'],
    [`H.264 latency median ≤ ${goal.medianMs} ms`, ...cells((v) => `${fmt(v.p50)} ms`)],
    [`H.264 ≥ ${goal.fps} frames/s`, ...cells((v) => `${fmt(v.fps)}/s`)],
    [`H.264 ≥ ${goal.ratio}× JPEG's frames/s`, ...cells((v, j) => `${fmt(v.fps / j.fps, 2)}× of ${fmt(j.fps)}/s`)],
  ], 1));
  printLoss(videoRun.loss);
}

main().catch((e) => {
  console.error(`video_perf: ${e.stack ?? e}`);
  process.exitCode = 1;
});
