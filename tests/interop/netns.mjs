// Network namespaces for the browser-only checks (browser_peer.test.mjs,
// reference_bench.mjs): every Chromium they start runs inside a namespace
// made here, so its candidates and any traffic stay on 10.77.0.0/24 between
// namespaces of our own. Needs root. `ip` is always run with an argv.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const HOST_ADDRESS = '10.77.0.1';
export const BROWSER_ADDRESS = '10.77.0.2';
export const CHROMIUM = '/usr/bin/chromium';
export const INTEROP_DIR = path.dirname(fileURLToPath(import.meta.url));

function ip(...args) {
  try {
    return execFileSync('ip', args, { stdio: ['ignore', 'pipe', 'pipe'], encoding: 'utf8' });
  } catch (e) {
    const why = (e.stderr || e.message || '').trim();
    throw new Error(`ip ${args.join(' ')} failed: ${why}`);
  }
}

// Why the browser checks cannot run on this machine, or null when they can.
export function unavailableReason() {
  if (process.getuid?.() !== 0) return 'root is needed to create network namespaces';
  if (!fs.existsSync(CHROMIUM)) return `${CHROMIUM} is missing (scripts/bootstrap installs it)`;
  if (!fs.existsSync(path.join(INTEROP_DIR, 'node_modules', 'playwright-core', 'package.json'))) {
    return 'playwright-core is not installed (run npm ci in tests/interop)';
  }
  try {
    ip('netns', 'list');
  } catch (e) {
    return `ip netns does not work here: ${e.message}`;
  }
  return null;
}

// Chromium started within a moment of its interface coming up sometimes
// never finishes gathering (its mDNS host name is never registered, so it
// offers no candidate at all); a second's pause after the set-up avoids it.
function settleAfterSetup() {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 1000);
}

// A set of named namespaces removed together by dispose(), which also runs
// when building them fails half-way.
class Namespaces {
  constructor() {
    this.names = [];
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-interop-'));
  }

  add(name) {
    ip('netns', 'add', name);
    this.names.push(name);
    ip('-n', name, 'link', 'set', 'lo', 'up');
    return name;
  }

  // An executable that runs Chromium inside `name`, for playwright's executablePath.
  wrapper(name) {
    const file = path.join(this.dir, `${name}-chromium`);
    fs.writeFileSync(file, `#!/bin/sh\nexec ip netns exec ${name} ${CHROMIUM} "$@"\n`, { mode: 0o755 });
    return file;
  }

  // Deleting a namespace also deletes the veth ends inside it.
  dispose() {
    for (const name of this.names.splice(0)) {
      try {
        ip('netns', 'del', name);
      } catch {
        // Already gone.
      }
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }

  static build(steps) {
    const ns = new Namespaces();
    try {
      const built = steps(ns);
      settleAfterSetup();
      return built;
    } catch (e) {
      ns.dispose();
      throw e;
    }
  }
}

// The veth end in `name` gets no IPv6 link-local address, so Chromium sees
// exactly one address to gather on.
function configure(name, dev, address) {
  ip('-n', name, 'link', 'set', 'dev', dev, 'addrgenmode', 'none');
  if (address) ip('-n', name, 'addr', 'add', `${address}/24`, 'dev', dev);
  ip('-n', name, 'link', 'set', 'dev', dev, 'up');
}

// Two namespaces joined by a veth pair: `host` has 10.77.0.1, `browser` has
// 10.77.0.2 and a default route via `host`, as the C++ interop tests set up.
// Other suites pass addresses of their own /24 so that a leftover of one
// never looks like the other's.
export function linkedPair(tag = `qm-t-${process.pid}`, { hostAddress = HOST_ADDRESS, browserAddress = BROWSER_ADDRESS } = {}) {
  return Namespaces.build((ns) => {
    const host = ns.add(`${tag}-h`);
    const browser = ns.add(`${tag}-b`);
    ip('-n', host, 'link', 'add', 'qmh0', 'type', 'veth', 'peer', 'name', 'qmb0', 'netns', browser);
    configure(host, 'qmh0', hostAddress);
    configure(browser, 'qmb0', browserAddress);
    // Chromium gathers on the default route's interface only; this route
    // leads into `host`, which has none and forwards nothing.
    ip('-n', browser, 'route', 'add', 'default', 'via', hostAddress);
    return {
      host: { name: host, address: hostAddress, chromium: ns.wrapper(host) },
      browser: { name: browser, address: browserAddress, chromium: ns.wrapper(browser) },
      dispose: () => ns.dispose(),
    };
  });
}

// The internet in three namespaces: the PC's LAN (192.168.77.0/24) and the
// phone's network (10.88.0.0/24) each reach `internet` through a router
// interface of its own; `internet` holds the public-looking 198.51.100.1 for
// the services and forwards nothing, so the PC and the phone reach each other
// only through a TURN relay there.
export const INTERNET_ADDRESS = '198.51.100.1';
export function worldwideTriangle(tag = `qm-w-${process.pid}`) {
  return Namespaces.build((ns) => {
    const internet = ns.add(`${tag}-i`);
    const pc = ns.add(`${tag}-h`);
    const phone = ns.add(`${tag}-b`);
    ip('-n', internet, 'link', 'add', 'qmi0', 'type', 'veth', 'peer', 'name', 'qmh0', 'netns', pc);
    ip('-n', internet, 'link', 'add', 'qmi1', 'type', 'veth', 'peer', 'name', 'qmb0', 'netns', phone);
    configure(internet, 'qmi0', '192.168.77.1');
    configure(pc, 'qmh0', '192.168.77.10');
    configure(internet, 'qmi1', '10.88.0.1');
    configure(phone, 'qmb0', '10.88.0.20');
    ip('-n', internet, 'addr', 'add', `${INTERNET_ADDRESS}/32`, 'dev', 'lo');
    ip('-n', pc, 'route', 'add', 'default', 'via', '192.168.77.1');
    ip('-n', phone, 'route', 'add', 'default', 'via', '10.88.0.1');
    return {
      host: { name: pc, address: '192.168.77.10', chromium: ns.wrapper(pc) },
      browser: { name: phone, address: '10.88.0.20', chromium: ns.wrapper(phone) },
      internet: { name: internet, address: INTERNET_ADDRESS },
      dispose: () => ns.dispose(),
    };
  });
}

// One namespace whose only address is 10.77.0.2 (on a veth whose other end
// stays in it too): two peer connections in one page talk over it.
export function loneNamespace(tag = `qm-r-${process.pid}`) {
  return Namespaces.build((ns) => {
    const name = ns.add(tag);
    ip('-n', name, 'link', 'add', 'qmb0', 'type', 'veth', 'peer', 'name', 'qmb1');
    configure(name, 'qmb0', BROWSER_ADDRESS);
    configure(name, 'qmb1', null);
    return { name, address: BROWSER_ADDRESS, chromium: ns.wrapper(name), dispose: () => ns.dispose() };
  });
}
