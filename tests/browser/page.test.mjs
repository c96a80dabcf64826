// SPDX-License-Identifier: GPL-3.0-or-later
// The bench page in a real browser against kvbench --sim --serve: what a
// person does on it reaches the board (the trace decoded back), every page
// sees it, and the keys work as at the terminal.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { readFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { KVBENCH, haveTools, launchBrowser, startServer, stopServer, decode, changes, scratch, artifactsDir, row, valueOf, openBoard } from './harness.mjs';

const skip = haveTools() ? false : 'needs build/kvbench and Debian chromium';
const PHONE = { width: 360, height: 740 };
let browser;

before(async () => { if (!skip) browser = await launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

// A page of its own on a server of its own, both closed whatever the test does.
async function onServedPage(args, contextOptions, fn) {
  const server = await startServer(args);
  const ctx = await browser.newContext(contextOptions);
  try {
    await fn(await ctx.newPage(), server);
  } finally {
    await ctx.close();
    await stopServer(server);
  }
}

// Starts a sweep of the board shown at 250 ms a sound and 250 ms between.
async function startSweep(page) {
  await page.locator('#sweep-box summary').click();
  await page.locator('#dwell').selectOption('250ms');
  await page.locator('#pause').selectOption('250ms');
  await page.locator('#sweep-run').click();
}

// Downloads the run into `dir` and gives the tar's file names.
async function downloadRun(page, dir) {
  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#download').click()]);
  const tar = join(dir, 'run.tar');
  await download.saveAs(tar);
  return { tar, names: execFileSync('tar', ['tf', tar], { encoding: 'utf8' }).trim().split('\n') };
}

test('clicks pick a board, toggle, set a value, fire a pulse and silence; the trace shows each', { skip }, async () => {
  const dir = scratch();
  const trace = join(dir, 'page.trace');
  const log = join(dir, 'steps.jsonl');
  await onServedPage(['--trace', trace, '--log', log], { viewport: PHONE, hasTouch: true, isMobile: true }, async (page, server) => {
    await openBoard(page, server, 0);
    assert.equal(await page.locator('#board-title').textContent(), 'T R E A D   S T O R M');
    // The token left the address bar.
    assert.ok(!page.url().includes('token'));

    await row(page, '2').getByRole('switch').tap();
    await assert.doesNotReject(row(page, '2').locator('[aria-checked="true"]').waitFor());
    await row(page, '7').locator('input').fill('9');
    await row(page, '7').getByRole('button', { name: 'Set' }).tap();
    await valueOf(page, '7').filter({ hasText: '[   9]' }).waitFor();
    await row(page, '3').getByRole('button', { name: /Fire/ }).tap();
    await page.locator('#steps li', { hasText: 'pulse 3 Tank Fire' }).waitFor();
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: join(artifactsDir(), 'phone.png') });
    await page.screenshot({ path: join(artifactsDir(), 'phone-full.png'), fullPage: true });
    await page.locator('#silence').tap();
    await valueOf(page, '2').filter({ hasText: '[   0]' }).waitFor();
    await valueOf(page, '7').filter({ hasText: '[   0]' }).waitFor();

    const ended = await stopServer(server);
    assert.equal(ended.code, 143);
    await page.locator('.ended', { hasText: 'SIGTERM' }).waitFor();

    const seen = changes(decode(trace)).map((c) => c.key + '=' + c.value);
    assert.deepEqual(seen.slice(0, 5), ['2=1', '7=9', '3=1', '3=0', '2=0']);
    assert.ok(seen.includes('7=0'), seen.join(' '));
    const steps = readFileSync(log, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    assert.deepEqual(steps.filter((s) => s.action).map((s) => s.action + (s.key ?? '')),
      ['init', 'toggle2', 'set7', 'pulse3', 'init']);
    assert.equal(steps.at(-1).by, 'SIGTERM');
  });
});

test('two pages see each other, and a page that closes leaves the board as it was', { skip }, async () => {
  const server = await startServer();
  const a = await browser.newContext();
  const b = await browser.newContext({ viewport: PHONE });
  try {
    const pa = await a.newPage();
    const pb = await b.newPage();
    await openBoard(pa, server, 7);
    await pb.goto(server.url);
    await pb.locator('#board-title', { hasText: 'R E A R   T U R R E T' }).waitFor();
    await row(pa, '1').getByRole('switch').click();
    await row(pb, '1').locator('[aria-checked="true"]').waitFor({ timeout: 2000 });
    await row(pb, '1').getByRole('switch').click();
    await row(pa, '1').locator('[aria-checked="false"]').waitFor({ timeout: 2000 });
    // Hyperspace holds for 895 ms: the other page shows it on, then off.
    await row(pb, '5').getByRole('button', { name: /Fire/ }).click();
    await row(pa, '5').locator('.fire.on').waitFor({ timeout: 500 });
    await row(pa, '5').locator('.fire:not(.on)').waitFor({ timeout: 2000 });
    await row(pb, '1').getByRole('switch').click();
    await row(pa, '1').locator('[aria-checked="true"]').waitFor({ timeout: 2000 });
    await pb.close();
    await pa.close();
    // The board stays as the pages left it; the next page shows it.
    const pc = await a.newPage();
    await pc.goto(server.url);
    await row(pc, '1').locator('[aria-checked="true"]').waitFor();
  } finally {
    await a.close();
    await b.close();
    await stopServer(server);
  }
});

test('the terminal keys work on the page', { skip }, async () => {
  const dir = scratch();
  const trace = join(dir, 'keys.trace');
  await onServedPage(['--trace', trace], {}, async (page, server) => {
    await page.goto(server.url);
    await page.locator('#link', { hasText: /^connected$/ }).waitFor();
    await page.keyboard.press('0');
    await page.locator('#board-title', { hasText: 'T R E A D' }).waitFor();
    await page.keyboard.press('t');
    await page.locator('#mode', { hasText: 'Toggle sound' }).waitFor();
    await page.keyboard.press('1');
    await row(page, '1').locator('[aria-checked="true"]').waitFor();
    await page.keyboard.press('S');
    await page.keyboard.press('7');
    await page.keyboard.type('15');
    await page.keyboard.press('Enter');
    await valueOf(page, '7').filter({ hasText: '[  15]' }).waitFor();
    await page.keyboard.press('4');
    await page.locator('#steps li', { hasText: 'pulse 4 Hi Explosion' }).waitFor();
    await page.keyboard.press('i');
    await valueOf(page, '1').filter({ hasText: '[   0]' }).waitFor();
    await stopServer(server);
    const seen = changes(decode(trace)).map((c) => c.key + '=' + c.value);
    assert.deepEqual(seen.slice(0, 5), ['1=1', '7=15', '4=1', '4=0', '1=0']);
  });
});

test('a sweep runs and stops from the page, and the run downloads as a tar that replays', { skip }, async () => {
  const dir = scratch();
  const trace = join(dir, 'sweep.trace');
  await onServedPage(['--trace', trace], { acceptDownloads: true }, async (page, server) => {
    await openBoard(page, server, 5);
    await startSweep(page);
    await page.locator('#sweep-run:disabled').waitFor();
    await page.locator('#steps li', { hasText: 'toggle 2 Laser 2 = 1' }).waitFor({ timeout: 5000 });
    await page.locator('#sweep-stop').click();
    await page.locator('#sweep-run:enabled').waitFor({ timeout: 2000 });
    // Stopped in the middle: the board is silent again.
    await valueOf(page, '2').filter({ hasText: '[   0]' }).waitFor();
    const { tar, names } = await downloadRun(page, dir);
    assert.deepEqual(names, ['kvbench-run/script.kvs', 'kvbench-run/steps.jsonl', 'kvbench-run/trace.txt']);
    execFileSync('tar', ['xf', tar, '-C', dir]);
    const script = readFileSync(join(dir, 'kvbench-run/script.kvs'), 'utf8');
    assert.match(script, /^board 5$/m);
    assert.match(script, /^fire 0$/m);
    assert.match(script, /^toggle 2$/m);
    assert.match(script, /^wait 250ms$/m);
    // The script is one kvbench runs as it is.
    execFileSync(KVBENCH, ['--sim', '--run', join(dir, 'kvbench-run/script.kvs')], { stdio: 'ignore' });
  });
});

test('T and S by touch: a pulse toggled stays on, a switch set by value', { skip }, async () => {
  const dir = scratch();
  const trace = join(dir, 'modes.trace');
  await onServedPage(['--trace', trace], { viewport: PHONE, hasTouch: true, isMobile: true }, async (page, server) => {
    page.on('dialog', (d) => d.accept('1'));
    await openBoard(page, server, 0);
    await page.locator('#mode-t').tap();
    await page.locator('#mode', { hasText: 'Toggle sound' }).waitFor();
    await row(page, '3').getByRole('button', { name: /Fire/ }).tap();
    await valueOf(page, '3').filter({ hasText: '[   1]' }).waitFor();
    await page.waitForTimeout(200);
    // Toggled, not fired: still on after its 26 ms hold.
    await valueOf(page, '3').filter({ hasText: '[   1]' }).waitFor();
    await page.locator('#mode-s').tap();
    await row(page, '0').getByRole('switch').tap();
    await row(page, '0').locator('[aria-checked="true"]').waitFor();
    await page.locator('#mode-i').tap();
    await valueOf(page, '3').filter({ hasText: '[   0]' }).waitFor();
    await stopServer(server);
    const seen = changes(decode(trace)).map((c) => c.key + '=' + c.value);
    assert.deepEqual(seen.slice(0, 2), ['3=1', '0=1']);
    assert.ok(seen.includes('3=0') && seen.includes('0=0'), seen.join(' '));
  });
});

test('a page without the token gets nothing of the board', { skip }, async () => {
  await onServedPage([], {}, async (page, server) => {
    const resp = await page.goto(server.base);
    assert.match(resp.headers()['content-security-policy'], /default-src 'self'/);
    assert.match(resp.headers()['content-security-policy'], /frame-ancestors 'none'/);
    await page.locator('#notice', { hasText: 'No token' }).waitFor();
    assert.equal(await page.locator('#boards button').count(), 0);
  });
});

test('a listened sweep fills in its report as it runs, then shows the final one and its spectrogram, and downloads them', { skip }, async () => {
  const dir = scratch();
  // ALSA's null device: a capture with no audio, so every step's result is "no audio"; what the
  // detector hears is the end-to-end tests' part.
  await onServedPage(['--listen', 'null', '--lead-in', '100ms'], { viewport: PHONE, acceptDownloads: true }, async (page, server) => {
    await openBoard(page, server, 5);
    await startSweep(page);
    // A row while the sweep still runs, marked provisional.
    await page.locator('#heard-steps tr.provisional').nth(2).waitFor({ timeout: 10000 });
    assert.ok(await page.locator('#sweep-stop').isEnabled(), 'the sweep still runs');
    assert.match(await page.locator('#heard-summary').textContent(), /^Listening on null: so far .*Provisional/);
    await page.locator('#heard').scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(artifactsDir(), 'phone-hearing.png') });
    // The final report replaces them.
    await page.locator('#heard:not(.provisional) #heard-steps tr', { hasText: 'K Exit' }).first().waitFor({ timeout: 20000 });
    assert.equal(await page.locator('#heard-steps tr.provisional').count(), 0);
    assert.match(await page.locator('#heard-summary').textContent(), /^Listened on null: /);
    await page.locator('#spectrogram').waitFor({ state: 'visible', timeout: 5000 });
    assert.ok(await page.locator('#spectrogram').evaluate((img) => img.complete && img.naturalWidth > 0));
    const { names } = await downloadRun(page, dir);
    for (const n of ['kvbench-run/script.kvs', 'kvbench-run/heard.json', 'kvbench-run/capture.wav', 'kvbench-run/spectrogram.png'])
      assert.ok(names.includes(n), n + ' in ' + names.join(' '));
  });
});
