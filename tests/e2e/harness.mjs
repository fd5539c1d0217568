// The world the browser end-to-end checks run in: an Xvfb display with a
// window manager and our X test window, two network namespaces joined by a
// veth pair (the connection service and the host in one, Chromium in the
// other), quillmar-relay, quillmar-host driven over its stdin, and Chromium
// running the real controller web app through playwright-core.
//
// Everything started here is stopped by stop(), and by a synchronous
// last-resort cleanup when the process exits or gets Ctrl-C.

import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { INTEROP_DIR, linkedPair, unavailableReason as interopUnavailable, worldwideTriangle } from '../interop/netns.mjs';
import { contentRect } from '../../web/lib/input.js';
import { channelLabels } from '../../web/rtc.js';

export const E2E_DIR = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(E2E_DIR, '..', '..');
export const BUILD_DIR = path.resolve(REPO, process.env.QUILLMAR_BUILD_DIR || 'build/default');
export const BIN = {
  host: path.join(BUILD_DIR, 'src', 'cli', 'quillmar-host'),
  relay: path.join(BUILD_DIR, 'relay', 'quillmar-relay'),
  window: path.join(BUILD_DIR, 'tests', 'e2e', 'quillmar-x-test-window'),
};
// The Windows build, run under Wine: quillmar-host.exe, Quillmar.exe and the test window.
export const WINDOWS_BIN_DIR = path.resolve(REPO, process.env.QUILLMAR_WINDOWS_BUILD_DIR || 'build/windows', 'bin');
export const WINDOWS_BIN = {
  host: path.join(WINDOWS_BIN_DIR, 'quillmar-host.exe'),
  desktop: path.join(WINDOWS_BIN_DIR, 'Quillmar.exe'),
  window: path.join(WINDOWS_BIN_DIR, 'quillmar-win-test-window.exe'),
};
// A /24 of its own, apart from the interop checks' 10.77.0.0/24.
export const HOST_ADDRESS = '10.77.5.1';
export const BROWSER_ADDRESS = '10.77.5.2';
// Hang guard for anything that should take a moment.
export const WAIT_MS = 30000;

export const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function onPath(name) {
  return (process.env.PATH || '/usr/bin:/bin').split(':').some((d) => {
    try {
      fs.accessSync(path.join(d, name), fs.constants.X_OK);
      return true;
    } catch {
      return false;
    }
  });
}

// Why these checks cannot run here, or null when they can.
export function unavailableReason() {
  const interop = interopUnavailable();
  if (interop) return interop;
  for (const [what, file] of Object.entries(BIN)) {
    if (!fs.existsSync(file)) {
      return `${file} is missing (build ${what === 'window' ? 'quillmar-x-test-window' : `quillmar-${what}`} ` +
        `in ${BUILD_DIR}, or set QUILLMAR_BUILD_DIR)`;
    }
  }
  for (const tool of ['Xvfb', 'matchbox-window-manager', 'openssl', 'certutil']) {
    if (!onPath(tool)) return `${tool} is not installed (scripts/bootstrap installs it)`;
  }
  return null;
}

// What a test file does with unavailableReason(): skip with the reason, or
// fail when QUILLMAR_REQUIRE_BROWSER says the checks must run.
export function prerequisites() {
  const reason = unavailableReason();
  const required = Boolean(process.env.QUILLMAR_REQUIRE_BROWSER);
  return { reason, skip: reason && !required ? `cannot run here: ${reason}` : false };
}

// ---- last-resort cleanup ------------------------------------------------

const cleanups = new Set();
let signalsHooked = false;

function runCleanups() {
  for (const fn of [...cleanups].reverse()) {
    try {
      fn();
    } catch {
      // Best effort: the rest must still run.
    }
  }
  cleanups.clear();
}

// Registers a synchronous cleanup; returns a function that drops it again.
function atExit(fn) {
  if (!signalsHooked) {
    signalsHooked = true;
    process.on('exit', runCleanups);
    for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
      process.once(sig, () => {
        runCleanups();
        process.exit(128 + os.constants.signals[sig]);
      });
    }
  }
  cleanups.add(fn);
  return () => cleanups.delete(fn);
}

function killNow(pid) {
  try {
    process.kill(pid, 'SIGKILL');
  } catch {
    // Already gone.
  }
}

// The test windows' four colours, as both the X and the Windows one paint
// them: where in the window (fractions) and what colour.
export const quadrants = [
  { name: 'top left', x: 0.25, y: 0.25, rgb: [255, 0, 0] },
  { name: 'top right', x: 0.75, y: 0.25, rgb: [0, 255, 0] },
  { name: 'bottom left', x: 0.25, y: 0.75, rgb: [0, 0, 255] },
  { name: 'bottom right', x: 0.75, y: 0.75, rgb: [255, 255, 255] },
];

// Waits until the page's picture of the screen (the video when it plays,
// else the JPEG canvas) shows the test window's four colours, within `slack`
// per channel; fails naming each wrong one. Frames keep coming, so the
// window may show up a frame or two after the first.
export async function waitForQuadrants(page, geometry, screen, options) {
  const points = quadrants.map((q) => ({ ...q, sx: geometry.x + Math.floor(q.x * geometry.width),
    sy: geometry.y + Math.floor(q.y * geometry.height) }));
  return waitForColours(page, points, { x: 0, y: 0, width: screen.width, height: screen.height }, options);
}

