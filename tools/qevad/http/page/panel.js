// The board panel: everything on the page is built from the board document qevad sends
// (GET /api/board, and the /events stream: a snapshot, then changes and heartbeats), so the
// channel counts are the board's own. A stream that goes quiet for longer than a few heartbeats
// is treated as lost: the page says its values are stale, disables its controls and connects
// again, and the snapshot that every new connection starts with replaces whatever changed
// meanwhile. A point the board could not read is marked where it stands, and the header says
// the board is in error.
'use strict';

const TREND_SECONDS = 60;
const STALE_HEARTBEATS = 2.5; // silence, in heartbeat intervals, after which values are stale
const QUESTION_SECONDS = 10;  // an output's confirmation left unanswered this long is withdrawn
const TOKEN_KEY = 'qevad-token';

let board = null;           // the document as last received
let source = null;          // the EventSource
let lastMessage = 0;        // when the stream last said anything (performance.now())
let live = false;
let reconnectTimer = null;
let renderQueued = false;
let shape = '';             // channel counts and write mode the page's elements were built for
const trends = [];          // per analog channel: the last minute of readings, one a second
const sending = new Set();  // ids of the controls whose write has not been answered yet
let question = null;        // the output switch waiting for its confirmation: {output, on, timer}
let acceptedToken = '';     // the token the last accepted write carried (or the stored one)

const $ = (id) => document.getElementById(id);

// Live regions announce every change of their text: only real changes are made.
function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// ---- connection and the header ----------------------------------------------------------

function setLive(isLive) {
  live = isLive;
  if (!live) withdrawQuestion();
  $('board').classList.toggle('stale', !live);
  document.body.dataset.connection = live ? 'live' : 'stale';
  showHeader();
  enableControls();
}

function boardInError() {
  return Boolean(board) && (board.valid === false || Boolean(board.error));
}

// The banner says the worst that holds: no connection, then a board in error, then live.
function showHeader() {
  const banner = $('connection');
  const error = $('board-error');
  const inError = live && boardInError();
  if (!live) {
    banner.className = 'stale';
    setText(banner, board ? 'connection lost — values are stale' : 'connecting…');
  } else if (inError) {
    banner.className = 'error';
    setText(banner, 'board in error — values marked in red are not current');
  } else {
    banner.className = 'live';
    setText(banner, 'live');
  }
  error.hidden = !inError;
  setText(error, inError && board.error ? board.error : '');
  document.body.dataset.board = boardInError() ? 'error' : 'ok';
}

function heartbeatMs() {
  return board && board.heartbeat_ms > 0 ? board.heartbeat_ms : 2000;
}

function connect() {
  clearTimeout(reconnectTimer);
  reconnectTimer = null;
  if (source) source.close();
  source = new EventSource('/events');
  lastMessage = performance.now();
  source.addEventListener('snapshot', (event) => {
    received();
    board = JSON.parse(event.data);
    setLive(true);
    queueRender();
  });
  source.addEventListener('change', (event) => {
    received();
    if (board) applyChanges(JSON.parse(event.data));
  });
  source.addEventListener('heartbeat', received);
  source.onerror = () => {
    lost();
    // The browser retries a dropped stream by itself; one it gave up on is opened anew.
    if (source.readyState === EventSource.CLOSED) scheduleReconnect();
  };
}

function received() {
  lastMessage = performance.now();
}

function lost() {
  if (live || $('connection').className !== 'stale') setLive(false);
}

function scheduleReconnect() {
  if (!reconnectTimer) reconnectTimer = setTimeout(connect, 1000);
}

// A stream can hang without an error (a stopped daemon, a dead link): its silence counts too.
setInterval(() => {
  if (performance.now() - lastMessage > STALE_HEARTBEATS * heartbeatMs()) {
    lost();
    scheduleReconnect();
  }
}, 250);

// ---- the document -----------------------------------------------------------------------

function applyChanges(changes) {
  for (const [key, value] of Object.entries(changes.set || {})) board[key] = value;
  for (const [key, channels] of Object.entries(changes.channels || {})) {
    if (!Array.isArray(board[key])) continue;
    for (const [channel, value] of Object.entries(channels)) board[key][Number(channel)] = value;
  }
  queueRender();
}

// A point of the document: {value, state, error?, since?}; state "current" is the only one
// whose value is the board's as it is now.
function point(entry) {
  if (entry !== null && typeof entry === 'object') return 'state' in entry ? entry : { ...entry, state: 'current' };
  return { value: entry, state: 'current' };
}

