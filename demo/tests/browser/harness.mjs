// What the browser tests share: the executable, the driver, processes whose output lines can be
// waited for, free loopback ports, and the `gui` servers with their launch secrets.
//   QUORLAN_BIN: the executable; QUORLAN_TEST_NODE: the folder whose node_modules holds
//   playwright-core and axe-core; QUORLAN_SHOTS: where screenshots go (default: a temporary folder)
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const BIN = process.env.QUORLAN_BIN || 'quorlan-demo';
const NODE_DIR = process.env.QUORLAN_TEST_NODE || path.join(here, '../../../third_party/test-node');
export const WAIT = 60_000; // generous deadline for any one expected event

export let chromium;
export let AXE;
try {
  const require = createRequire(path.join(NODE_DIR, 'node_modules/'));
  ({ chromium } = require('playwright-core'));
  AXE = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
} catch (e) {
  console.error(`playwright-core or axe-core not found under ${NODE_DIR}: run scripts/setup --test`);
  process.exit(1);
}

// A temporary folder for one test run, and the screenshots' folder.
export function workspace(prefix) {
  const tmp = mkdtempSync(path.join(os.tmpdir(), prefix));
  const shots = process.env.QUORLAN_SHOTS || path.join(tmp, 'shots');
  mkdirSync(shots, { recursive: true });
  return { tmp, shots };
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// No QUORLAN_ variable reaches the processes but QUORLAN_TOR (with which the suite keeps every tor from starting), the ones given and a low proof-of-work difficulty.
export function envFor(extra) {
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('QUORLAN_') || k === 'QUORLAN_TOR'));
  return { ...env, QUORLAN_RELAY_POW: '8', ...extra };
}

// Every process started, so that the test can stop them all at its end.
export const procs = [];

// A long-running quorlan-demo; its output lines are kept so that the test can wait for one. With
// `typed`, its standard input is a pipe (proc.p.stdin) the test types lines into.
export function start(dir, args, extra, typed = false) {
  const p = spawn(BIN, args, { cwd: dir, env: envFor(extra), stdio: [typed ? 'pipe' : 'ignore', 'pipe', 'pipe'] });
  const proc = { p, lines: [], waiters: [], exited: false };
  const feed = (chunk) => {
    for (const line of chunk.toString('utf8').split('\n')) if (line) proc.lines.push(line);
    for (const w of proc.waiters.slice()) w();
  };
  p.stdout.on('data', feed);
  p.stderr.on('data', feed);
  p.on('exit', () => { proc.exited = true; for (const w of proc.waiters.slice()) w(); });
  procs.push(proc);
  return proc;
}

export function waitLine(proc, re) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => done(new Error(`not seen ${re}: ${proc.lines.join(' | ')}`)), WAIT);
    const check = () => {
      for (const l of proc.lines) { const m = l.match(re); if (m) return done(null, m); }
      if (proc.exited) done(new Error(`exited before ${re}: ${proc.lines.join(' | ')}`));
    };
    function done(err, m) {
      clearTimeout(timer);
      proc.waiters = proc.waiters.filter((w) => w !== check);
      err ? reject(err) : resolve(m);
    }
    proc.waiters.push(check);
    check();
  });
}

export function stop(proc) {
  if (proc.exited) return Promise.resolve();
  return new Promise((resolve) => { proc.p.once('exit', resolve); proc.p.kill('SIGTERM'); });
}

// A one-shot command.
export function run(dir, args, extra) {
  const r = spawnSync(BIN, args, { cwd: dir, env: envFor(extra), encoding: 'utf8', timeout: WAIT });
  return { code: r.status, out: r.stdout || '', err: r.stderr || '' };
}

export function check(ok, what) {
  if (!ok) throw new Error(`check failed: ${what}`);
  console.log(`ok - ${what}`);
}

// A `gui` server. It prints its address with the launch's secret in the fragment on the terminal of
// the user who started it: that address (`handed`) is what the user opens, and what the windows of
// the tests open.
export async function startGui(dir, extra, port = 0) {
  const proc = start(dir, ['gui', `127.0.0.1:${port}`], extra);
  const m = await waitLine(proc, /quorlan GUI at ((http:\/\/127\.0\.0\.1:\d+\/)#secret=([0-9a-f]{64})) /);
  return { proc, handed: m[1], url: m[2], secret: m[3] };
}

// A request of the page's API from the test, with the secret as the page sends it.
export function api(gui, route, init = {}) {
  return fetch(gui.url + route, { ...init, headers: { 'X-Quorlan-Secret': gui.secret } });
}