// The test window's colour at the screen pixel (sx, sy).
export function windowColour(geometry, sx, sy) {
  const right = sx - geometry.x >= geometry.width / 2;
  const bottom = sy - geometry.y >= geometry.height / 2;
  return quadrants[(bottom ? 2 : 0) + (right ? 1 : 0)].rgb;
}

// Waits until the page's picture shows each point's colour: points are
// {name, sx, sy, rgb} in screen pixels, and `view` the rectangle of the
// screen that the picture shows (the whole screen, or one monitor).
export async function waitForColours(page, points, view, { slack = 24, timeout = WAIT_MS } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const { source, colours } = await page.evaluate(({ pts, view }) => {
      const v = document.getElementById('video');
      let ctx, width, height, source = 'canvas';
      if (v && !v.hidden && v.videoWidth > 0) {
        const c = document.createElement('canvas');
        [c.width, c.height] = [v.videoWidth, v.videoHeight];
        ctx = c.getContext('2d');
        ctx.drawImage(v, 0, 0);
        [width, height, source] = [c.width, c.height, 'video'];
      } else {
        const c = document.getElementById('screen');
        ctx = c.getContext('2d');
        [width, height] = [c.width, c.height];
      }
      return { source, colours: pts.map((p) => Array.from(ctx.getImageData(
        Math.floor(((p.sx - view.x) * width) / view.width), Math.floor(((p.sy - view.y) * height) / view.height), 1, 1,
      ).data.slice(0, 3))) };
    }, { pts: points, view });
    const wrong = points.filter((p, i) => !colours[i].every((v, k) => Math.abs(v - p.rgb[k]) <= slack));
    if (wrong.length === 0) return source;
    if (Date.now() > deadline) {
      throw new Error(wrong.map((p) => `${p.name}: ${source} shows ${colours[points.indexOf(p)]}, window has ${p.rgb}`)
        .join('\n'));
    }
    await sleep(200);
  }
}

// Where on the page to point so that the PC's pointer lands on the test
// window's pixel (x, y): through the letterboxed canvas, as the app maps it.
export async function pagePoint(ctl, geometry, screen, x, y) {
  // Through the element that shows the screen: the video's own box and
  // picture, or the canvas inside the stage.
  const { stage, width, height } = await ctl.page.evaluate(() => {
    const v = document.getElementById('video');
    if (!v.hidden && v.videoWidth > 0) {
      const r = v.getBoundingClientRect();
      return { stage: { left: r.left, top: r.top, width: r.width, height: r.height }, width: v.videoWidth, height: v.videoHeight };
    }
    const r = document.getElementById('stage').getBoundingClientRect();
    const c = document.getElementById('screen');
    return { stage: { left: r.left, top: r.top, width: r.width, height: r.height }, width: c.width, height: c.height };
  });
  const r = contentRect(stage, width, height);
  return {
    x: r.left + ((geometry.x + x + 0.5) / screen.width) * r.width,
    y: r.top + ((geometry.y + y + 0.5) / screen.height) * r.height,
  };
}

// A mouse click in the page on the test window's pixel (x, y); the window's
// button events for it, once both have come.
export async function clickWindow(ctl, window, screen, x, y) {
  const p = await pagePoint(ctl, window.geometry, screen, x, y);
  const from = window.mark();
  await ctl.page.mouse.move(p.x, p.y);
  await ctl.page.mouse.down();
  await ctl.page.mouse.up();
  const buttons = (evs) => evs.filter((e) => e.event === 'button');
  return buttons(await window.waitEvents((evs) => buttons(evs).length >= 2, { from, what: 'a click' }));
}

// ---- child processes with line output ----------------------------------

