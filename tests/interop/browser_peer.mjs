#!/usr/bin/env node
// One headless Chromium page acting as a WebRTC peer, driven by a test over
// newline-delimited JSON: commands on stdin, events on stdout. Chromium is
// started through --chromium, normally a script that runs it inside the
// browser's network namespace; node itself needs no network (playwright talks
// to Chromium over a pipe).
//
//   node browser_peer.mjs [--chromium PATH] [--expose-host-ips] [--chromium-arg ARG]...
//
// By default the page is an ordinary web page: its offer carries at most an
// mDNS (.local) host candidate, and only when its namespace has a default
// route. --expose-host-ips gives the page camera and microphone permission,
// after which Chromium offers its real addresses (UDP and TCP) on every
// interface.
//
// Commands:
//   {"cmd":"offer","channels":[{"label":"control","ordered":true,...}],"video":bool}  -> {"event":"offer","sdp":..}
//                                    "video": also a receive-only video transceiver
//   {"cmd":"answerTo","sdp":..}      act as answerer                    -> {"event":"answer","sdp":..}
//   {"cmd":"answer","sdp":..}        the remote answer to our offer
//   {"cmd":"open","label":..,...}    a further channel, any time after offer/answerTo
//   {"cmd":"send","label":..,"binary":bool,"data":"<text or base64>"}
//   {"cmd":"sendBulk","label":..,"bytes":N,"messageBytes":M,"window":W}
//                                    N binary bytes in M-byte messages, byte i of
//                                    the stream being i % 251, keeping at most W
//                                    bytes buffered               -> {"event":"sendBulk","label":..,"bytes":N}
//   {"cmd":"count","label":..,"seconds":S}  counts what arrives on the channel
//                                    from now on for S s     -> {"event":"counting","label":..} at once,
//                                    then {"event":"count","label":..,"bytes":..,"messages":..,"seconds":S,"maxGapMs":..}
//   {"cmd":"close","label":..}
//   {"cmd":"stats"}                  the selected candidate pair  -> {"event":"stats",..}
//   {"cmd":"videoStats"}             the received video's inbound-rtp figures, or null
//                                    -> {"event":"videoStats","inbound":{framesDecoded,frameWidth,..}|null}
//   {"cmd":"quit"}                   (or end of stdin)
// Events besides the replies: ready, state, open, close, message, datachannel, error.

import readline from 'node:readline';
import { chromium } from 'playwright-core';

function parseArgs(argv) {
  const opts = { chromium: '/usr/bin/chromium', exposeHostIps: false, chromiumArgs: [] };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--chromium' && i + 1 < argv.length) opts.chromium = argv[++i];
    else if (a === '--chromium-arg' && i + 1 < argv.length) opts.chromiumArgs.push(argv[++i]);
    else if (a === '--expose-host-ips') opts.exposeHostIps = true;
    else throw new Error(`unknown argument ${a}`);
  }
  return opts;
}

function emit(event) {
  // Writes to a pipe are synchronous on Linux, so events keep their order
  // and nothing is lost when the process exits right after.
  process.stdout.write(JSON.stringify(event) + '\n');
}

