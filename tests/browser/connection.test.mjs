// SPDX-License-Identifier: GPL-3.0-or-later
// The bench page's link to the program, each at 360 px (touch) and 1280 px: a
// program that stops answering (SIGSTOP), one that ends and starts again on
// the same port and token, a page refused for too many pages, a tab given
// its token after it opened. What the page says, and what reaches the board.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { readFileSync } from 'node:fs';
import { haveTools, launchBrowser, startServer, stopServer, decode, changes, scratch, artifactsDir, row, valueOf, openBoard } from './harness.mjs';

const skip = haveTools() ? false : 'needs build/kvbench and Debian chromium';
const PHONE = { viewport: { width: 360, height: 740 }, hasTouch: true, isMobile: true };
const DESK = { viewport: { width: 1280, height: 800 } };
let browser;

before(async () => { if (!skip) browser = await launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

const link = (page, text) => page.locator('#link', { hasText: text });
const notice = (page, text) => page.locator('#notice', { hasText: text });
const press = (size, locator) => (size.hasTouch ? locator.tap() : locator.click());

test('the page pings every 5 s while shown, every minute while hidden, and at once when shown again', { skip }, async () => {
  const server = await startServer();
  const ctx = await browser.newContext(PHONE);
  try {
    const page = await ctx.newPage();
    // The page's timers on a clock the test moves; the socket is real.
    await page.clock.install();
    const seen = { pings: 0, pongs: 0 };
    page.on('websocket', (ws) => {
      ws.on('framesent', (f) => { if (f.payload === '{"type":"ping"}') seen.pings++; });
      ws.on('framereceived', (f) => { if (JSON.parse(f.payload).type === 'pong') seen.pongs++; });
    });
    await openBoard(page, server, 0);
    // Then `n` pings so far, each answered before the clock moves on (the
    // events come a little after the page acts: waited for, a while at most).
    const pinged = async (n) => {
      for (let i = 0; i < 100 && !(seen.pings >= n && seen.pongs >= seen.pings); i++) await new Promise((r) => setTimeout(r, 20));
      assert.equal(seen.pings, n);
      assert.equal(seen.pongs, n);
    };
    const hidden = (yes) => page.evaluate((h) => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
      document.dispatchEvent(new Event('visibilitychange'));
    }, yes);
    // Paused within a second of the last ping: the margins below take that second.
    await pinged(seen.pings);
    await page.clock.pauseAt(await page.evaluate(() => Date.now()) + 20);
    const before = seen.pings;
    await page.clock.runFor(4000);
    await pinged(before);
    await page.clock.runFor(2000);
    await pinged(before + 1);
    await hidden(true);
    await page.clock.runFor(50000);
    await pinged(before + 1);
    await page.clock.runFor(11000);
    await pinged(before + 2);
    await page.clock.runFor(30000);
    await hidden(false);
    await pinged(before + 3);
    await page.clock.runFor(4000);
    await pinged(before + 3);
    await page.clock.runFor(2000);
    await pinged(before + 4);
  } finally {
    await ctx.close();
    await stopServer(server);
  }
});

for (const [name, size] of [['phone', PHONE], ['desk', DESK]]) {
  test(`${name}: a program that stops answering: "No answer for N s", taps not sent, Silence over HTTP, a new socket after 10 s`, { skip }, async () => {
    const dir = scratch();
    const trace = join(dir, 'stopped.trace');
    const log = join(dir, 'steps.jsonl');
    const server = await startServer(['--trace', trace, '--log', log]);
    const ctx = await browser.newContext(size);
    try {
      const page = await ctx.newPage();
      await openBoard(page, server, 0);
      await row(page, '7').locator('input').fill('5');
      await press(size, row(page, '7').getByRole('button', { name: 'Set' }));
      await valueOf(page, '7').filter({ hasText: '[   5]' }).waitFor();

      server.child.kill('SIGSTOP');
      // The next ping goes unanswered: the count starts at 3 s and goes on.
      await link(page, /^No answer for [34] s$/).waitFor({ timeout: 12000 });
      await press(size, row(page, '2').getByRole('switch'));
      await notice(page, /^Not sent: toggle 2 Chopper Enable \(the program has not answered for \d s\)\.$/).waitFor();
      await page.screenshot({ path: join(artifactsDir(), name + '-no-answer.png') });
      await link(page, /^No answer for [5-8] s$/).waitFor();
      await press(size, page.locator('#silence'));
      await notice(page, 'Silence sent over HTTP').waitFor();
      server.child.kill('SIGCONT');
      await link(page, /^connected$/).waitFor();
      await notice(page, 'Silence taken by the program').waitFor();
      await valueOf(page, '7').filter({ hasText: '[   0]' }).waitFor();

      // Past 10 s the socket is given up and a new one tried, with backoff.
      server.child.kill('SIGSTOP');
      await link(page, 'No answer: reconnecting…').waitFor({ timeout: 20000 });
      await press(size, row(page, '2').getByRole('switch'));
      await notice(page, 'Not sent: toggle 2 Chopper Enable').waitFor();
      server.child.kill('SIGCONT');
      await link(page, /^connected$/).waitFor({ timeout: 10000 });
      // And the page works again.
      await press(size, row(page, '0').getByRole('switch'));
      await row(page, '0').locator('[aria-checked="true"]').waitFor();
      await stopServer(server);

      // Neither toggle of 2 reached the board, then or later.
      const seen = changes(decode(trace)).map((c) => c.key + '=' + c.value);
      assert.deepEqual(seen, ['7=5', '7=0', '0=1', '0=0'], seen.join(' '));
      // The Silence sent over HTTP while it was stopped is the init between.
      const actions = readFileSync(log, 'utf8').trim().split('\n').map((l) => JSON.parse(l)).filter((s) => s.action).map((s) => s.action + (s.key ?? ''));
      assert.deepEqual(actions, ['init', 'set7', 'init', 'toggle0']);
    } finally {
      await ctx.close();
      await stopServer(server);
    }
  });

  test(`${name}: an ended program that starts again on the same port and token is taken up again`, { skip }, async () => {
    const dir = scratch();
    const tokenFile = join(dir, 'token');
    const trace = join(dir, 'again.trace');
    let server = await startServer(['--token-file', tokenFile]);
    const ctx = await browser.newContext(size);
    try {
      const page = await ctx.newPage();
      await openBoard(page, server, 0);
      assert.equal((await stopServer(server)).code, 143);
      await page.locator('#ended', { hasText: 'The program has ended (SIGTERM): the board was silenced.' }).waitFor();
      await link(page, 'ended: retrying…').waitFor();
      assert.ok(await row(page, '2').getByRole('switch').isDisabled());
      await page.screenshot({ path: join(artifactsDir(), name + '-ended.png') });

      server = await startServer(['--token-file', tokenFile, '--trace', trace], '127.0.0.1:' + server.port);
      await link(page, /^connected$/).waitFor({ timeout: 10000 });
      assert.ok(await page.locator('#ended').isHidden());
      // The new program starts at its menu: the page shows what it says.
      await press(size, page.locator('#boards button').nth(1));
      await page.locator('#board-title', { hasText: 'P O D   G R A B' }).waitFor();
      await row(page, '3').locator('input').fill('6');
      await press(size, row(page, '3').getByRole('button', { name: 'Set' }));
      await valueOf(page, '3').filter({ hasText: '[   6]' }).waitFor();
      await stopServer(server);
      assert.deepEqual(changes(decode(trace)).map((c) => c.key + '=' + c.value).slice(0, 2), ['3=6', '3=0']);
    } finally {
      await ctx.close();
      await stopServer(server);
    }
  });

  test(`${name}: a page refused for too many pages says so, keeps Silence working over HTTP, and gets in once one closes`, { skip }, async () => {
    const server = await startServer();
    const ctx = await browser.newContext(size);
    try {
      // Sixteen real pages: one shown, fifteen more sockets from it.
      const first = await ctx.newPage();
      await openBoard(first, server, 0);
      await press(size, row(first, '2').getByRole('switch'));
      await row(first, '2').locator('[aria-checked="true"]').waitFor();
      await first.evaluate((token) => Promise.all(Array.from({ length: 15 }, () => new Promise((ok, fail) => {
        const s = new WebSocket('ws://' + location.host + '/api/events');
        s.onopen = () => s.send(JSON.stringify({ token }));
        s.onmessage = (e) => { if (JSON.parse(e.data).type === 'hello') ok(); };
        s.onclose = () => fail(new Error('closed'));
        (window.extra ??= []).push(s);
      }))), server.token);

      const page = await ctx.newPage();
      await page.goto(server.url);
      await notice(page, 'Too many pages are open (at most 16): retrying…').waitFor();
      await page.screenshot({ path: join(artifactsDir(), name + '-too-many.png') });
      await press(size, page.locator('#boards button').first());
      await notice(page, /^Not sent: board 0 Tread Storm/).waitFor();
      await press(size, page.locator('#silence'));
      await notice(page, 'Silence taken by the program (sent over HTTP).').waitFor();
      await row(first, '2').locator('[aria-checked="false"]').waitFor();

      await first.evaluate(() => window.extra.forEach((s) => s.close()));
      await link(page, /^connected$/).waitFor({ timeout: 10000 });
      assert.ok(await page.locator('#notice').isHidden());
      await page.locator('#board-title', { hasText: 'T R E A D' }).waitFor();
    } finally {
      await ctx.close();
      await stopServer(server);
    }
  });

  test(`${name}: a tab opened bare takes the token from a new fragment, or pasted in; a wrong one is asked for again`, { skip }, async () => {
    const server = await startServer();
    const ctx = await browser.newContext(size);
    try {
      const ways = [
        ['a new fragment', (page) => page.goto(server.url)],
        ['the address pasted', async (page) => {
          await page.locator('#token-input').fill(server.url);
          await press(size, page.locator('#token-form button'));
        }],
        ['the token pasted', async (page) => {
          await page.locator('#token-input').fill(server.token);
          await page.locator('#token-input').press('Enter');
        }],
      ];
      for (const [way, give] of ways) {
        const page = await ctx.newPage();
        await page.goto(server.base);
        await notice(page, 'No token').waitFor();
        await page.locator('#token-form').waitFor();
        if (way === 'a new fragment') await page.screenshot({ path: join(artifactsDir(), name + '-no-token.png') });
        await page.evaluate(() => { window.sameDocument = true; });
        await give(page);
        await link(page, /^connected$/).waitFor();
        assert.ok(await page.evaluate(() => window.sameDocument === true), way + ': not reloaded');
        assert.ok(!page.url().includes('token'), way + ': the token left the address bar');
        await page.locator('#boards button').first().waitFor();
        assert.ok(await page.locator('#token-form').isHidden(), way);
        await page.close();
      }

      const page = await ctx.newPage();
      await page.goto(server.base + '#token=' + '0'.repeat(32));
      await notice(page, 'The program refused the token').waitFor();
      await page.locator('#token-form').waitFor();
      await page.locator('#token-input').fill('#token=1234\nX-Other: 1');
      await page.locator('#token-input').press('Enter');
      await notice(page, 'That is not a token').waitFor();
    } finally {
      await ctx.close();
      await stopServer(server);
    }
  });
}