// A child whose stdout is read as lines. waitLine() looks at lines from a
// mark on, so a test can wait for what follows its own command.
export class LineChild {
  constructor(name, command, args, { env = process.env, stdio3 = false } = {}) {
    this.name = name;
    this.lines = [];
    this.stderr = [];
    this.waiters = new Set();
    this.child = spawn(command, args, {
      env,
      stdio: ['pipe', 'pipe', 'pipe', ...(stdio3 ? ['pipe'] : [])],
    });
    this.pid = this.child.pid;
    this.exitStatus = null;
    this.exited = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => {
        this.exitStatus = { code, signal };
        this.wake();
        resolve(this.exitStatus);
      });
      this.child.on('error', (e) => {
        this.stderr.push(`could not start: ${e.message}`);
        this.exitStatus = { code: -1, signal: null };
        this.wake();
        resolve(this.exitStatus);
      });
    });
    this.child.stdin.on('error', () => {});
    readline.createInterface({ input: this.child.stdout }).on('line', (raw) => {
      // Windows programs end their lines with CR LF.
      const line = raw.endsWith('\r') ? raw.slice(0, -1) : raw;
      this.lines.push(line);
      if (process.env.QUILLMAR_E2E_VERBOSE) process.stderr.write(`[${name}] ${line}\n`);
      this.wake();
    });
    readline.createInterface({ input: this.child.stderr }).on('line', (line) => {
      this.stderr.push(line);
      if (this.stderr.length > 200) this.stderr.shift();
      if (process.env.QUILLMAR_E2E_VERBOSE) process.stderr.write(`[${name} stderr] ${line}\n`);
    });
    this.forget = atExit(() => killNow(this.pid));
  }

  send(line) {
    if (this.child.stdin.writable) this.child.stdin.write(`${line}\n`);
  }

  mark() {
    return this.lines.length;
  }

  wake() {
    for (const w of [...this.waiters]) w();
  }

  describe() {
    const out = this.lines.slice(-25).map((l) => `  ${l}`).join('\n');
    const err = this.stderr.slice(-15).map((l) => `  ${l}`).join('\n');
    return `${this.name} output so far:\n${out || '  (none)'}\n${this.name} stderr:\n${err || '  (none)'}`;
  }

  // The first line at or after `from` that `match` (a RegExp or a function)
  // accepts: {line, index, match}.
  waitLine(match, { from = 0, what = String(match), timeoutMs = WAIT_MS } = {}) {
    const test = typeof match === 'function' ? match : (l) => match.exec(l);
    return new Promise((resolve, reject) => {
      let timer = null;
      const check = () => {
        for (let i = from; i < this.lines.length; i++) {
          const m = test(this.lines[i]);
          if (m) {
            done();
            resolve({ line: this.lines[i], index: i, match: m });
            return;
          }
        }
        if (this.exitStatus) {
          done();
          reject(new Error(`${this.name} exited (${JSON.stringify(this.exitStatus)}) before ${what}\n${this.describe()}`));
        }
      };
      const done = () => {
        clearTimeout(timer);
        this.waiters.delete(check);
      };
      timer = setTimeout(() => {
        done();
        reject(new Error(`${this.name}: no ${what} within ${timeoutMs} ms\n${this.describe()}`));
      }, timeoutMs);
      this.waiters.add(check);
      check();
    });
  }

  // Asks politely (stdin closed or SIGTERM), then kills after graceMs.
  async stop({ signal = 'SIGTERM', graceMs = 5000 } = {}) {
    if (!this.exitStatus) {
      if (signal) {
        try {
          this.child.kill(signal);
        } catch {
          // Gone meanwhile.
        }
      }
      const timer = setTimeout(() => killNow(this.pid), graceMs);
      await this.exited;
      clearTimeout(timer);
    }
    this.forget();
    return this.exitStatus;
  }
}

// ---- the X desktop -------------------------------------------------------

// The test window's events, parsed.
export class TestWindow {
  constructor(child, geometry) {
    this.child = child;
    this.geometry = geometry;
  }

  events(from = 0) {
    const out = [];
    for (let i = from; i < this.child.lines.length; i++) {
      try {
        out.push(JSON.parse(this.child.lines[i]));
      } catch {
        // Not ours to judge; the window only prints JSON.
      }
    }
    return out;
  }

  mark() {
    return this.child.mark();
  }

  // Waits until pred(events since `from`) holds; returns those events.
  async waitEvents(pred, { from = 0, what = 'the expected events', timeoutMs = WAIT_MS } = {}) {
    let got = null;
    await this.child.waitLine(() => {
      const evs = this.events(from);
      if (pred(evs)) got = evs;
      return got !== null;
    }, { from, what, timeoutMs }).catch((e) => {
      throw new Error(`${e.message}\nwindow events since the mark: ${JSON.stringify(this.events(from))}`);
    });
    return got;
  }

  command(c) {
    this.child.send(c);
  }

  // A command and the event it answers with.
  async ask(c, event) {
    const from = this.mark();
    this.command(c);
    const evs = await this.waitEvents((e) => e.some((x) => x.event === event), { from, what: `"${event}" after ${c}` });
    return evs.find((x) => x.event === event);
  }
}

// A Wine prefix of its own for one run: unmanaged windows (no window manager
// to wait for), no Mono or Gecko installers.
export function wineEnv(dir, display) {
  return {
    ...process.env,
    DISPLAY: display,
    WINEPREFIX: path.join(dir, 'wine'),
    WINEARCH: 'win64',
    WINEDEBUG: '-all',
    WINEDLLOVERRIDES: 'mscoree,mshtml=',
  };
}

function prepareWine(env) {
  execFileSync('wineboot', ['-i'], { env, stdio: 'ignore' });
  execFileSync('wine', ['reg', 'add', 'HKCU\\Software\\Wine\\X11 Driver', '/v', 'Managed', '/t', 'REG_SZ',
    '/d', 'N', '/f'], { env, stdio: 'ignore' });
  execFileSync('wineserver', ['-w'], { env, stdio: 'ignore' });
}