// Everything below runs inside the page. It reports through window.qmEmit,
// which playwright binds to emit() above.
function installPeer() {
  const channels = new Map();
  const counters = new Map();
  let pc = null;

  const toBase64 = (buffer) => {
    const bytes = new Uint8Array(buffer);
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  };
  const fromBase64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));

  const channelInfo = (dc) => ({
    label: dc.label,
    ordered: dc.ordered,
    maxRetransmits: dc.maxRetransmits,
    maxPacketLifeTime: dc.maxPacketLifeTime,
    protocol: dc.protocol,
    negotiated: dc.negotiated,
    id: dc.id,
  });

  const watch = (dc) => {
    dc.binaryType = 'arraybuffer';
    channels.set(dc.label, dc);
    dc.addEventListener('open', () => window.qmEmit({ event: 'open', label: dc.label }));
    dc.addEventListener('close', () => window.qmEmit({ event: 'close', label: dc.label }));
    dc.addEventListener('error', (e) =>
      window.qmEmit({ event: 'error', label: dc.label, message: `channel error: ${e.error?.message ?? 'unknown'}` }));
    dc.addEventListener('message', (e) => {
      const binary = typeof e.data !== 'string';
      const size = binary ? e.data.byteLength : new Blob([e.data]).size;
      const counter = counters.get(dc.label);
      if (counter) {
        // Counted messages are not reported one by one: at full rate that
        // would measure the driver instead of the browser.
        const now = performance.now();
        if (counter.last !== null) counter.maxGap = Math.max(counter.maxGap, now - counter.last);
        counter.last = now;
        counter.bytes += size;
        counter.messages += 1;
        return;
      }
      window.qmEmit({ event: 'message', label: dc.label, binary, data: binary ? toBase64(e.data) : e.data });
    });
  };

  const channel = (label) => {
    const dc = channels.get(label);
    if (!dc) throw new Error(`no channel labelled "${label}"`);
    return dc;
  };

  const gathered = () =>
    new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      // Under heavy load Chromium may still be registering its mDNS name;
      // the offer goes out with what it has (the other side learns the
      // browser's address from its checks anyway).
      const timer = setTimeout(() => {
        console.error('browser_peer: ICE gathering incomplete after 15 s; offering what was gathered');
        resolve();
      }, 15000);
      pc.addEventListener('icegatheringstatechange', () => {
        if (pc.iceGatheringState === 'complete') {
          clearTimeout(timer);
          resolve();
        }
      });
    });

  const newPeer = () => {
    if (pc) throw new Error('this page already has a peer connection');
    pc = new RTCPeerConnection({ iceServers: [] });
    pc.addEventListener('connectionstatechange', () => window.qmEmit({ event: 'state', state: pc.connectionState }));
    pc.addEventListener('datachannel', (e) => {
      watch(e.channel);
      window.qmEmit({ event: 'datachannel', ...channelInfo(e.channel) });
    });
  };

  const open = (spec) => {
    const { label, ...init } = spec;
    if (typeof label !== 'string') throw new Error('a channel needs a label');
    watch(pc.createDataChannel(label, init));
  };

  window.qm = {
    async offer(specs, video) {
      newPeer();
      for (const spec of specs) open(spec);
      if (video) pc.addTransceiver('video', { direction: 'recvonly' });
      await pc.setLocalDescription(await pc.createOffer());
      await gathered();
      return pc.localDescription.sdp;
    },
    async answerTo(sdp) {
      newPeer();
      await pc.setRemoteDescription({ type: 'offer', sdp });
      await pc.setLocalDescription(await pc.createAnswer());
      await gathered();
      return pc.localDescription.sdp;
    },
    async answer(sdp) {
      if (!pc) throw new Error('answer before offer');
      await pc.setRemoteDescription({ type: 'answer', sdp });
    },
    open(spec) {
      if (!pc) throw new Error('open before offer or answerTo');
      open(spec);
    },
    send(label, binary, data) {
      channel(label).send(binary ? fromBase64(data) : data);
    },
    close(label) {
      channel(label).close();
    },
    count(label, seconds) {
      channel(label);
      if (counters.has(label)) throw new Error(`already counting on "${label}"`);
      counters.set(label, { bytes: 0, messages: 0, last: null, maxGap: 0 });
      setTimeout(() => {
        const c = counters.get(label);
        counters.delete(label);
        window.qmEmit({
          event: 'count', label, bytes: c.bytes, messages: c.messages, seconds, maxGapMs: Math.round(c.maxGap),
        });
      }, seconds * 1000);
    },
    sendBulk(label, total, messageBytes, window_) {
      const dc = channel(label);
      if (!(messageBytes > 0) || !(total >= 0) || !(window_ >= messageBytes)) {
        throw new Error('sendBulk needs bytes >= 0 and 0 < messageBytes <= window');
      }
      // 251 is prime, so the pattern never lines up with message boundaries.
      const pattern = new Uint8Array(251 + messageBytes);
      for (let i = 0; i < pattern.length; i++) pattern[i] = i % 251;
      let sent = 0;
      const finish = () => window.qmEmit({ event: 'sendBulk', label, bytes: sent });
      const fail = (e) => window.qmEmit({ event: 'error', label, message: `sendBulk: ${e.message}` });
      const pump = () => {
        try {
          while (sent < total && dc.bufferedAmount + messageBytes <= window_) {
            const n = Math.min(messageBytes, total - sent);
            const start = sent % 251;
            dc.send(pattern.slice(start, start + n));
            sent += n;
          }
        } catch (e) {
          dc.onbufferedamountlow = null;
          fail(e);
          return;
        }
        if (sent < total) return;
        dc.onbufferedamountlow = null;
        // Done once the browser has handed every byte to SCTP.
        const drained = () => (dc.bufferedAmount === 0 ? finish() : setTimeout(drained, 5));
        drained();
      };
      dc.bufferedAmountLowThreshold = Math.floor(window_ / 2);
      dc.onbufferedamountlow = pump;
      pump();
    },
    async stats() {
      const report = await pc.getStats();
      let pair = null;
      report.forEach((s) => {
        if (s.type === 'transport' && s.selectedCandidatePairId) pair = report.get(s.selectedCandidatePairId);
      });
      if (!pair) {
        report.forEach((s) => {
          if (!pair && s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded') pair = s;
        });
      }
      if (!pair) return { event: 'stats', pair: null };
      const side = (id) => {
        const c = report.get(id);
        return c && { type: c.candidateType, address: c.address, port: c.port, protocol: c.protocol };
      };
      return { event: 'stats', local: side(pair.localCandidateId), remote: side(pair.remoteCandidateId) };
    },
    async videoStats() {
      const report = await pc.getStats();
      let inbound = null;
      report.forEach((s) => {
        if (s.type === 'inbound-rtp' && s.kind === 'video') {
          const codec = report.get(s.codecId);
          inbound = {
            framesDecoded: s.framesDecoded ?? 0, keyFramesDecoded: s.keyFramesDecoded ?? 0,
            frameWidth: s.frameWidth ?? 0, frameHeight: s.frameHeight ?? 0, packetsReceived: s.packetsReceived ?? 0,
            packetsLost: s.packetsLost ?? 0, nackCount: s.nackCount ?? 0, pliCount: s.pliCount ?? 0,
            firCount: s.firCount ?? 0, ssrc: s.ssrc, mimeType: codec?.mimeType ?? '',
          };
        }
      });
      return { event: 'videoStats', inbound };
    },
  };
}