function current(p) {
  return p.state === 'current';
}

// "not read", or "stale since 22:30:05" for a point that keeps its last good value.
function notCurrentText(p) {
  if (p.state === 'stale' && p.since) return `stale since ${clockTime(p.since)}`;
  if (p.state === 'stale') return 'stale';
  if (p.state === 'not finite') return 'not a number';
  return 'not read';
}

function clockTime(iso) {
  const time = new Date(iso);
  return Number.isNaN(time.getTime()) ? iso : time.toLocaleTimeString([], { hour12: false });
}

function markPoint(node, p) {
  node.dataset.state = p.state;
  node.classList.toggle('invalid', !current(p));
  node.title = current(p) ? node.dataset.name : `${node.dataset.name}: ${notCurrentText(p)}` +
    (p.error ? ` (${p.error})` : '');
}

// Updates are drawn once per frame however many arrive, so a busy board cannot freeze the page.
function queueRender() {
  if (renderQueued) return;
  renderQueued = true;
  requestAnimationFrame(() => {
    renderQueued = false;
    render();
  });
}

function count(key) {
  return board && Array.isArray(board[key]) ? board[key].length : 0;
}

function render() {
  if (!board) return;
  $('model').textContent = board.model || 'unknown board';
  $('firmware').textContent = `firmware ${board.firmware || '?'} · library ${board.library || '?'}`;
  document.title = `${board.model || 'board'} — qevad panel`;
  const now = [count('digital_inputs'), count('digital_outputs'), count('analog'), board.writes].join();
  if (now !== shape) {
    shape = now;
    build();
  }
  showHeader();
  board.digital_inputs.forEach((entry, n) => lamp($(`di-${n}`), point(entry)));
  board.digital_outputs.forEach((entry, n) => lamp($(`do-${n}`), point(entry)));
  (board.latches || []).forEach((entry, n) => lamp($(`latch-${n}`), point(entry), 'latched', 'clear'));
  (board.counters || []).forEach((counter, n) => renderCounter($(`counter-${n}`), counter));
  (board.analog || []).forEach((reading, n) => renderReading($(`ai-${n}`), reading, trends[n] || []));
  if (question && point(board.digital_outputs[question.output]).value === question.on) {
    const { output, on } = question;
    withdrawQuestion();
    $('output-result').textContent = `DO ${output}: is ${on ? 'on' : 'off'} already`;
  }
  enableControls();
  // The banner can turn live a frame before this draws; a script can wait for this instead.
  document.body.dataset.rendered = 'yes';
}

function lamp(node, p, onText = 'on', offText = 'off') {
  if (!node) return;
  const on = Boolean(p.value);
  node.classList.toggle('on', on);
  node.dataset.on = on ? '1' : '0';
  markPoint(node, p);
  node.querySelector('.state').textContent =
    current(p) ? (on ? onText : offText) : p.state === 'stale' ? `was ${on ? onText : offText}` : notCurrentText(p);
  if (node.tagName === 'BUTTON') node.setAttribute('aria-pressed', on ? 'true' : 'false');
}

function renderCounter(row, counter) {
  const value = point(counter.value);
  const running = point(counter.running);
  const number = row.querySelector('.value');
  number.textContent = value.value === null || value.value === undefined ? '—' : String(value.value);
  markPoint(number, value);
  const run = row.querySelector('.run');
  const known = typeof running.value === 'boolean';
  run.textContent = known ? (running.value ? 'running' : 'stopped') : '—';
  run.classList.toggle('on', Boolean(running.value) && current(running));
  markPoint(run, running);
  const problem = [value, running].find((p) => !current(p));
  row.querySelector('.problem').textContent = problem ? notCurrentText(problem) : '';
  row.classList.toggle('invalid', Boolean(problem));
  row.dataset.state = problem ? problem.state : 'current';
  row.dataset.running = running.value ? '1' : '0';
}

// Ranges fix the digits after the point, so a value does not jump about as it changes.
function formatNumber(value, decimals) {
  if (typeof value !== 'number') return '—';
  return Number.isInteger(decimals) ? value.toFixed(decimals) : value.toPrecision(5);
}

function withUnit(text, unit) {
  return unit ? `${text} ${unit}` : text;
}