// windowArgs: extra arguments for the X test window (e.g. ['--counter', '120']).
export async function startDesktop({ width, height, windows = null, windowArgs = [] }) {
  const stopped = [];
  try {
    const xvfb = new LineChild('Xvfb', 'Xvfb', [
      '-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp', '+extension', 'RANDR', '-noreset',
    ], { stdio3: true });
    stopped.push(xvfb);
    const number = await new Promise((resolve, reject) => {
      let text = '';
      const fd3 = xvfb.child.stdio[3];
      const timer = setTimeout(() => reject(new Error(`Xvfb gave no display number\n${xvfb.describe()}`)), WAIT_MS);
      fd3.on('data', (b) => {
        text += b.toString();
        if (text.includes('\n')) {
          clearTimeout(timer);
          resolve(text.trim());
        }
      });
      xvfb.exited.then(() => {
        clearTimeout(timer);
        reject(new Error(`Xvfb exited\n${xvfb.describe()}`));
      });
    });
    const display = `:${number}`;
    if (windows) {
      // Wine's own desktop on the display, and the Windows test window in it.
      // The Wine server makes every socket of its programs, so it must start
      // inside the host's namespace: the window, its first program, does.
      const env = wineEnv(windows.dir, display);
      prepareWine(env);
      const win = new LineChild('win-test-window', 'ip', ['netns', 'exec', windows.netns, 'wine', WINDOWS_BIN.window],
        { env });
      stopped.push(win);
      const ready = await win.waitLine(/"event":"ready"/, { what: 'the Windows test window', timeoutMs: 60000 });
      return {
        display,
        width,
        height,
        wineEnv: env,
        window: new TestWindow(win, JSON.parse(ready.line)),
        async stop() {
          win.send('quit');
          await win.stop({ signal: null, graceMs: 3000 });
          try {
            execFileSync('wineserver', ['-k'], { env, stdio: 'ignore' });
          } catch {
            // No server left.
          }
          await xvfb.stop();
        },
      };
    }
    const env = { ...process.env, DISPLAY: display };
    const wm = new LineChild('matchbox', 'matchbox-window-manager',
      ['-display', display, '-use_titlebar', 'no', '-use_cursor', 'no'], { env });
    stopped.push(wm);
    const win = new LineChild('x-test-window', BIN.window, ['--after-wm', ...windowArgs], { env });
    stopped.push(win);
    const ready = await win.waitLine(/"event":"ready"/, { what: 'the test window' });
    const geometry = JSON.parse(ready.line);
    return {
      display,
      width,
      height,
      window: new TestWindow(win, geometry),
      async stop() {
        win.send('quit');
        await win.stop({ signal: null, graceMs: 3000 });
        await wm.stop();
        await xvfb.stop();
      },
    };
  } catch (e) {
    for (const c of stopped.reverse()) await c.stop({ graceMs: 1000 });
    throw e;
  }
}

// ---- the connection service and the host ----------------------------------

// base64 of the SHA-256 of the certificate's public key, the form Chromium's
// --ignore-certificate-errors-spki-list takes: it trusts exactly this key.
export function spkiHash(certFile) {
  const pub = execFileSync('openssl', ['x509', '-in', certFile, '-pubkey', '-noout']);
  const der = execFileSync('openssl', ['pkey', '-pubin', '-outform', 'der'], { input: pub });
  return execFileSync('openssl', ['dgst', '-sha256', '-binary'], { input: der }).toString('base64');
}

// turn: lend this TURN server ({url, secretFile}) for worldwide rooms. The
// service runs beside the host, or in `internet` when the net has one.
export async function startRelay(net, dir, { turn = null } = {}) {
  const data = path.join(dir, 'relay');
  fs.mkdirSync(data, { recursive: true });
  const where = net.internet ?? net.host;
  const relay = new LineChild('quillmar-relay', 'ip', [
    'netns', 'exec', where.name, BIN.relay, 'serve', '--data', data, '--listen', `${where.address}:0`,
    '--web', path.join(REPO, 'web'), '--stop-on-stdin-close',
    ...(turn ? ['--turn', turn.url, '--turn-secret-file', turn.secretFile] : []),
  ]);
  try {
    const { match } = await relay.waitLine(/^listening on (https:\/\/\S+)$/, { what: 'the listening line' });
    const grantKey = execFileSync(BIN.relay, ['key', '--data', data], { encoding: 'utf8' }).trim();
    return {
      url: match[1],
      data,
      caFile: path.join(data, 'dev-ca.pem'),
      grantKey,
      spki: spkiHash(path.join(data, 'dev-server.pem')),
      child: relay,
      async stop() {
        relay.child.stdin.end();
        await relay.stop({ signal: null, graceMs: 5000 });
      },
    };
  } catch (e) {
    await relay.stop({ graceMs: 1000 });
    throw e;
  }
}

// Debian's coturn in `internet`, with the secret the service shares. Its log
// (verbose) says what each session relayed.
export async function startTurn(net, dir) {
  const folder = path.join(dir, 'turn');
  fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
  const secret = crypto.randomBytes(24).toString('base64url');
  const secretFile = path.join(folder, 'secret');
  fs.writeFileSync(secretFile, `${secret}\n`, { mode: 0o600 });
  const log = path.join(folder, 'turnserver.log');
  const conf = path.join(folder, 'turnserver.conf');
  const address = net.internet.address;
  fs.writeFileSync(conf, [
    `listening-ip=${address}`, `relay-ip=${address}`, 'listening-port=3478', 'use-auth-secret',
    `static-auth-secret=${secret}`, 'realm=quillmar.test', 'no-tls', 'no-dtls', 'no-tcp', 'no-cli',
    'no-multicast-peers', 'no-stdout-log', 'simple-log', 'verbose', `log-file=${log}`,
    `pidfile=${path.join(folder, 'turnserver.pid')}`, `userdb=${path.join(folder, 'turndb')}`, '',
  ].join('\n'), { mode: 0o600 });
  const child = new LineChild('turnserver', 'ip', ['netns', 'exec', net.internet.name, 'turnserver', '-c', conf]);
  const readLog = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '');
  const deadline = Date.now() + WAIT_MS;
  while (!readLog().includes('UDP listener opened on')) {
    if (Date.now() > deadline) {
      await child.stop({ graceMs: 1000 });
      throw new Error(`turnserver did not start\n${readLog().slice(-2000)}`);
    }
    await sleep(100);
  }
  return {
    url: `turn:${address}:3478?transport=udp`,
    secretFile,
    log: readLog,
    // Bytes each session carried between its client and the relay, both
    // ways, by session: rb and sb of its usage lines, each of which counts
    // the traffic since the one before.
    relayed() {
      const sessions = new Map();
      for (const m of readLog().matchAll(/session (\d+): usage: .*?rb=(\d+), sp=\d+, sb=(\d+)/g)) {
        sessions.set(m[1], (sessions.get(m[1]) ?? 0) + Number(m[2]) + Number(m[3]));
      }
      return sessions;
    },
    async stop() {
      await child.stop({ signal: 'SIGTERM', graceMs: 5000 });
    },
  };
}

