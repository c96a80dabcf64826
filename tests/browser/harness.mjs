// SPDX-License-Identifier: GPL-3.0-or-later
// Starts kvbench --serve on loopback and Debian's chromium through
// playwright-core; nothing is downloaded.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, existsSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const KVBENCH = process.env.KVBENCH || resolve(here, '../../build/kvbench');
export const ARTIFACTS = process.env.KV_BROWSER_ARTIFACTS || resolve(here, 'artifacts');

// The system's chromium, from PATH; null when there is none (the tests skip).
export function chromiumPath() {
  for (const name of ['chromium', 'chromium-browser', 'chromium-headless-shell']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim() || null;
    } catch { /* next */ }
  }
  return null;
}

export async function launchBrowser() {
  const { chromium } = await import('playwright-core');
  // Without the sandbox only as root, where chromium refuses it.
  return chromium.launch({ executablePath: chromiumPath(), headless: true, chromiumSandbox: process.getuid() !== 0 });
}

export function scratch() {
  return mkdtempSync(join(tmpdir(), 'kvbench-page-'));
}

export function artifactsDir() {
  mkdirSync(ARTIFACTS, { recursive: true });
  return ARTIFACTS;
}

// kvbench --sim --serve ADDR (127.0.0.1:0 unless given) with `extra`;
// resolves once it printed its address.
export function startServer(extra = [], serve = '127.0.0.1:0') {
  return new Promise((resolveStart, reject) => {
    // Through setpriv (util-linux): killed with the test runner, a server left
    // behind would run on.
    const child = spawn('setpriv', ['--pdeathsig', 'KILL', '--', KVBENCH, '--sim', '--serve', serve, ...extra],
                        { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    const server = { child, exited: null, stderr: () => err, stdout: () => out };
    server.done = new Promise((r) => child.on('exit', (code, signal) => { server.exited = { code, signal }; r(server.exited); }));
    child.stdout.on('data', (d) => {
      out += d;
      const m = /bench page at (http:\/\/[^\s#]+)(#token=([0-9a-f]+))?/.exec(out);
      if (m && !server.url) {
        server.base = m[1];
        server.token = m[3];
        server.url = m[1] + m[2];
        server.port = Number(new URL(m[1]).port);
        resolveStart(server);
      }
    });
    child.stderr.on('data', (d) => { err += d; });
    child.on('exit', () => { if (!server.url) reject(new Error('kvbench ended before serving: ' + err)); });
  });
}

export async function stopServer(server, signal = 'SIGTERM') {
  if (server.exited) return server.exited;
  server.child.kill(signal);
  // A test may have stopped it (SIGSTOP): it takes the signal once it runs on.
  server.child.kill('SIGCONT');
  return server.done;
}

// axe-core's findings on the page as it is now, `rules` or all of them.
const axeSource = () => readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
export async function axe(page, rules) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource());
  return page.evaluate((only) => window.axe.run(document, only ? { runOnly: { type: 'rule', values: only } } : {})
    .then((r) => r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')) }))), rules || null);
}

export function decode(trace) {
  return execFileSync(KVBENCH, ['--decode', trace], { encoding: 'utf8' });
}

// The decoder's changes as "key value" in order, the opening reset left out.
export function changes(decoded) {
  const lines = decoded.split('\n');
  const rows = [];
  for (const l of lines) {
    if (l.startsWith('Final values')) break;
    const m = /^\s+(\d+\.\d+)\s+([0-9A-Z])\s+(.+?)\s+(\d+)$/.exec(l);
    if (m) rows.push({ t: Number(m[1]), key: m[2], sound: m[3], value: Number(m[4]) });
  }
  // The reset that opens the recording shows every input at 0.
  while (rows.length && rows[0].value === 0) rows.shift();
  return rows;
}

export const row = (page, key) => page.locator(`#sounds li[data-key="${key}"]`);
export const valueOf = (page, key) => row(page, key).locator('.value');

export async function openBoard(page, server, board) {
  await page.goto(server.url);
  await page.locator('#link', { hasText: /^connected$/ }).waitFor();
  await page.locator('#boards button').nth(board).click();
  await page.locator('#board').waitFor({ state: 'visible' });
}

export const haveTools = () => existsSync(KVBENCH) && chromiumPath() !== null;