function renderReading(card, reading, series) {
  const p = point(reading);
  const valid = reading.status === 0 && typeof p.value === 'number';
  card.querySelector('.number').textContent = valid ? formatNumber(p.value, reading.decimals) : '—';
  card.querySelector('.unit').textContent = valid && reading.unit ? reading.unit : '';
  markPoint(card, p);
  const status = card.querySelector('.status');
  if (!current(p)) {
    status.textContent = notCurrentText(p);
    status.className = 'status bad';
  } else {
    status.textContent = reading.status_text;
    // A channel switched off is a setting, not a fault.
    status.className = `status ${reading.status === 0 ? 'ok' : reading.status === 1 ? 'neutral' : 'bad'}`;
  }
  card.dataset.status = String(reading.status);
  const range = card.querySelector('.range');
  range.textContent = reading.range_name || `range code ${reading.range}`;
  range.title = `range code ${reading.range}`;
  drawTrend(card, series, reading);
}

// The page's elements for the board's channel counts, with controls only when writes are on.
function build() {
  const writes = Boolean(board.writes);
  $('writes').hidden = !writes;
  $('output-result').hidden = !writes;
  $('latch-result').hidden = !writes;
  withdrawQuestion();
  // The question and the results may stand among the controls: out of the way of a rebuild.
  $('digital-outputs').after($('output-confirm'), $('output-result'));
  $('latch-actions').after($('latch-result'));
  lamps($('digital-inputs'), 'di', count('digital_inputs'), 'DI', 'lamp', false);
  lamps($('digital-outputs'), 'do', count('digital_outputs'), 'DO', 'switch', writes, askOutput);
  lamps($('latches'), 'latch', count('latches'), 'latch', 'lamp', false);
  const latchActions = $('latch-actions');
  latchActions.replaceChildren();
  if (writes) {
    for (let n = 0; n < count('latches'); n++) {
      const clear = latchActions.appendChild(element('button', 'latch-clear', `clear ${n}`));
      clear.id = `latch-clear-${n}`;
      clear.addEventListener('click', () => {
        placeBelowRow($('latch-result'), clear);
        write(clear, `/api/latches/${n}/clear`, null, `latch ${n}`, $('latch-result'));
      });
    }
  }
  const counters = $('counters');
  counters.replaceChildren();
  for (let n = 0; n < count('counters'); n++) {
    const row = counters.appendChild(element('div', 'row'));
    row.id = `counter-${n}`;
    const value = element('span', 'value');
    value.dataset.name = `counter ${n}`;
    const run = element('span', 'run');
    run.dataset.name = `counter ${n} run flag`;
    row.append(element('span', 'name', `DI ${n}`), value, run, element('span', 'problem'));
    if (writes) {
      const actions = row.appendChild(element('div', 'actions'));
      const result = element('p', 'result');
      result.id = `counter-result-${n}`;
      result.setAttribute('role', 'status');
      for (const action of ['start', 'stop', 'clear']) {
        const button = actions.appendChild(element('button', '', action));
        button.id = `counter-${action}-${n}`;
        button.addEventListener('click', () =>
          write(button, `/api/counters/${n}/${action}`, null, `counter ${n}`, result));
      }
      row.append(result);
    }
  }
  const analog = $('analog');
  analog.replaceChildren();
  $('analog-section').hidden = count('analog') === 0;
  for (let n = 0; n < count('analog'); n++) analog.append(analogCard(n));
  trends.length = count('analog');
}

function analogCard(n) {
  const card = element('div', 'card');
  card.id = `ai-${n}`;
  card.dataset.name = `AI ${n}`;
  const value = element('div', 'value');
  value.append(element('span', 'number'), ' ', element('span', 'unit'));
  card.append(element('div', 'name', `AI ${n}`), value, element('div', 'status'),
              element('div', 'range'));
  const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  svg.setAttribute('class', 'trend');
  svg.setAttribute('viewBox', `0 0 ${TREND_SECONDS - 1} 20`);
  svg.setAttribute('preserveAspectRatio', 'none');
  svg.setAttribute('role', 'img');
  svg.setAttribute('aria-label', `AI ${n}, last ${TREND_SECONDS} s`);
  const frame = svg.appendChild(document.createElementNS(svg.namespaceURI, 'rect'));
  frame.setAttribute('width', String(TREND_SECONDS - 1));
  frame.setAttribute('height', '20');
  svg.appendChild(document.createElementNS(svg.namespaceURI, 'polyline'));
  const below = element('div', 'trend-below');
  below.append(element('span', 'scale-min'), element('span', 'trend-span', `last ${TREND_SECONDS} s`));
  card.append(element('div', 'scale-max'), svg, below);
  return card;
}