// quillmar-host, driven as a person at the PC would: by its commands and
// the lines it prints.
export class Host {
  constructor(child) {
    this.child = child;
  }

  // video: the host may stream H.264 (the system's FFmpeg); otherwise it is
  // given a custom encoder it must refuse, which leaves the JPEG stream.
  static async start(net, relay, desktop, dir, { video = false } = {}) {
    return Host.#launch(net, desktop, dir, video,
      ['--relay', relay.url, '--grant-key', relay.grantKey, '--ca-file', relay.caFile],
      (host, child) => child.waitLine(/^Pairing link: /, { what: 'the first pairing link' }));
  }

  // Offline pairing: no connection service; the host serves the web app
  // itself and prints a pairing code.
  static async startOffline(net, desktop, dir) {
    return Host.#launch(net, desktop, dir, false, ['--offline'], async (host, child) => {
      host.url = (await child.waitLine(/^Offline pairing at (\S+):/, { what: 'the offline address' })).match[1];
      host.code = (await child.waitLine(/^Pairing code: (\S+)$/, { what: 'the first pairing code' })).match[1];
    });
  }

  // quillmar-host in the host's namespace with these options, until ready()
  // has read what it printed first.
  static async #launch(net, desktop, dir, video, options, ready) {
    const data = path.join(dir, 'host');
    // Under Wine the same Unix paths name the same files (drive Z:).
    const program = desktop.wineEnv ? ['wine', WINDOWS_BIN.host] : [BIN.host];
    const env = { ...(desktop.wineEnv ?? { ...process.env, DISPLAY: desktop.display }) };
    if (video) delete env.QUILLMAR_FFMPEG_PATH;
    else env.QUILLMAR_FFMPEG_PATH = 'no-video';
    const child = new LineChild('quillmar-host', 'ip', [
      'netns', 'exec', net.host.name, ...program, ...options, '--address', net.host.address, '--data', data,
    ], { env });
    const host = new Host(child);
    host.data = data;
    try {
      await ready(host, child);
    } catch (e) {
      await child.stop({ graceMs: 1000 });
      throw e;
    }
    return host;
  }

  // The local CA a phone trusts once for offline pairing.
  get caFile() {
    return path.join(this.data, 'ca.pem');
  }

  // "n" on an offline host, and the code it prints.
  async newCode() {
    const from = this.mark();
    this.send('n');
    const { line, match } = await this.child.waitLine(/^(?:Pairing code: (\S+)|Could not create a pairing code: .*)$/,
      { from, what: 'a new pairing code' });
    if (!match[1]) throw new Error(`the host made no code: ${line}`);
    return match[1];
  }

  mark() {
    return this.child.mark();
  }

  send(command) {
    this.child.send(command);
  }

  // "n" (or "w" for a worldwide one), and the link it prints.
  async newLink({ worldwide = false } = {}) {
    const from = this.mark();
    this.send(worldwide ? 'w' : 'n');
    const { line, match } = await this.child.waitLine(/^(?:Pairing link: (\S+)|Could not create a pairing link: .*)$/,
      { from, what: 'a new pairing link' });
    if (!match[1]) throw new Error(`the host made no link: ${line}`);
    return match[1];
  }

  // The request question and its prompt, printed after `from`.
  async request(from) {
    const question = await this.child.waitLine(/^Allow “(.*)” to (.*)\?$/, { from, what: 'a request' });
    const prompt = await this.child.waitLine(/^\[a\]llow/, { from: question.index, what: 'the decision prompt' });
    return { name: question.match[1], what: question.match[2], prompt: prompt.line };
  }

  // A new link opened in `ctl`, up to the host's question; `mark` is where
  // the host's lines for this request begin.
  async ask(ctl, options = {}) {
    const link = await this.newLink({ worldwide: options.worldwide });
    const mark = this.mark();
    await ctl.connect(link, options);
    const request = await this.request(mark);
    return { link, mark, request };
  }

  // "e", then the host back to idle.
  async endAccess() {
    const from = this.mark();
    this.send('e');
    await this.child.waitLine(/^Ready to pair$/, { from, what: 'the host back to idle' });
  }

  waitLine(match, options) {
    return this.child.waitLine(match, options);
  }

  async quit() {
    this.send('q');
    return this.child.stop({ signal: null, graceMs: 10000 });
  }
}

