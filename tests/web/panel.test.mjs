// The web panel in a real browser: Debian's chromium, headless, driven by playwright-core, with
// qevad serving the simulated board of each model. The screenshots of the live, stale and
// error states are the ones docs/web.md shows.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

import { Board, Certificates, ms, startQevad, writeRegister } from './qevad.mjs';

const OUT = process.env.WEB_OUT || '.';
const MODELS = [
  { model: 'QEVA-3120', inputs: 12, outputs: 12, analog: 0 },
  { model: 'QEVA-3140', inputs: 8, outputs: 8, analog: 0 },
  { model: 'QEVA-3105', inputs: 5, outputs: 4, analog: 8 },
];
const STALE_TEXT = 'connection lost — values are stale';
const ANALOG_RANGE_REGISTER = 800; // holding register of analog input 0's range code
const NEAR_PX = 100;               // how far below its control a write's result may stand

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
}

let browser;
let certificates;
before(async () => {
  mkdirSync(OUT, { recursive: true });
  // The browser trusts the tests' CA through the NSS database in its home, as a user's browser
  // trusts a plant's CA; certificate errors are not ignored.
  certificates = new Certificates();
  browser = await chromium.launch({
    executablePath: chromiumPath(),
    env: { ...process.env, HOME: certificates.home },
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
});
after(async () => {
  await browser?.close();
  certificates?.remove();
});

// A phone-sized page on the panel of `qevad`, once its banner says `banner` (live, error).
async function openPanel(qevad, banner = 'live') {
  const context = await browser.newContext({ viewport: { width: 412, height: 915 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(qevad.url);
  await page.waitForSelector(`#connection.${banner}`, { timeout: ms(5000) });
  await page.waitForSelector('body[data-rendered]', { timeout: ms(5000) });
  return { page, context, errors };
}

async function lampOn(page, id) {
  return page.getAttribute(`#${id}`, 'data-on');
}

async function text(page, selector) {
  return (await page.textContent(selector)).trim();
}

async function waitText(page, selector, pattern, timeout = ms(3000)) {
  await page.waitForFunction(([s, source]) => new RegExp(source).test(document.querySelector(s)?.textContent),
                             [selector, pattern.source], { timeout });
}

// How far below the bottom of `control` the top of `result` stands, in pixels.
async function gapBelow(page, control, result) {
  const a = await page.locator(control).boundingBox();
  const b = await page.locator(result).boundingBox();
  return b.y - (a.y + a.height);
}

// The contrast ratio (WCAG) of an element's text against the background it is drawn on,
// counting the opacity of the element and its ancestors.
async function contrast(page, selector) {
  return page.evaluate((s) => {
    const rgba = (c) => { const v = c.match(/[\d.]+/g).map(Number); return v.length === 3 ? [...v, 1] : v; };
    const channel = (v) => { const c = v / 255; return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; };
    const luminance = ([r, g, b]) => 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
    const node = document.querySelector(s);
    let opacity = 1;
    let background = [255, 255, 255, 1];
    let found = false;
    for (let n = node; n; n = n.parentElement) {
      const style = getComputedStyle(n);
      opacity *= Number(style.opacity);
      const colour = rgba(style.backgroundColor);
      if (!found && colour[3] > 0) { background = colour; found = true; }
    }
    const fg = rgba(getComputedStyle(node).color);
    const alpha = fg[3] * opacity;
    const seen = [0, 1, 2].map((i) => fg[i] * alpha + background[i] * (1 - alpha));
    const [light, dark] = [luminance(seen), luminance(background)].sort((x, y) => y - x);
    return (light + 0.05) / (dark + 0.05);
  }, selector);
}

async function style(page, selector, property) {
  return page.evaluate(([s, p]) => getComputedStyle(document.querySelector(s))[p], [selector, property]);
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
      assert.equal(await page.locator('#digital-outputs .switch').count(), outputs);
      assert.equal(await page.locator('#latches .lamp').count(), inputs);
      assert.equal(await page.locator('#counters .row').count(), inputs);
      assert.equal(await page.locator('#analog .card').count(), analog);
      assert.equal(await page.isVisible('#analog-section'), analog > 0);
      assert.equal(await page.locator('button:visible').count(), 0, 'a control is offered with writes off');
      assert.equal(await page.isVisible('#writes'), false);
      // Inputs are round lamps, outputs square switches: one look never passes for the other.
      const width = (await page.locator('#di-0').boundingBox()).width;
      assert.ok(parseFloat(await style(page, '#di-0', 'borderTopLeftRadius')) >= width / 2 - 1);
      assert.ok(parseFloat(await style(page, '#do-0', 'borderTopLeftRadius')) < width / 8);
      assert.equal(await page.locator('#do-0 .track').count(), 1);
      await page.screenshot({ path: join(OUT, `web-panel-${model}.png`), fullPage: true });
    });
  });
}

test('QEVA-3105: readings with their unit and their range\'s decimals, statuses, trend scales, inputs and latches live', async () => {
  await withPanel('QEVA-3105', { writes: true, configuration: true }, async ({ board, qevad, page }) => {
    assert.equal(await lampOn(page, 'di-2'), '0');
    board.sim('set', 'di', '2', '1');
    await page.waitForSelector('#di-2[data-on="1"]', { timeout: ms(1000) });

    const readings = [
      { channel: 1, range: 0, value: '4.25', shown: '4.250 mV', rangeName: '-15 mV to +15 mV' },
      { channel: 4, range: 8, value: '-3.5', shown: '-3.500 V', rangeName: '-10 V to +10 V' },
      { channel: 5, range: 7, value: '12', shown: '12.000 mA', rangeName: '4 mA to 20 mA' },
      { channel: 6, range: 14, value: '123.46', shown: '123.5 °C', rangeName: 'type J thermocouple' },
    ];
    for (const { channel, range, value } of readings) {
      if (range !== 0) await writeRegister(qevad.modbusPort, ANALOG_RANGE_REGISTER + channel, range);
      board.sim('set', 'ai', String(channel), value);
    }
    for (const { channel, shown, rangeName } of readings) {
      await waitText(page, `#ai-${channel} .value`, new RegExp(`^${shown}$`)).catch(async () =>
        assert.fail(`AI ${channel} shows '${await text(page, `#ai-${channel} .value`)}', not '${shown}'`));
      assert.equal(await text(page, `#ai-${channel} .range`), rangeName);
      assert.equal(await text(page, `#ai-${channel} .status`), 'valid');
    }

    board.sim('set', 'ai', '2', '0', '--status', '2');
    board.sim('set', 'ai', '3', '0', '--status', '1');
    await page.waitForSelector('#ai-3[data-status="1"]', { timeout: ms(2000) });
    await page.waitForSelector('#ai-2[data-status="2"]', { timeout: ms(2000) });
    assert.equal(await text(page, '#ai-2 .status'), 'open input');
    assert.equal(await text(page, '#ai-2 .value'), '—');
    assert.equal(await text(page, '#ai-3 .status'), 'channel disabled');
    const alarm = await style(page, '#ai-2 .status', 'color');
    const valid = await style(page, '#ai-1 .status', 'color');
    const disabled = await style(page, '#ai-3 .status', 'color');
    assert.notEqual(disabled, alarm, 'a disabled channel is a setting, not an alarm');
    assert.notEqual(disabled, valid);

    // The trend's scale names the lowest and highest reading it draws, and its time span.
    await waitText(page, '#ai-1 .scale-max', /^max 4\.250 mV$/, ms(3000));
    board.sim('set', 'ai', '1', '2.5');
    await waitText(page, '#ai-1 .scale-min', /^min 2\.500 mV$/, ms(3000));
    assert.equal(await text(page, '#ai-1 .scale-max'), 'max 4.250 mV');
    assert.equal(await text(page, '#ai-1 .trend-span'), 'last 60 s');
    await page.waitForFunction(
      () => document.querySelector('#ai-1 .trend polyline').getAttribute('points').split(' ').length >= 2,
      null, { timeout: ms(5000) });

    board.sim('set', 'alarm', '4');
    await page.waitForSelector('#latch-4[data-on="1"]', { timeout: ms(2000) });
    await page.fill('#token', qevad.token());
    await page.screenshot({ path: join(OUT, 'web-panel-live.png'), fullPage: true });
  });
});

// A failed read keeps the last good value, marked as stale; one never read good has none.
for (const { name, failFirst, state, value, problem } of [
  { name: 'after a good read', failFirst: false, state: 'stale', value: '777', problem: /^stale since \d\d:\d\d:\d\d$/ },
  { name: 'from the start', failFirst: true, state: 'failed', value: '—', problem: /^not read$/ },
]) {
  test(`counters that cannot be read (${name}) are marked where they stand; the header says the board is in error`, async () => {
    const board = new Board('QEVA-3105');
    board.sim('set', 'counter', '2', '777');
    if (failFirst) board.sim('fail', 'CNT_GetValue', '-5');
    const qevad = await startQevad(board, { writes: true });
    const { page, context, errors } = await openPanel(qevad, failFirst ? 'error' : 'live');
    try {
      if (!failFirst) {
        await waitText(page, '#counter-2 .value', /^777$/);
        assert.equal(await text(page, '#connection'), 'live');
        board.sim('fail', 'CNT_GetValue', '-5');
      }
      // Every counter's read fails (a poll under way when the fault came may have read some).
      await page.waitForFunction((s) => [...document.querySelectorAll('#counters .row')].every(
        (row) => row.dataset.state === s), state, { timeout: ms(3000) });
      assert.equal(await text(page, '#counter-2 .value'), value);
      assert.match(await text(page, '#counter-2 .problem'), problem);
      assert.equal(await page.getAttribute('#di-0', 'data-state'), 'current', 'inputs were read');
      assert.equal(await page.getAttribute('#connection', 'class'), 'error');
      assert.match(await text(page, '#connection'), /^board in error/);
      assert.match(await text(page, '#board-error'), /CNT_GetValue failed/);
      if (!failFirst) await page.screenshot({ path: join(OUT, 'web-panel-error.png'), fullPage: true });

      board.sim('fail', '--clear');
      await page.waitForSelector('#connection.live', { timeout: ms(3000) });
      assert.equal(await page.getAttribute('#counter-2', 'data-state'), 'current');
      assert.equal(await text(page, '#counter-2 .value'), '777');
      assert.equal(await page.isVisible('#board-error'), false);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      await qevad.stop();
      board.remove();
    }
  });
}

test('a stopped qevad: stale values with readable digits, no controls; after a restart the page catches up, and says the stored token no longer works', async () => {
  const board = new Board('QEVA-3105');
  let qevad = await startQevad(board, { writes: true });
  const { page, context, errors } = await openPanel(qevad);
  const outputs = () => Number(board.shown()['digital.outputs']);
  try {
    await page.fill('#token', qevad.token());
    await page.click('#do-1');
    await page.click('#output-confirm-yes');
    await waitText(page, '#output-result', /^DO 1: reads back on$/);
    // The accepted token is kept for the tab, so a reload asks for nothing.
    await page.reload();
    await page.waitForSelector('#connection.live', { timeout: ms(5000) });
    assert.equal(await page.inputValue('#token'), qevad.token());
    const words = ['#di-0 .state', '#do-0 .state', '#counter-0 .run'];
    const liveContrast = await Promise.all(words.map((w) => contrast(page, w)));

    await qevad.stop();
    await page.waitForSelector('#connection.stale', { timeout: ms(5000) });
    assert.equal(await page.textContent('#connection'), STALE_TEXT);
    assert.equal(await page.getAttribute('#board', 'class'), 'stale');
    assert.equal(await page.locator('main button:enabled').count(), 0, 'a control works on stale values');
    for (const digit of ['#di-0 .n', '#do-1 .n', '#latch-0 .n'])
      assert.ok(await contrast(page, digit) >= 7, `${digit} is hard to read when stale`);
    for (const [i, word] of words.entries())
      assert.ok(await contrast(page, word) < liveContrast[i] / 1.5, `${word} is not dimmed when stale`);
    await page.screenshot({ path: join(OUT, 'web-panel-stale.png'), fullPage: true });

    // What changes while nobody serves the board must show once the page is connected again.
    board.sim('set', 'di', '3', '1');
    board.sim('set', 'alarm', '4');
    assert.equal(await lampOn(page, 'di-3'), '0');
    qevad = await startQevad(board, { writes: true, port: qevad.port });
    await page.waitForSelector('#connection.live', { timeout: ms(10000) });
    assert.equal(await lampOn(page, 'di-3'), '1');
    assert.equal(await lampOn(page, 'latch-4'), '1');

    // The restarted qevad made a new token: the page says so next to the switch.
    await page.click('#do-2');
    await page.click('#output-confirm-yes');
    await waitText(page, '#output-result', /the stored write token no longer works/);
    assert.equal(await page.getAttribute('#token', 'aria-invalid'), 'true');
    assert.equal(outputs(), 0b10, 'the board keeps its outputs');
    await page.fill('#token', qevad.token());
    await page.click('#do-2');
    await page.click('#output-confirm-yes');
    await waitText(page, '#output-result', /^DO 2: reads back on$/);
    assert.equal(outputs(), 0b110);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await qevad.stop();
    board.remove();
  }
});

for (const scheme of ['http', 'https']) {
  test(`writes over ${scheme}: an output switches only once confirmed, each result stands beside its control, refusals change nothing`, async () => {
    const options = { writes: true, certificates: scheme === 'https' ? certificates : null };
    await withPanel('QEVA-3105', options, async ({ board, qevad, page }) => {
      assert.equal(new URL(page.url()).protocol, `${scheme}:`);
      // The banner turns live before the next frame draws the controls.
      await page.waitForSelector('#writes', { state: 'visible', timeout: ms(3000) });
      assert.equal(await page.locator('#digital-outputs button.switch').count(), 4);
      const outputs = () => Number(board.shown()['digital.outputs']);
      await page.fill('#token', qevad.token());

      await page.click('#do-1');
      assert.equal(await text(page, '#output-question'), 'Switch DO 1 on?');
      await page.click('#output-confirm-no');
      assert.equal(await page.isVisible('#output-confirm'), false);
      assert.equal(await text(page, '#output-result'), 'DO 1: not switched');
      assert.equal(outputs(), 0, 'a cancelled switch changes nothing');

      await page.click('#do-1');
      await page.click('#output-confirm-yes');
      await page.waitForSelector('#do-1[data-on="1"]', { timeout: ms(2000) });
      assert.equal(await text(page, '#output-result'), 'DO 1: reads back on');
      assert.equal(outputs(), 0b10);
      await page.click('#do-1');
      assert.equal(await text(page, '#output-question'), 'Switch DO 1 off?');
      await page.click('#output-confirm-yes');
      await page.waitForSelector('#do-1[data-on="0"]', { timeout: ms(2000) });
      assert.equal(outputs(), 0);

      board.sim('set', 'alarm', '2');
      await page.waitForSelector('#latch-2[data-on="1"]', { timeout: ms(2000) });
      for (const { control, result, shown } of [
        { control: '#do-3', confirm: true, result: '#output-result', shown: /^DO 3: reads back on$/ },
        { control: '#counter-start-3', result: '#counter-result-3', shown: /^counter 3: reads back running$/ },
        { control: '#counter-clear-4', result: '#counter-result-4', shown: /^counter 4: reads back 0$/ },
        { control: '#latch-clear-2', result: '#latch-result', shown: /^latch 2: reads back clear$/ },
      ]) {
        await page.click(control);
        if (control.startsWith('#do-')) await page.click('#output-confirm-yes');
        await waitText(page, result, shown);
        const gap = await gapBelow(page, control, result);
        assert.ok(gap >= 0 && gap < NEAR_PX, `${result} stands ${gap} px below ${control}`);
      }
      assert.equal(outputs(), 0b1000);
      assert.equal(await lampOn(page, 'latch-2'), '0');
      assert.equal(await page.getAttribute('#counter-3', 'data-running'), '1');

      for (const { token, shown } of [
        { token: '', shown: /^DO 3: not sent — enter the write token first/ },
        { token: 'not-the-token-at-all', shown: /^DO 3: refused \(401\) — the write token is not accepted$/ },
      ]) {
        await page.fill('#token', token);
        await page.click('#do-3');
        await page.click('#output-confirm-yes');
        await waitText(page, '#output-result', shown);
        assert.equal(await page.getAttribute('#token', 'aria-invalid'), 'true');
        assert.equal(await lampOn(page, 'do-3'), '1', 'the switch keeps its state');
        assert.equal(outputs(), 0b1000, 'the board keeps its state');
      }
    });
  });
}

test('confirm_outputs = false: an output switches at the first tap, its result below its row of many', async () => {
  await withPanel('QEVA-3120', { writes: true, confirmOutputs: false }, async ({ board, qevad, page }) => {
    await page.fill('#token', qevad.token());
    for (const [n, outputs] of [[1, 0b10], [10, 0b10000000010]]) {
      await page.click(`#do-${n}`);
      await page.waitForSelector(`#do-${n}[data-on="1"]`, { timeout: ms(2000) });
      assert.equal(await page.isVisible('#output-confirm'), false);
      assert.equal(await text(page, '#output-result'), `DO ${n}: reads back on`);
      const gap = await gapBelow(page, `#do-${n}`, '#output-result');
      assert.ok(gap >= 0 && gap < NEAR_PX, `the result stands ${gap} px below DO ${n}`);
      assert.equal(Number(board.shown()['digital.outputs']), outputs);
    }
    await page.click('#latch-clear-0');
    await waitText(page, '#latch-result', /^latch 0: reads back clear$/);
    const gap = await gapBelow(page, '#latch-clear-0', '#latch-result');
    assert.ok(gap >= 0 && gap < NEAR_PX, `the result stands ${gap} px below the first latch's clear`);
  });
});
