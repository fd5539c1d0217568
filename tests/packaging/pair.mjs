// A pairing between the programs unpacked from the Debian packages: the
// relay started with the command line of the packaged systemd unit (on
// loopback, with the packaged web app), the packaged host registering with
// it, and a controller made of the packaged web app's own modules sending a
// recorded Chromium offer, which the person at the host allows.
//
//   node tests/packaging/pair.mjs ROOT WORK
//
// ROOT holds both packages unpacked (dpkg-deb -x); WORK is an empty folder
// for the data folders. Every child is stopped before this exits.

import { spawn, execFileSync } from 'node:child_process';
import { readFileSync, statSync, readdirSync, mkdirSync } from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const [root, work] = process.argv.slice(2).map((p) => p && path.resolve(p));
if (!root || !work) {
  console.error('Usage: node tests/packaging/pair.mjs ROOT WORK');
  process.exit(2);
}
const here = path.dirname(fileURLToPath(import.meta.url));
const inRoot = (p) => path.join(root, p);
const webDir = inRoot('usr/share/quillmar-relay/web');
const web = async (name) => import(pathToFileURL(path.join(webDir, 'lib', name)).href);

const children = [];
// A crash or an interrupt still stops everything we started.
function killAll() {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
}
process.on('exit', killAll);
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(1));
const guard = setTimeout(() => fail('the pairing took longer than 90 s'), 90_000);
guard.unref();

function fail(why) {
  console.error(`pairing: ${why}`);
  process.exit(1);
}

// A child whose output is read line by line; waitLine resolves with the
// first line matching re, including lines that came before the call.
function start(name, argv, env = {}) {
  const child = spawn(argv[0], argv.slice(1), { cwd: work, env: { ...process.env, ...env }, stdio: 'pipe' });
  children.push(child);
  const lines = [];
  const waiters = [];
  let partial = '';
  const take = (chunk) => {
    partial += chunk;
    let nl;
    while ((nl = partial.indexOf('\n')) >= 0) {
      const line = partial.slice(0, nl);
      partial = partial.slice(nl + 1);
      lines.push(line);
      if (process.env.QUILLMAR_PACKAGING_VERBOSE) console.log(`${name}: ${line}`);
      for (const w of [...waiters]) if (w.re.test(line)) w.done(line);
    }
  };
  child.stdout.setEncoding('utf8').on('data', take);
  child.stderr.setEncoding('utf8').on('data', take);
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  // What the child said last, for a failure to show.
  const said = () => (lines.length ? `; its last lines:\n${lines.slice(-10).join('\n')}` : '; it printed nothing');
  exited.then(({ code, signal }) => {
    for (const w of [...waiters]) w.gone(`${name} ended (${signal ?? `exit ${code}`}) before printing ${w.re}${said()}`);
  });
  return {
    child,
    exited,
    lines,
    waitLine(re, ms = 20_000) {
      const seen = lines.find((l) => re.test(l));
      if (seen !== undefined) return Promise.resolve(seen);
      return new Promise((resolve, reject) => {
        const w = {
          re,
          done: (l) => { clearTimeout(t); waiters.splice(waiters.indexOf(w), 1); resolve(l); },
          gone: (why) => { clearTimeout(t); reject(new Error(why)); },
        };
        const t = setTimeout(() => w.gone(`${name} printed no line matching ${re} in ${ms} ms${said()}`), ms);
        waiters.push(w);
      });
    },
    // Stops the child the way its owner would and returns its exit.
    async stop(how, ms = 15_000) {
      how();
      const t = setTimeout(() => child.kill('SIGKILL'), ms);
      const result = await exited;
      clearTimeout(t);
      return result;
    },
  };
}

// ExecStart of the packaged unit, run against the unpacked tree: the
// packaged paths move under ROOT, the state folder into WORK, the listen
// address to loopback, and the service stops with our pipe.
function unitCommand(dataDir) {
  const unit = readFileSync(inRoot('usr/lib/systemd/system/quillmar-relay.service'), 'utf8');
  const line = unit.split('\n').find((l) => l.startsWith('ExecStart='));
  if (!line) fail('the unit has no ExecStart line');
  const argv = [];
  for (const word of line.slice('ExecStart='.length).trim().split(/\s+/)) {
    if (word === '${QUILLMAR_RELAY_LISTEN}') argv.push('127.0.0.1:0');
    else if (word === '$QUILLMAR_RELAY_OPTIONS') argv.push('--stop-on-stdin-close');
    else if (word === '/var/lib/quillmar-relay') argv.push(dataDir);
    else if (word.startsWith('/usr/')) argv.push(inRoot(word));
    else if (/\$/.test(word)) fail(`the unit's ExecStart has a variable this check does not know: ${word}`);
    else argv.push(word);
  }
  return argv;
}