function lamps(container, prefix, total, label, kind, clickable, onClick) {
  container.replaceChildren();
  for (let n = 0; n < total; n++) {
    const node = container.appendChild(element(clickable ? 'button' : 'div', kind));
    node.id = `${prefix}-${n}`;
    node.dataset.name = `${label} ${n}`;
    node.append(element('span', 'sr', `${label} `), element('span', 'n', String(n)));
    if (kind === 'switch') node.append(element('span', 'track'));
    node.append(element('span', 'state'));
    if (clickable) node.addEventListener('click', () => onClick(n));
  }
}

// Controls work only on live values, and each only once until its write is answered.
function enableControls() {
  for (const button of $('board').querySelectorAll('button'))
    button.disabled = !live || sending.has(button.id);
}

// ---- trend ------------------------------------------------------------------------------

// One sample a second of what the page shows, so a steady reading still draws its line.
setInterval(() => {
  if (!board || !Array.isArray(board.analog)) return;
  board.analog.forEach((reading, n) => {
    const series = trends[n] || (trends[n] = []);
    const p = point(reading);
    series.push(live && current(p) && reading.status === 0 ? p.value : null);
    if (series.length > TREND_SECONDS) series.shift();
  });
  queueRender();
}, 1000);

// The line spans the lowest to the highest reading shown, and the labels say which they are.
function drawTrend(card, series, reading) {
  const values = series.filter((v) => typeof v === 'number');
  const line = card.querySelector('polyline');
  const label = (v) => withUnit(formatNumber(v, reading.decimals), reading.unit);
  if (values.length === 0) {
    line.setAttribute('points', '');
    card.querySelector('.scale-max').textContent = 'max —';
    card.querySelector('.scale-min').textContent = 'min —';
    return;
  }
  const low = Math.min(...values);
  const high = Math.max(...values);
  card.querySelector('.scale-max').textContent = `max ${label(high)}`;
  card.querySelector('.scale-min').textContent = `min ${label(low)}`;
  const y = (v) => (high - low < 1e-12 ? 10 : 19 - ((v - low) / (high - low)) * 18).toFixed(2);
  const offset = TREND_SECONDS - series.length;
  const points = [];
  series.forEach((v, i) => {
    if (typeof v === 'number') points.push(`${offset + i},${y(v)}`);
  });
  line.setAttribute('points', points.join(' '));
}

// ---- writes -----------------------------------------------------------------------------

// Switching an output asks first (unless qevad is configured not to): the question, and then
// the answer, stand right below the switches.
function askOutput(n) {
  const on = !point(board.digital_outputs[n]).value;
  const result = $('output-result');
  if (board.confirm_outputs === false) {
    switchOutput(n, on);
    return;
  }
  withdrawQuestion();
  result.textContent = '';
  const verb = on ? 'on' : 'off';
  $('output-question').textContent = `Switch DO ${n} ${verb}?`;
  const yes = $('output-confirm-yes');
  yes.textContent = `Switch ${verb}`;
  const control = $(`do-${n}`);
  placeBelowRow($('output-confirm'), control);
  placeBelowRow(result, $('output-confirm'));
  $('output-confirm').hidden = false;
  control.classList.add('asked');
  question = {
    output: n,
    on,
    timer: setTimeout(() => {
      withdrawQuestion();
      result.textContent = `DO ${n}: not switched (no answer in ${QUESTION_SECONDS} s)`;
    }, QUESTION_SECONDS * 1000),
  };
  yes.focus();
}

// Puts `node` (a question, a result) right below the row of `control`, across the whole width,
// so that on a board with many channels it does not end up rows away from the control.
function placeBelowRow(node, control) {
  const container = control.parentElement;
  let last = control;
  for (let next = control.nextElementSibling; next; next = next.nextElementSibling) {
    if (next.offsetTop !== control.offsetTop || !next.classList.contains(control.classList[0])) break;
    last = next;
  }
  if (last.nextElementSibling !== node) container.insertBefore(node, last.nextElementSibling);
}

