#!/usr/bin/env node
// Runs a Windows interop test (chromium_peer_test.exe) under Wine against
// headless Chromium, with the namespaces the Linux build's test makes itself:
// the Wine program in the host namespace (10.77.0.1), Chromium in the browser
// one (10.77.0.2). A Wine program cannot start the Linux driver, so a line
// server beside it in the host namespace starts a browser_peer.mjs for each
// TCP connection and joins the two.
//
//   node windows_peer.mjs EXE [ARG]...       exits with the test's status
//   node windows_peer.mjs --serve CHROMIUM   (the line server; prints its port)
//
// Wine uses the WINEPREFIX of the environment. Its server makes the sockets
// of every Wine program, so it is stopped before and after: the test's own
// server then starts inside the host namespace.

import { execFileSync, spawn } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

import { INTEROP_DIR, linkedPair, unavailableReason } from './netns.mjs';

const SELF = fileURLToPath(import.meta.url);

function serve(chromium) {
  const server = net.createServer((socket) => {
    const driver = spawn(process.execPath, [path.join(INTEROP_DIR, 'browser_peer.mjs'), '--chromium', chromium], {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    socket.pipe(driver.stdin);
    driver.stdout.pipe(socket);
    // Either end going away ends the other: the test's closing the
    // connection is the driver's end of input, after which it quits.
    socket.on('error', () => driver.stdin.end());
    socket.on('close', () => driver.stdin.end());
    driver.stdin.on('error', () => {});
    driver.on('exit', () => socket.end());
  });
  server.listen(0, '127.0.0.1', () => console.log(server.address().port));
}

function stopWineServer() {
  try {
    execFileSync('wineserver', ['-k'], { stdio: 'ignore' });
  } catch {
    // No server was running.
  }
}

async function run([exe, ...args]) {
  if (!exe) throw new Error('usage: windows_peer.mjs EXE [ARG]...');
  const why = unavailableReason();
  if (why) throw new Error(`the browser side cannot run here: ${why}`);
  const pair = linkedPair(`qm-w-${process.pid}`);
  const server = spawn('ip', ['netns', 'exec', pair.host.name, process.execPath, SELF, '--serve', pair.browser.chromium], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  try {
    const port = await new Promise((resolve, reject) => {
      readline.createInterface({ input: server.stdout }).once('line', resolve);
      server.once('exit', (code) => reject(new Error(`the line server exited (${code})`)));
    });
    stopWineServer();
    const test = spawn('ip', ['netns', 'exec', pair.host.name, 'wine', exe, ...args], {
      stdio: 'inherit',
      env: { ...process.env, QUILLMAR_BROWSER_PEER: `127.0.0.1:${port}`, QUILLMAR_REQUIRE_BROWSER: '1' },
    });
    const code = await new Promise((resolve) => test.once('exit', (c, signal) => resolve(signal ? 1 : c)));
    stopWineServer();
    return code;
  } finally {
    server.kill();
    await new Promise((resolve) => (server.exitCode !== null ? resolve() : server.once('exit', resolve)));
    pair.dispose();
  }
}

const argv = process.argv.slice(2);
if (argv[0] === '--serve') {
  serve(argv[1]);
} else {
  try {
    process.exitCode = await run(argv);
  } catch (e) {
    console.error(`windows_peer: ${e.message}`);
    process.exitCode = 1;
  }
}