// fetch for the web app's relay client, trusting the service's own CA.
function fetchTrusting(ca) {
  return (url, init = {}) => new Promise((resolve, reject) => {
    const req = https.request(url, { method: init.method ?? 'GET', headers: init.headers, ca }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const body = Buffer.concat(chunks);
        resolve({ status: res.statusCode, body, json: async () => JSON.parse(body.toString('utf8')) });
      });
    });
    req.on('error', reject);
    if (init.body !== undefined) req.write(init.body);
    req.end();
  });
}

// The data folder and every key in it: owner-only.
function checkOwnerOnly(dir) {
  const loose = [];
  if (statSync(dir).mode & 0o077) loose.push(dir);
  for (const name of readdirSync(dir)) {
    if (/key/i.test(name) && statSync(path.join(dir, name)).mode & 0o077) loose.push(name);
  }
  if (loose.length) fail(`readable by others: ${loose.join(', ')}`);
}

async function main() {
  const relayData = path.join(work, 'relay-data');
  const hostData = path.join(work, 'host-data');
  const home = path.join(work, 'home');
  mkdirSync(home);
  const relayBin = inRoot('usr/bin/quillmar-relay');

  const relay = start('relay', unitCommand(relayData));
  const listening = await relay.waitLine(/^listening on https:\/\/127\.0\.0\.1:\d+$/);
  const origin = listening.slice('listening on '.length);
  checkOwnerOnly(relayData);
  const grantKey = execFileSync(relayBin, ['key', '--data', relayData], { encoding: 'utf8' }).trim();
  if (!/^[A-Za-z0-9_-]{43}$/.test(grantKey)) fail(`"quillmar-relay key" printed ${JSON.stringify(grantKey)}`);
  const fetch = fetchTrusting(readFileSync(path.join(relayData, 'dev-ca.pem')));

  // The service hands out the packaged app, byte for byte.
  for (const [url, file] of [['/app', 'index.html'], ['/app.js', 'app.js'], ['/lib/pairing.js', 'lib/pairing.js']]) {
    const res = await fetch(origin + url);
    if (res.status !== 200 || !res.body.equals(readFileSync(path.join(webDir, file))))
      fail(`${url} did not serve the packaged ${file} (status ${res.status})`);
  }

  const host = start('host', [
    inRoot('usr/bin/quillmar-host'), '--relay', origin, '--grant-key', grantKey,
    '--ca-file', path.join(relayData, 'dev-ca.pem'), '--address', '127.0.0.1', '--data', hostData,
  ], { HOME: home, XDG_DATA_HOME: path.join(home, 'data'), DISPLAY: '' });
  const linkLine = await host.waitLine(/^Pairing link: /);
  const link = new URL(linkLine.slice('Pairing link: '.length));
  if (link.origin !== origin) fail(`the pairing link ${link} is not on the service ${origin}`);

  const { parseFragment } = await web('link.js');
  const { createRelay } = await web('relay.js');
  const { seal, viewerToken } = await web('sealing.js');
  const { buildOffer, controllerId, waitForAnswer } = await web('pairing.js');
  const parsed = parseFragment(link.hash);
  if (parsed.kind !== 'connect') fail(`the web app could not read the pairing link ${link}`);
  const { room, secret } = parsed;
  const relayClient = createRelay({ base: origin, fetch });
  const token = await viewerToken(secret);
  const name = 'Packaging check';
  const offer = buildOffer({
    description: { type: 'offer', sdp: readFileSync(path.join(here, '../rtc/offers/chromium.sdp'), 'utf8') },
    name, h264: false, quality: 'saver', controller: controllerId(null),
  });
  await relayClient.putOffer(room, token, await seal(room, secret, 'offer', offer));

  const question = await host.waitLine(/Packaging check/);
  await host.waitLine(/^\[a\]llow/);
  host.child.stdin.write('a\n');
  const answer = await waitForAnswer({
    relay: relayClient, room, secret, token, sleep: (ms) => new Promise((r) => setTimeout(r, ms)), intervalMs: 100,
    deadline: { at: Date.now() + 20_000, text: 'the host sent no answer within 20 s' },
  });
  const sdp = answer.sdp.sdp;
  for (const [what, re] of [
    ['a DTLS fingerprint', /^a=fingerprint:sha-256 [0-9A-F:]{95}\r?$/m],
    ['the data channel', /^m=application \d+ UDP\/DTLS\/SCTP webrtc-datachannel\r?$/m],
    ['a loopback candidate', /^a=candidate:.* 127\.0\.0\.1 \d+ typ host/m],
  ]) {
    if (!re.test(sdp)) fail(`the host's answer has no ${what}:\n${sdp}`);
  }
  console.log(`pairing: "${question.trim()}" allowed; the answer came back through ${origin}`);

  const hostExit = await host.stop(() => host.child.stdin.write('q\n'));
  const relayExit = await relay.stop(() => relay.child.stdin.end());
  for (const [who, r] of [['quillmar-host', hostExit], ['quillmar-relay', relayExit]]) {
    if (r.code !== 0) fail(`${who} did not end cleanly (${r.signal ?? `exit ${r.code}`})`);
  }
}

main().then(() => process.exit(0), (e) => fail(e instanceof Error ? e.message : String(e)));
