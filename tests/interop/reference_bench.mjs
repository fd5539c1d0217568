#!/usr/bin/env node
// The browser's own data-channel receive ceiling on this machine: one page,
// two RTCPeerConnections connected to each other, 16 KiB binary messages on
// one reliable ordered channel, the sender kept at most `window` bytes
// buffered and refilled on bufferedamountlow. Figures to compare our peer's
// host-to-browser rate against; it prints and asserts nothing.
//
//   node reference_bench.mjs [--seconds N]     (root; Chromium in a namespace of its own)

import fs from 'node:fs';
import { pathToFileURL } from 'node:url';
import { loneNamespace, unavailableReason } from './netns.mjs';

function parseArgs(argv) {
  let seconds = 10;
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--seconds' && i + 1 < argv.length) seconds = Number(argv[++i]);
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!(seconds > 0)) throw new Error('--seconds needs a positive number');
  return { seconds };
}

// Runs in the page.
async function measure({ seconds, messageBytes, window, threshold }) {
  const a = new RTCPeerConnection();
  const b = new RTCPeerConnection();
  a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
  b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
  const tx = a.createDataChannel('bench', { ordered: true });
  tx.binaryType = 'arraybuffer';
  const rxReady = new Promise((resolve) => {
    b.ondatachannel = (e) => {
      e.channel.binaryType = 'arraybuffer';
      e.channel.onopen = () => resolve(e.channel);
      if (e.channel.readyState === 'open') resolve(e.channel);
    };
  });
  const txReady = new Promise((resolve) => (tx.onopen = resolve));
  await a.setLocalDescription(await a.createOffer());
  await b.setRemoteDescription(a.localDescription);
  await b.setLocalDescription(await b.createAnswer());
  await a.setRemoteDescription(b.localDescription);
  const timeout = new Promise((_, reject) =>
    setTimeout(() => reject(new Error('the two peer connections did not connect within 20 s')), 20000));
  const [rx] = await Promise.race([Promise.all([rxReady, txReady]), timeout]);

  let bytes = 0;
  let messages = 0;
  let last = null;
  let maxGap = 0;
  rx.onmessage = (e) => {
    const now = performance.now();
    if (last !== null) maxGap = Math.max(maxGap, now - last);
    last = now;
    bytes += e.data.byteLength;
    messages += 1;
  };

  const payload = new Uint8Array(messageBytes).fill(0x5a);
  let sending = true;
  const pump = () => {
    while (sending && tx.bufferedAmount + messageBytes <= window) tx.send(payload);
  };
  tx.bufferedAmountLowThreshold = threshold;
  tx.onbufferedamountlow = pump;
  const start = performance.now();
  pump();
  await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
  const received = bytes;
  const elapsed = (performance.now() - start) / 1000;
  sending = false;
  let path = 'unknown';
  const report = await a.getStats();
  report.forEach((s) => {
    if (s.type !== 'transport' || !s.selectedCandidatePairId) return;
    const pair = report.get(s.selectedCandidatePairId);
    const local = report.get(pair.localCandidateId);
    const remote = report.get(pair.remoteCandidateId);
    path = `${local.protocol} ${local.address}:${local.port} -> ${remote.address}:${remote.port}`;
  });
  a.close();
  b.close();
  return { bytes: received, messages, seconds: elapsed, maxGapMs: Math.round(maxGap), path };
}

// The two windows measured: 128 KiB, where our host calls its send buffer
// full, and a far larger one.
export const CEILING_RUNS = [
  { messageBytes: 16384, window: 131072, threshold: 65536 },
  { messageBytes: 16384, window: 1048576, threshold: 524288 },
];

// Chromium page to page, in a namespace of its own, once per run: each run's
// settings with bytes/s received and the rest of measure()'s figures.
// tests/e2e/perf.mjs takes the best of them as the browser's ceiling.
export async function measureCeiling({ seconds = 10, runs = CEILING_RUNS } = {}) {
  const { chromium } = await import('playwright-core');
  const net = loneNamespace();
  let browser;
  try {
    browser = await chromium.launch({ executablePath: net.chromium, headless: true, timeout: 60000 });
    const context = await browser.newContext();
    // Real host candidates on the namespace's one address instead of mDNS names.
    await context.grantPermissions(['camera', 'microphone']);
    const page = await context.newPage();
    await page.goto('data:text/html,<!doctype html><title>reference bench</title>');
    const results = [];
    for (const run of runs) {
      const r = await page.evaluate(measure, { seconds, ...run });
      results.push({ ...run, ...r, bytesPerSecond: r.bytes / r.seconds });
    }
    return { version: browser.version(), results };
  } finally {
    await browser?.close();
    net.dispose();
  }
}

async function main() {
  const { seconds } = parseArgs(process.argv.slice(2));
  const reason = unavailableReason();
  if (reason) {
    console.log(`reference_bench: not run: ${reason}`);
    return;
  }
  const { version, results } = await measureCeiling({ seconds });
  console.log(`reference_bench: Chromium ${version}, page to page in one namespace, ${seconds} s per run`);
  for (const r of results) {
    console.log(
      `reference_bench: 16 KiB messages, window ${r.window / 1024} KiB (low mark ${r.threshold / 1024} KiB): ` +
        `${(r.bytesPerSecond / 1e6).toFixed(2)} MB/s received (${r.messages} messages, longest gap ${r.maxGapMs} ms, ` +
        `${r.path})`,
    );
  }
}

// Run as a program, not imported.
if (process.argv[1] && import.meta.url === pathToFileURL(fs.realpathSync(process.argv[1])).href) await main();
