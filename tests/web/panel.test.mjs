// The web panel in a real browser: Debian's chromium, headless, driven by playwright-core, with
// qevad serving the simulated board of each model.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

import { Board, startQevad } from './qevad.mjs';

const OUT = process.env.WEB_OUT || '.';
const MODELS = [
  { model: 'QEVA-3120', inputs: 12, outputs: 12, analog: 0 },
  { model: 'QEVA-3140', inputs: 8, outputs: 8, analog: 0 },
  { model: 'QEVA-3105', inputs: 5, outputs: 4, analog: 8 },
];
const STALE_TEXT = 'connection lost — values are stale';

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
}

let browser;
before(async () => {
  mkdirSync(OUT, { recursive: true });
  browser = await chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
});
after(async () => browser?.close());

// A phone-sized page on the panel of `qevad`, once it shows the board live.
async function openPanel(qevad) {
  const context = await browser.newContext({ viewport: { width: 412, height: 915 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(qevad.url);
  await page.waitForSelector('#connection.live', { timeout: 5000 });
  return { page, context, errors };
}

async function lampOn(page, id) {
  return page.getAttribute(`#${id}`, 'data-on');
}

// Runs `body` with a board, its qevad and a page on it, and stops and removes them afterwards.
async function withPanel(model, options, body) {
  const board = new Board(model);
  const qevad = await startQevad(board, options);
  let opened;
  try {
    opened = await openPanel(qevad);
    await body({ board, qevad, ...opened });
    assert.deepEqual(opened.errors, [], 'script errors on the page');
  } finally {
    await opened?.context.close();
    await qevad.stop();
    board.remove();
  }
}

for (const { model, inputs, outputs, analog } of MODELS) {
  test(`${model}: the page shows the board's own channels, without controls when writes are off`, async () => {
    await withPanel(model, {}, async ({ page }) => {
      assert.equal(await page.textContent('#model'), model);
      assert.match(await page.textContent('#firmware'), /^firmware \S+ · library \d+\.\d+\.\d+$/);
      assert.equal(await page.locator('#digital-inputs .lamp').count(), inputs);
      assert.equal(await page.locator('#digital-outputs .lamp').count(), outputs);
      assert.equal(await page.locator('#latches .lamp').count(), inputs);
      assert.equal(await page.locator('#counters .row').count(), inputs);
      assert.equal(await page.locator('#analog .card').count(), analog);
      assert.equal(await page.isVisible('#analog-section'), analog > 0);
      assert.equal(await page.locator('button').count(), 0, 'a control is offered with writes off');
      assert.equal(await page.isVisible('#writes'), false);
      await page.screenshot({ path: join(OUT, `web-panel-${model}.png`), fullPage: true });
    });
  });
}

test('QEVA-3105: an input, an analog reading with its status and a latch appear live', async () => {
  await withPanel('QEVA-3105', {}, async ({ board, page }) => {
    assert.equal(await lampOn(page, 'di-2'), '0');
    board.sim('set', 'di', '2', '1');
    await page.waitForSelector('#di-2[data-on="1"]', { timeout: 1000 });

    board.sim('set', 'ai', '1', '4.25');
    board.sim('set', 'ai', '2', '0', '--status', '2');
    await page.waitForFunction(() => document.querySelector('#ai-1 .value').textContent === '4.2500',
                               null, { timeout: 2000 });
    assert.equal(await page.textContent('#ai-1 .status'), 'valid');
    assert.equal(await page.textContent('#ai-1 .range'), '-15 mV to +15 mV');  // the board's code 0
    await page.waitForSelector('#ai-2[data-status="2"]', { timeout: 2000 });
    assert.equal(await page.textContent('#ai-2 .status'), 'open input');
    assert.equal(await page.textContent('#ai-2 .value'), '—');

    board.sim('set', 'alarm', '4');
    await page.waitForSelector('#latch-4[data-on="1"]', { timeout: 2000 });
    // The trend draws the readings of the last minute, one a second.
    await page.waitForFunction(
      () => document.querySelector('#ai-1 .trend polyline').getAttribute('points').split(' ').length >= 2,
      null, { timeout: 5000 });
    await page.screenshot({ path: join(OUT, 'web-panel.png'), fullPage: true });
  });
});

test('a stopped qevad shows stale values; after a restart the page catches up by itself', async () => {
  const board = new Board('QEVA-3140');
  let qevad = await startQevad(board);
  const { page, context, errors } = await openPanel(qevad);
  try {
    await qevad.stop();
    await page.waitForSelector('#connection.stale', { timeout: 5000 });
    assert.equal(await page.textContent('#connection'), STALE_TEXT);
    assert.equal(await page.getAttribute('#board', 'class'), 'stale');

    // What changes while nobody serves the board must show once the page is connected again.
    board.sim('set', 'di', '5', '1');
    board.sim('set', 'alarm', '6');
    assert.equal(await lampOn(page, 'di-5'), '0');
    qevad = await startQevad(board, { port: qevad.port });
    await page.waitForSelector('#connection.live', { timeout: 10000 });
    assert.equal(await lampOn(page, 'di-5'), '1');
    assert.equal(await lampOn(page, 'latch-6'), '1');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await qevad.stop();
    board.remove();
  }
});

test('writes enabled: with the token an output toggles on the board; without it nothing changes', async () => {
  await withPanel('QEVA-3105', { writes: true }, async ({ board, qevad, page }) => {
    assert.equal(await page.isVisible('#writes'), true);
    assert.equal(await page.locator('#digital-outputs button.lamp').count(), 4);
    const outputs = () => Number(board.shown()['digital.outputs']);

    await page.fill('#token', qevad.token());
    await page.click('#do-1');
    await page.waitForSelector('#do-1[data-on="1"]', { timeout: 2000 });
    assert.match(await page.textContent('#write-result'), /output 1: reads back on/);
    assert.equal(outputs(), 0b10, 'the board has output 1 set');
    await page.click('#do-1');
    await page.waitForSelector('#do-1[data-on="0"]', { timeout: 2000 });
    assert.equal(outputs(), 0);
    await page.click('#do-1');
    await page.waitForSelector('#do-1[data-on="1"]', { timeout: 2000 });

    for (const token of ['', 'not-the-token-at-all']) {
      await page.fill('#token', token);
      await page.click('#do-1');
      await page.waitForFunction(() => /refused \(401\)/.test(document.querySelector('#write-result').textContent),
                                 null, { timeout: 2000 });
      assert.equal(await lampOn(page, 'do-1'), '1', 'the lamp keeps its state');
      assert.equal(outputs(), 0b10, 'the board keeps its state');
    }
  });
});
