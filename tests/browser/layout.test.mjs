// SPDX-License-Identifier: GPL-3.0-or-later
// The bench page laid out on a phone (360 px, touch) and on a desk
// (1280 px): every target large enough to tap, nothing cut or off to the
// side, a fire's hold and time left in sight, axe-core's findings none.
// Screenshots land in the artifacts folder, to be looked at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { writeFileSync, mkdirSync } from 'node:fs';
import { haveTools, launchBrowser, startServer, stopServer, scratch, artifactsDir, row, openBoard, axe } from './harness.mjs';

const skip = haveTools() ? false : 'needs build/kvbench and Debian chromium';
const SIZES = [
  { name: 'phone', context: { viewport: { width: 360, height: 740 }, hasTouch: true, isMobile: true } },
  { name: 'desk', context: { viewport: { width: 1280, height: 800 } } },
];
let browser;

before(async () => { if (!skip) browser = await launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

const tap = (size, locator) => (size.context.hasTouch ? locator.tap() : locator.click());

// Every element of `selector` that is shown and sticks out of the viewport
// to the right, or is cut by its own box (text wider than it).
const outside = (page, selector) => page.evaluate((sel) => {
  const width = document.documentElement.clientWidth;
  return [...document.querySelectorAll(sel)].filter((e) => e.getClientRects().length > 0)
    .filter((e) => e.getBoundingClientRect().right > width + 0.5 || e.getBoundingClientRect().left < -0.5 || e.scrollWidth > e.clientWidth + 1)
    .map((e) => e.tagName + '.' + e.className + ' "' + e.textContent.slice(0, 30) + '"');
}, selector);

// The shown targets smaller than 44 px either way.
const small = (page) => page.evaluate(() => [...document.querySelectorAll('button, summary, select, input')]
  .filter((e) => e.getClientRects().length > 0)
  .map((e) => ({ e, r: e.getBoundingClientRect() }))
  .filter(({ r }) => r.height < 44 || r.width < 44)
  .map(({ e, r }) => (e.id || e.textContent.trim().slice(0, 20)) + ' ' + Math.round(r.width) + 'x' + Math.round(r.height)));

// A silent WAV of `seconds` (mono, 16 bit), for a capture played in.
function silentWav(path, seconds, rate = 16000) {
  const data = rate * seconds * 2;
  const b = Buffer.alloc(44 + data);
  b.write('RIFF', 0); b.writeUInt32LE(36 + data, 4); b.write('WAVE', 8);
  b.write('fmt ', 12); b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20); b.writeUInt16LE(1, 22);
  b.writeUInt32LE(rate, 24); b.writeUInt32LE(rate * 2, 28); b.writeUInt16LE(2, 32); b.writeUInt16LE(16, 34);
  b.write('data', 36); b.writeUInt32LE(data, 40);
  writeFileSync(path, b);
}

for (const size of SIZES) {
  test(`${size.name}: targets, step numbers, a fire's time left, the wiring sheet, axe-core`, { skip }, async () => {
    const server = await startServer();
    const ctx = await browser.newContext(size.context);
    try {
      const page = await ctx.newPage();
      const failed = [];
      page.on('response', (r) => { if (r.status() >= 400) failed.push(r.status() + ' ' + r.url()); });
      await openBoard(page, server, 7);
      await page.locator('#sweep-box summary').click();
      assert.deepEqual(await small(page), []);

      // The hold on the row, for touch shows no title; the time left while it runs.
      const hyperspace = row(page, '5').locator('.hold');
      assert.equal(await hyperspace.textContent(), 'pulse 895 ms');
      assert.equal(await row(page, '2').locator('.hold').textContent(), 'burst 237 ms');
      await tap(size, row(page, '5').getByRole('button', { name: /Fire/ }));
      await hyperspace.filter({ hasText: /^pulse 895 ms, \d+ ms left$/ }).waitFor();
      await row(page, '5').screenshot({ path: join(artifactsDir(), size.name + '-fire.png') });
      await hyperspace.filter({ hasText: /^pulse 895 ms$/ }).waitFor({ timeout: 3000 });

      // Past ten steps: each keeps its number, oldest 1, none cut.
      const rumble = row(page, '1').getByRole('switch');
      for (let i = 0; i < 11; i++) {
        await tap(size, rumble);
        await row(page, '1').locator(`[aria-checked="${i % 2 === 0}"]`).waitFor();
      }
      const steps = page.locator('#steps li');
      await steps.nth(12).waitFor();
      const numbers = await page.locator('#steps .n').allTextContents();
      assert.deepEqual(numbers, Array.from({ length: numbers.length }, (_, i) => numbers.length - i + '.'));
      assert.deepEqual(await outside(page, '#steps .n, #steps li'), []);

      await page.locator('#wiring-box summary').click();
      await page.locator('#wiring table.sheet td', { hasText: 'Hyperspace' }).waitFor();
      assert.match(await page.locator('#wiring').textContent(), /burst: on 26\.3, off 26\.3/);
      // Each field under its own name, as the phone's blocks label them.
      const fields = await page.locator('#wiring tr', { hasText: 'Hyperspace' }).locator('td')
        .evaluateAll((tds) => tds.map((td) => td.dataset.label + '=' + td.textContent));
      assert.deepEqual(fields, ['Key=5', 'Name=Hyperspace', 'Action=pulse', 'Hold ms=894.8', 'Channel=CH_LATCH', 'Data=D3',
        'Clk=-', 'Stb=D4', 'Adr=5', 'Bits=5', 'Low=yes']);
      assert.deepEqual(await outside(page, '#wiring, #wiring td, #wiring p, #wiring li, header, main'), []);
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= document.documentElement.clientWidth), 'no page-wide scroll');
      await page.locator('#wiring-box').screenshot({ path: join(artifactsDir(), size.name + '-wiring.png') });
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.screenshot({ path: join(artifactsDir(), size.name + '-board.png'), fullPage: true });

      assert.deepEqual(await axe(page), []);
      // The icon is served, and nothing the page asked for failed.
      assert.equal(await page.evaluate(() => fetch('/favicon.svg').then((r) => r.status + ' ' + r.headers.get('content-type'))), '200 image/svg+xml');
      assert.deepEqual(failed, []);
    } finally {
      await ctx.close();
      await stopServer(server);
    }
  });

  test(`${size.name}: a listened sweep's report and a long capture path fit the width`, { skip }, async () => {
    const dir = join(scratch(), 'a capture folder with a long name', 'bench-recordings-of-rear-turret-board');
    mkdirSync(dir, { recursive: true });
    const wav = join(dir, 'rear-turret-board-capture-from-the-line-output.wav');
    silentWav(wav, 30);
    const server = await startServer(['--listen', 'wav:' + wav, '--lead-in', '100ms']);
    const ctx = await browser.newContext(size.context);
    try {
      const page = await ctx.newPage();
      await openBoard(page, server, 5);
      await page.locator('#sweep-box summary').click();
      await page.locator('#dwell').selectOption('250ms');
      await page.locator('#pause').selectOption('250ms');
      await page.locator('#sweep-run').click();
      await page.locator('#heard:not(.provisional) #heard-steps tr', { hasText: 'K Exit' }).first().waitFor({ timeout: 20000 });
      assert.ok((await page.locator('#heard-summary').textContent()).includes(wav));
      // Every column, Action and Reference too, within the width.
      assert.deepEqual(await outside(page, '#heard, #heard-summary, #heard td, #heard-summary .source'), []);
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= document.documentElement.clientWidth), 'no page-wide scroll');
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.screenshot({ path: join(artifactsDir(), size.name + '-heard.png'), fullPage: true });
      assert.deepEqual(await axe(page), []);
    } finally {
      await ctx.close();
      await stopServer(server);
    }
  });
}