// Quillmar.exe under Wine, read and clicked through the Windows test window
// (GetWindowTextW, IsWindowEnabled, BM_CLICK) as the person at the PC would
// use it. It finds its relay, grant key and CA in its environment.
export class DesktopProgram {
  static title = 'Quillmar — Desktop';

  constructor(child, window) {
    this.child = child;
    this.window = window;
  }

  static async start(net, relay, desktop) {
    const child = new LineChild('Quillmar.exe', 'ip', ['netns', 'exec', net.host.name, 'wine', WINDOWS_BIN.desktop], {
      env: { ...desktop.wineEnv, QUILLMAR_RELAY_URL: relay.url, QUILLMAR_GRANT_KEY: relay.grantKey,
        QUILLMAR_RELAY_CA: relay.caFile },
    });
    const app = new DesktopProgram(child, desktop.window);
    try {
      // Shown, and the host started: the status line has left its first text.
      await app.waitControls((c) => c.visible && ![undefined, 'Starting your local host…'].includes(c.after('Enable smoother video')),
        'the window with its host started');
    } catch (e) {
      await child.stop({ graceMs: 1000 });
      throw e;
    }
    return app;
  }

  // The window's controls in the order they were made; after(text) is the
  // text of the one made right after the control showing `text` (a label
  // after its heading).
  async controls() {
    const e = await this.window.ask(`controls ${DesktopProgram.title}`, 'controls');
    const list = e.controls;
    return {
      visible: e.visible,
      list,
      after: (text) => list[list.findIndex((c) => c.text === text) + 1]?.text,
      enabled: (text) => list.some((c) => c.text === text && c.enabled),
    };
  }

  async waitControls(pred, what, { timeoutMs = WAIT_MS } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const c = await this.controls();
      if (pred(c)) return c;
      if (Date.now() > deadline) throw new Error(`the window never showed ${what}; it shows ${JSON.stringify(c.list)}`);
      await sleep(200);
    }
  }

  async click(text) {
    const e = await this.window.ask(`click ${DesktopProgram.title}\t${text}`, 'clicked');
    if (!e.ok) throw new Error(`the window has no control "${text}"`);
  }

  // "Show pairing QR", then "Copy pairing link"; the link from the clipboard.
  async link() {
    await this.click('Show pairing QR');
    await this.waitControls((c) => c.enabled('Copy pairing link'), 'the link ready to copy');
    await this.click('Copy pairing link');
    const deadline = Date.now() + WAIT_MS;
    for (;;) {
      const { text } = await this.window.ask('clipboard', 'clipboard');
      if (text?.startsWith('https://')) return text;
      if (Date.now() > deadline) throw new Error(`the clipboard holds ${JSON.stringify(text)}, not a pairing link`);
      await sleep(200);
    }
  }

  // "Quit Quillmar"; the program's exit status.
  async quit() {
    if (!this.child.exitStatus) await this.click('Quit Quillmar').catch(() => {});
    return this.child.stop({ signal: null, graceMs: 10000 });
  }
}

// ---- Chromium with the web app ---------------------------------------------

// A new account at the service, and the one-time sign-in link it prints.
export function signInLink(relay, name) {
  const out = execFileSync(BIN.relay, ['account', 'add', name, '--data', relay.data, '--url', relay.url],
    { encoding: 'utf8' });
  const link = /https:\/\/\S+#signin=\S+/.exec(out)?.[0];
  if (!link) throw new Error(`no sign-in link in: ${out}`);
  return link;
}

let playwright = null;
function chromiumDriver() {
  if (!playwright) playwright = createRequire(path.join(INTEROP_DIR, 'package.json'))('playwright-core');
  return playwright.chromium;
}

// Runs in the page before the app: watches the control, frames and files
// channels without changing what the app does, so the checks can see the
// messages and the perf harness can count frames. The files channel is kept
// in `files` so a check can speak on it past the page's own checks.
function observeChannels([controlLabel, framesLabel, filesLabel]) {
  const log = {
    received: [], sent: [], frames: 0, frameBytes: 0, chunkBytes: 0, acks: 0, ackWaits: [],
    files: null, filesSent: [], filesReceived: [], fileBytesSent: 0, fileBytesReceived: 0,
  };
  const firstChunk = new Map();
  window.quillmarE2E = log;
  // For the perf harness: its own pings, to read the host's statistics.
  log.ping = () => log.control?.send(JSON.stringify({ type: 'ping' }));
  const create = RTCPeerConnection.prototype.createDataChannel;
  RTCPeerConnection.prototype.createDataChannel = function (label, init) {
    const dc = create.call(this, label, init);
    if (label === controlLabel) {
      log.control = dc;
      log.pc = this;  // its statistics say which candidates carry the session
      dc.addEventListener('message', (e) => {
        try {
          const m = JSON.parse(e.data);
          if (m?.type === 'pong') log.pong = m;
          else log.received.push(m);
        } catch {
          log.received.push({ unparsed: String(e.data).slice(0, 200) });
        }
      });
      const send = dc.send;
      dc.send = function (data) {
        let m = null;
        try {
          m = JSON.parse(data);
        } catch {
          m = null;
        }
        if (m?.type === 'frame_ack') {
          log.acks++;
          const t = firstChunk.get(m.frame_id);
          if (t !== undefined) log.ackWaits.push(performance.now() - t);
          for (const id of firstChunk.keys()) if (id <= m.frame_id) firstChunk.delete(id);
        } else if (m && m.type !== 'ping') {
          log.sent.push(m);
        }
        return send.call(this, data);
      };
    } else if (label === framesLabel) {
      dc.addEventListener('message', (e) => {
        const bytes = e.data.byteLength ?? 0;
        log.chunkBytes += bytes;
        if (bytes < 16) return;
        const v = new DataView(e.data);
        const frame = v.getUint32(4);
        const total = v.getUint32(8);
        const offset = v.getUint32(12);
        if (offset === 0) firstChunk.set(frame, performance.now());
        const header = v.getUint32(0) === 0x4d424632 ? 20 : 16;
        if (offset + bytes - header === total) {
          log.frames++;
          log.frameBytes += total;
        }
      });
    } else if (label === filesLabel) {
      log.files = dc;
      const parse = (data) => {
        try {
          return JSON.parse(data);
        } catch {
          return { unparsed: String(data).slice(0, 200) };
        }
      };
      dc.addEventListener('message', (e) => {
        if (typeof e.data === 'string') log.filesReceived.push(parse(e.data));
        else log.fileBytesReceived += e.data.byteLength ?? e.data.size ?? 0;
      });
      const send = dc.send;
      dc.send = function (data) {
        if (typeof data === 'string') log.filesSent.push(parse(data));
        else log.fileBytesSent += data.byteLength ?? data.size ?? 0;
        return send.call(this, data);
      };
    }
    return dc;
  };
}