let opts;
try {
  opts = parseArgs(process.argv.slice(2));
} catch (e) {
  emit({ event: 'error', message: e.message });
  process.exit(2);
}

let browser;
let quitting = false;

async function quit(code) {
  if (quitting) return;
  quitting = true;
  try {
    await browser?.close();
  } catch {
    // Already gone; nothing left to close.
  }
  process.exit(code);
}

try {
  browser = await chromium.launch({ executablePath: opts.chromium, headless: true, args: opts.chromiumArgs, timeout: 60000 });
} catch (e) {
  emit({ event: 'error', message: `Chromium did not start: ${e.message}` });
  process.exit(1);
}
browser.on('disconnected', () => {
  if (!quitting) {
    emit({ event: 'error', message: 'Chromium exited.' });
    process.exit(1);
  }
});

const context = await browser.newContext();
// A page without camera or microphone permission gets one host candidate at
// most, on the default route's interface and hidden behind an mDNS name; with
// the permission Chromium gathers on every interface under its real address.
if (opts.exposeHostIps) await context.grantPermissions(['camera', 'microphone']);
const page = await context.newPage();
page.on('crash', () => {
  emit({ event: 'error', message: 'The page crashed.' });
  quit(1);
});
page.on('pageerror', (e) => emit({ event: 'error', message: `page: ${e.message}` }));
await page.exposeFunction('qmEmit', emit);
await page.goto('data:text/html,<!doctype html><title>quillmar interop peer</title>');
await page.evaluate(installPeer);

const commands = {
  async offer(c) {
    const sdp = await page.evaluate(([specs, video]) => window.qm.offer(specs, video), [c.channels ?? [], !!c.video]);
    emit({ event: 'offer', sdp });
  },
  async answerTo(c) {
    const sdp = await page.evaluate(([s]) => window.qm.answerTo(s), [String(c.sdp)]);
    emit({ event: 'answer', sdp });
  },
  answer: (c) => page.evaluate(([s]) => window.qm.answer(s), [String(c.sdp)]),
  open: (c) => {
    const { cmd: _, ...spec } = c;
    return page.evaluate(([s]) => window.qm.open(s), [spec]);
  },
  send: (c) => page.evaluate(([l, b, d]) => window.qm.send(l, b, d), [c.label, !!c.binary, String(c.data ?? '')]),
  close: (c) => page.evaluate(([l]) => window.qm.close(l), [c.label]),
  async count(c) {
    await page.evaluate(([l, s]) => window.qm.count(l, s), [c.label, Number(c.seconds ?? 10)]);
    emit({ event: 'counting', label: c.label });
  },
  sendBulk: (c) =>
    page.evaluate(([l, n, m, w]) => window.qm.sendBulk(l, n, m, w), [
      c.label, Number(c.bytes), Number(c.messageBytes ?? 16384), Number(c.window ?? 131072),
    ]),
  async stats() {
    emit(await page.evaluate(() => window.qm.stats()));
  },
  async videoStats() {
    emit(await page.evaluate(() => window.qm.videoStats()));
  },
  quit: () => quit(0),
};

// Commands run one after another in arrival order; count and sendBulk return
// as soon as they have started and report their result later.
let chain = Promise.resolve();
const input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
input.on('line', (line) => {
  if (!line.trim()) return;
  let c;
  try {
    c = JSON.parse(line);
  } catch {
    emit({ event: 'error', message: `not JSON: ${line.slice(0, 200)}` });
    return;
  }
  const handler = Object.hasOwn(commands, c?.cmd) ? commands[c.cmd] : null;
  if (!handler) {
    emit({ event: 'error', cmd: c?.cmd, message: `unknown command ${JSON.stringify(c?.cmd)}` });
    return;
  }
  chain = chain.then(() => handler(c)).catch((e) => {
    // playwright prefixes errors thrown in the page with its own call name.
    const message = String(e?.message ?? e).replace(/^page\.evaluate: (Error: )?/, '').split('\n')[0];
    emit({ event: 'error', cmd: c.cmd, message });
  });
});
input.on('close', () => chain.then(() => quit(0)));

emit({ event: 'ready', version: browser.version() });