function withdrawQuestion() {
  if (!question) return;
  clearTimeout(question.timer);
  $(`do-${question.output}`)?.classList.remove('asked');
  question = null;
  $('output-confirm').hidden = true;
}

function switchOutput(n, on) {
  placeBelowRow($('output-result'), $(`do-${n}`));
  write($(`do-${n}`), `/api/outputs/${n}`, { value: on ? 1 : 0 }, `DO ${n}`, $('output-result'));
}

$('output-confirm-yes').addEventListener('click', () => {
  if (!question || !live) return;
  const { output, on } = question;
  withdrawQuestion();
  switchOutput(output, on);
});
$('output-confirm-no').addEventListener('click', () => {
  if (!question) return;
  const { output } = question;
  withdrawQuestion();
  $('output-result').textContent = `DO ${output}: not switched`;
  $(`do-${output}`)?.focus();
});

function showTokenProblem(text) {
  const problem = $('token-problem');
  problem.textContent = text;
  problem.hidden = !text;
  $('token').setAttribute('aria-invalid', text ? 'true' : 'false');
}

// Sends one write and shows, next to the control, what the board reads back, never what was
// asked for.
async function write(control, path, body, what, result) {
  const token = $('token').value.trim();
  result.className = 'result';
  if (!token) {
    result.classList.add('refused');
    result.textContent = `${what}: not sent — enter the write token first (at the top)`;
    showTokenProblem('enter the write token from the file that qevad\'s log names');
    return;
  }
  const headers = { Authorization: `Bearer ${token}` };
  if (body) headers['Content-Type'] = 'application/json';
  result.textContent = `${what}: sending…`;
  sending.add(control.id);
  enableControls();
  let reply;
  let answer = {};
  try {
    reply = await fetch(path, { method: 'POST', headers, body: body ? JSON.stringify(body) : undefined,
                                cache: 'no-store', credentials: 'omit' });
    answer = await reply.json().catch(() => ({}));
  } catch (error) {
    result.classList.add('refused');
    result.textContent = `${what}: not sent (${error.message})`;
    return;
  } finally {
    sending.delete(control.id);
    enableControls();
  }
  if (reply.status === 401) {
    refusedToken(token, what, result);
    return;
  }
  if (!reply.ok) {
    result.classList.add('refused');
    result.textContent = `${what}: refused (${reply.status}) ${answer.error || ''}`.trim();
    return;
  }
  acceptedToken = token;
  sessionStorage.setItem(TOKEN_KEY, token);
  showTokenProblem('');
  applyReadBack(answer);
  result.textContent = `${what}: ${describe(answer)}`;
}

// qevad makes a new token at each start (unless one is configured), so the token this tab
// kept stops working when qevad restarts: say so, rather than only "401".
function refusedToken(token, what, result) {
  result.classList.add('refused');
  if (token === acceptedToken) {
    sessionStorage.removeItem(TOKEN_KEY);
    result.textContent = `${what}: refused — the stored write token no longer works. qevad ` +
      'makes a new token each time it starts: enter the current one (at the top).';
    showTokenProblem('this token no longer works (qevad was restarted?): enter the current one');
  } else {
    result.textContent = `${what}: refused (401) — the write token is not accepted`;
    showTokenProblem('this token is not accepted: check it against the file that qevad\'s log names');
  }
}

function applyReadBack(answer) {
  if (!board) return;
  const fresh = (value) => ({ value, state: 'current' });
  if ('output' in answer) board.digital_outputs[answer.output] = fresh(answer.value);
  if ('counter' in answer && board.counters[answer.counter]) {
    const counter = board.counters[answer.counter];
    const next = { value: point(counter.value), running: point(counter.running) };
    if ('running' in answer) next.running = fresh(answer.running);
    if ('value' in answer) next.value = fresh(answer.value);
    board.counters[answer.counter] = next;
  }
  if ('latch' in answer) board.latches[answer.latch] = fresh(answer.latched);
  queueRender();
}

function describe(answer) {
  if ('output' in answer) return `reads back ${answer.value ? 'on' : 'off'}`;
  if ('running' in answer) return `reads back ${answer.running ? 'running' : 'stopped'}`;
  if ('counter' in answer) return `reads back ${answer.value}`;
  if ('latch' in answer) return `reads back ${answer.latched ? 'latched' : 'clear'}`;
  return 'done';
}

acceptedToken = sessionStorage.getItem(TOKEN_KEY) || '';
$('token').value = acceptedToken;
connect();