function hideH264() {
  const get = RTCRtpReceiver.getCapabilities;
  RTCRtpReceiver.getCapabilities = function (kind) {
    const caps = get.call(this, kind);
    if (kind === 'video' && caps) caps.codecs = caps.codecs.filter((c) => !/h264/i.test(c.mimeType));
    return caps;
  };
}

export class Controller {
  constructor(context, page, profile) {
    this.context = context;
    this.page = page;
    this.profile = profile;
    this.pageErrors = [];
    page.on('pageerror', (e) => { this.pageErrors.push(e.message); if (process.env.QUILLMAR_E2E_VERBOSE) process.stderr.write(`[page error] ${e.stack}\n`); });
  }

  // noH264: the page's browser offers no H.264, as one without the codec would.
  // trustCA: a CA certificate this browser trusts as a phone would once
  // its user installed it, instead of the relay's certificate.
  static async open(net, relay, dir, { viewport = { width: 1280, height: 900 }, noH264 = false, trustCA = null } = {}) {
    const profile = fs.mkdtempSync(path.join(dir, 'chromium-'));
    const env = { ...process.env };
    const args = [...CHROMIUM_FLAGS];
    if (relay) args.push(`--ignore-certificate-errors-spki-list=${relay.spki}`);
    if (trustCA) {
      // Chromium on Linux takes local roots from the user's NSS database.
      env.HOME = profile;
      const db = `sql:${path.join(profile, '.pki', 'nssdb')}`;
      fs.mkdirSync(path.join(profile, '.pki', 'nssdb'), { recursive: true });
      execFileSync('certutil', ['-d', db, '-N', '--empty-password']);
      execFileSync('certutil', ['-d', db, '-A', '-t', 'C,,', '-n', 'Quillmar Local CA', '-i', trustCA]);
    }
    const context = await chromiumDriver().launchPersistentContext(profile, {
      executablePath: net.browser.chromium,
      headless: true,
      env,
      args,
      viewport,
      hasTouch: true,
      handleSIGINT: false,
      handleSIGTERM: false,
      handleSIGHUP: false,
      timeout: 60000,
    });
    await context.addInitScript(observeChannels, channelLabels);
    if (noH264) await context.addInitScript(hideH264);
    const page = context.pages()[0] ?? (await context.newPage());
    return new Controller(context, page, profile);
  }

  // Opens the pairing link and sends the request with this device name.
  async connect(link, { name = 'E2E browser', quality = 'saver', inputOnly = false } = {}) {
    await this.page.goto(link);
    await this.page.locator('#connect').waitFor({ state: 'visible', timeout: WAIT_MS });
    await this.page.fill('#name', name);
    await this.page.selectOption('#start-quality', quality);
    await this.page.setChecked('#input-only', inputOnly);
    await this.page.click('#connect-button');
  }

  // A new account at the service, signed in as its one-time link does it.
  async signIn(relay, name) {
    await this.page.goto(signInLink(relay, name));
    await this.page.locator('#account-line').waitFor({ state: 'visible', timeout: WAIT_MS });
  }

  // "Connect" under Your PCs for the saved PC with this id.
  async connectSaved(relay, id) {
    await this.page.goto(`${relay.url}/app`);
    const item = this.page.locator(`#saved-list li[data-saved-id="${id}"]`);
    await item.waitFor({ state: 'visible', timeout: WAIT_MS });
    await item.locator('button[data-action="connect"]').click();
  }

  // The error the page ends on (the progress screen's alert).
  async failure({ timeoutMs = WAIT_MS } = {}) {
    await this.page.locator('#progress-error').waitFor({ state: 'visible', timeout: timeoutMs });
    return this.page.locator('#progress-error').textContent();
  }

  // Waits until the element shows `want` (its value, else its text); fails
  // with what it showed and what the page's status and error lines said.
  async waitText(selector, want) {
    const deadline = Date.now() + WAIT_MS;
    let got;
    for (;;) {
      got = await this.page.evaluate((s) => {
        const el = document.querySelector(s);
        return el && !el.hidden ? (el.value ?? el.textContent) : null;
      }, selector);
      if (got === want) return;
      if (Date.now() > deadline) break;
      await sleep(100);
    }
    const shown = await this.page.evaluate(() => ['#send-status', '#send-error', '#receive-status', '#receive-error',
      '#clipboard-status', '#clipboard-error'].map((s) => `${s}: ${JSON.stringify(document.querySelector(s).textContent)}`));
    throw new Error(`${selector} shows ${JSON.stringify(got)}, expected ${JSON.stringify(want)}\n${shown.join('\n')}`);
  }

  async waitSession() {
    await this.page.locator('#session').waitFor({ state: 'visible', timeout: WAIT_MS });
  }

  log() {
    return this.page.evaluate(() => {
      const { received, sent, frames, frameBytes, chunkBytes, acks } = window.quillmarE2E;
      return { received, sent, frames, frameBytes, chunkBytes, acks };
    });
  }

  // The files channel's text messages both ways, and its byte counts.
  filesLog() {
    return this.page.evaluate(() => {
      const { filesSent, filesReceived, fileBytesSent, fileBytesReceived } = window.quillmarE2E;
      return { sent: filesSent, received: filesReceived, bytesSent: fileBytesSent, bytesReceived: fileBytesReceived };
    });
  }

  // Waits until the page has received a control message for which pred holds.
  async waitReceived(pred, what) {
    const deadline = Date.now() + WAIT_MS;
    for (;;) {
      const received = await this.page.evaluate(() => window.quillmarE2E.received);
      const m = received.find(pred);
      if (m) return m;
      if (Date.now() > deadline) throw new Error(`the page never received ${what}; it got ${JSON.stringify(received)}`);
      await sleep(100);
    }
  }

  async close() {
    try {
      await this.context.close();
    } catch {
      // Chromium already gone.
    }
    fs.rmSync(this.profile, { recursive: true, force: true });
  }
}

// ---- all of it ----------------------------------------------------------------

export class Harness {
  // windows: run quillmar-host.exe and the Windows test window under Wine;
  // desktopProgram: Quillmar.exe instead of quillmar-host.exe; windowArgs: for
  // the X test window.
  // worldwide: the PC and the browser on networks of their own, the service
  // and a TURN server (coturn) on a third between them.
  // offline: no connection service; the host pairs with its own code.
  static async start({ width = 1280, height = 720, windows = false, desktopProgram = false, video = false,
    windowArgs = [], worldwide = false, offline = false } = {}) {
    const h = new Harness();
    h.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-e2e-'));
    h.forgetDir = atExit(() => fs.rmSync(h.dir, { recursive: true, force: true }));
    h.controllers = [];
    try {
      h.net = worldwide ? worldwideTriangle(`qm-w-${process.pid}`)
        : linkedPair(`qm-e-${process.pid}`, { hostAddress: HOST_ADDRESS, browserAddress: BROWSER_ADDRESS });
      // Whatever still runs inside our namespaces is ours; kill it by pid
      // before the namespaces go.
      h.forgetNet = atExit(() => {
        for (const ns of [h.net.browser.name, h.net.host.name, h.net.internet?.name].filter(Boolean)) {
          let pids = '';
          try {
            pids = execFileSync('ip', ['netns', 'pids', ns], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
          } catch {
            pids = '';
          }
          for (const p of pids.split(/\s+/).filter(Boolean)) killNow(Number(p));
        }
        h.net.dispose();
      });
      const wine = windows || desktopProgram;
      h.desktop = await startDesktop({ width, height, windows: wine ? { dir: h.dir, netns: h.net.host.name } : null,
        windowArgs });
      if (worldwide) h.turn = await startTurn(h.net, h.dir);
      if (offline) {
        h.host = await Host.startOffline(h.net, h.desktop, h.dir);
      } else {
        h.relay = await startRelay(h.net, h.dir, { turn: h.turn });
        h.host = desktopProgram ? await DesktopProgram.start(h.net, h.relay, h.desktop)
          : await Host.start(h.net, h.relay, h.desktop, h.dir, { video });
      }
    } catch (e) {
      await h.stop();
      throw e;
    }
    return h;
  }

  get window() {
    return this.desktop.window;
  }

  async controller(options) {
    const c = await Controller.open(this.net, this.relay, this.dir, options);
    this.controllers.push(c);
    return c;
  }

  async stop() {
    for (const c of this.controllers.splice(0)) await c.close();
    const steps = [
      async () => this.host && this.host.quit(),
      async () => this.relay && this.relay.stop(),
      async () => this.turn && this.turn.stop(),
      async () => this.desktop && this.desktop.stop(),
    ];
    const errors = [];
    for (const step of steps) {
      try {
        await step();
      } catch (e) {
        errors.push(e);
      }
    }
    if (this.forgetNet) {
      this.forgetNet();
      try {
        this.net.dispose();
      } catch (e) {
        errors.push(e);
      }
    }
    if (this.forgetDir) {
      this.forgetDir();
      fs.rmSync(this.dir, { recursive: true, force: true });
    }
    if (errors.length) throw errors[0];
  }
}

