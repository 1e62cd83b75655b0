// The board panel: everything on the page is built from the board document qevad sends
// (GET /api/board, and the /events stream: a snapshot, then changes and heartbeats), so the
// channel counts are the board's own. A stream that goes quiet for longer than a few heartbeats
// is treated as lost: the page says its values are stale and connects again, and the snapshot
// that every new connection starts with replaces whatever changed meanwhile.
'use strict';

const TREND_SECONDS = 60;
const STALE_HEARTBEATS = 2.5; // silence, in heartbeat intervals, after which values are stale

let board = null;           // the document as last received
let source = null;          // the EventSource
let lastMessage = 0;        // when the stream last said anything (performance.now())
let live = false;
let reconnectTimer = null;
let renderQueued = false;
let shape = '';             // channel counts and write mode the page's elements were built for
const trends = [];          // per analog channel: the last minute of readings, one a second

const $ = (id) => document.getElementById(id);

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// ---- connection -----------------------------------------------------------------------------

function setLive(isLive, text) {
  live = isLive;
  const banner = $('connection');
  banner.className = isLive ? 'live' : 'stale';
  banner.textContent = text;
  $('board').classList.toggle('stale', !isLive);
  document.body.dataset.connection = isLive ? 'live' : 'stale';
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
    setLive(true, 'live');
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
  if (live || $('connection').className !== 'stale')
    setLive(false, 'connection lost — values are stale');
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

// ---- the document ---------------------------------------------------------------------------

function applyChanges(changes) {
  for (const [key, value] of Object.entries(changes.set || {})) board[key] = value;
  for (const [key, channels] of Object.entries(changes.channels || {})) {
    if (!Array.isArray(board[key])) continue;
    for (const [channel, value] of Object.entries(channels)) board[key][Number(channel)] = value;
  }
  queueRender();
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
  return Array.isArray(board[key]) ? board[key].length : 0;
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
  board.digital_inputs.forEach((point, n) => lamp($(`di-${n}`), point));
  board.digital_outputs.forEach((point, n) => lamp($(`do-${n}`), point));
  (board.latches || []).forEach((point, n) => lamp($(`latch-${n}`), point, 'latched', 'clear'));
  (board.counters || []).forEach((counter, n) => {
    const row = $(`counter-${n}`);
    row.querySelector('.value').textContent =
      counter.value.value === null ? '—' : String(counter.value.value);
    const run = row.querySelector('.run');
    const running = counter.running.value;
    run.textContent = running === null ? '—' : running ? 'running' : 'stopped';
    run.classList.toggle('on', Boolean(running));
    row.dataset.running = running ? '1' : '0';
    row.dataset.state = counter.value.state === 'current' ? counter.running.state : counter.value.state;
  });
  (board.analog || []).forEach((reading, n) => {
    const card = $(`ai-${n}`);
    const ok = reading.status === 0 && reading.value !== null;
    card.dataset.state = reading.state;
    card.querySelector('.value').textContent = ok ? formatReading(reading.value) : '—';
    const status = card.querySelector('.status');
    status.textContent = reading.status_text;
    status.className = `status ${ok ? 'ok' : 'bad'}`;
    card.dataset.status = String(reading.status);
    const range = card.querySelector('.range');
    range.textContent = reading.range_name || `range code ${reading.range}`;
    range.title = `range code ${reading.range}`;
    drawTrend(card.querySelector('.trend'), trends[n] || []);
  });
  $('board-error').textContent = board.error ? `board: ${board.error}` : '';
}

function formatReading(value) {
  return typeof value === 'number' ? value.toPrecision(5) : '—';
}

// A point of the document: its value, and its state (current, stale, failed, ...).
function lamp(node, point, onText = 'on', offText = 'off') {
  if (!node) return;
  const on = point.value;
  node.dataset.state = point.state;
  node.classList.toggle('on', Boolean(on));
  node.dataset.on = on ? '1' : '0';
  node.querySelector('.state').textContent = on ? onText : offText;
  if (node.tagName === 'BUTTON') node.setAttribute('aria-pressed', on ? 'true' : 'false');
}

// The page's elements for the board's channel counts, with controls only when writes are on.
function build() {
  const writes = Boolean(board.writes);
  $('writes').hidden = !writes;
  lamps($('digital-inputs'), 'di', count('digital_inputs'), 'DI', false);
  lamps($('digital-outputs'), 'do', count('digital_outputs'), 'DO', writes, (n) =>
    write(`/api/outputs/${n}`, { value: board.digital_outputs[n].value ? 0 : 1 }, `output ${n}`));
  lamps($('latches'), 'latch', count('latches'), 'DI', false);
  const latchActions = $('latch-actions');
  latchActions.replaceChildren();
  if (writes) {
    for (let n = 0; n < count('latches'); n++) {
      const clear = latchActions.appendChild(element('button', '', `clear ${n}`));
      clear.id = `latch-clear-${n}`;
      clear.addEventListener('click', () => write(`/api/latches/${n}/clear`, null, `latch ${n}`));
    }
  }
  const counters = $('counters');
  counters.replaceChildren();
  for (let n = 0; n < count('counters'); n++) {
    const row = counters.appendChild(element('div', 'row'));
    row.id = `counter-${n}`;
    row.append(element('span', 'name', `DI ${n}`), element('span', 'value'), element('span', 'run'));
    if (writes) {
      const actions = row.appendChild(element('div', 'actions'));
      for (const action of ['start', 'stop', 'clear']) {
        const button = actions.appendChild(element('button', '', action));
        button.id = `counter-${action}-${n}`;
        button.addEventListener('click', () =>
          write(`/api/counters/${n}/${action}`, null, `counter ${n}`));
      }
    }
  }
  const analog = $('analog');
  analog.replaceChildren();
  $('analog-section').hidden = count('analog') === 0;
  for (let n = 0; n < count('analog'); n++) {
    const card = analog.appendChild(element('div', 'card'));
    card.id = `ai-${n}`;
    card.append(element('div', 'name', `AI ${n}`), element('div', 'value'),
                element('div', 'status'), element('div', 'range'));
    const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    svg.setAttribute('class', 'trend');
    svg.setAttribute('viewBox', `0 0 ${TREND_SECONDS - 1} 20`);
    svg.setAttribute('preserveAspectRatio', 'none');
    svg.setAttribute('role', 'img');
    svg.setAttribute('aria-label', `AI ${n}, last minute`);
    svg.append(document.createElementNS(svg.namespaceURI, 'rect'),
               document.createElementNS(svg.namespaceURI, 'polyline'));
    svg.firstChild.setAttribute('width', String(TREND_SECONDS - 1));
    svg.firstChild.setAttribute('height', '20');
    card.append(svg);
  }
  trends.length = count('analog');
}

function lamps(container, prefix, total, label, clickable, onClick) {
  container.replaceChildren();
  for (let n = 0; n < total; n++) {
    const node = container.appendChild(element(clickable ? 'button' : 'div', 'lamp'));
    node.id = `${prefix}-${n}`;
    node.title = `${label} ${n}`;
    node.append(element('span', 'sr', `${label} `), element('span', 'n', String(n)),
                element('span', 'state'));
    if (clickable) node.addEventListener('click', () => onClick(n));
  }
}

// ---- trend ----------------------------------------------------------------------------------

// One sample a second of what the page shows, so a steady reading still draws its line.
setInterval(() => {
  if (!board || !Array.isArray(board.analog)) return;
  board.analog.forEach((reading, n) => {
    const series = trends[n] || (trends[n] = []);
    series.push(live && reading.status === 0 && reading.state === 'current' ? reading.value : null);
    if (series.length > TREND_SECONDS) series.shift();
  });
  queueRender();
}, 1000);

function drawTrend(svg, series) {
  const values = series.filter((v) => typeof v === 'number');
  const line = svg.querySelector('polyline');
  if (values.length === 0) {
    line.setAttribute('points', '');
    return;
  }
  let low = Math.min(...values);
  let high = Math.max(...values);
  if (high - low < 1e-9) { low -= 1; high += 1; }
  const offset = TREND_SECONDS - series.length;
  const points = [];
  series.forEach((v, i) => {
    if (typeof v === 'number') points.push(`${offset + i},${(19 - ((v - low) / (high - low)) * 18).toFixed(2)}`);
  });
  line.setAttribute('points', points.join(' '));
}

// ---- writes ---------------------------------------------------------------------------------

// Sends one write and shows what the board reads back, never what was asked for.
async function write(path, body, what) {
  const result = $('write-result');
  const token = $('token').value.trim();
  sessionStorage.setItem('qevad-token', token);
  const headers = { Authorization: `Bearer ${token}` };
  if (body) headers['Content-Type'] = 'application/json';
  result.className = '';
  result.textContent = `${what}: sending…`;
  let reply;
  let answer = {};
  try {
    reply = await fetch(path, { method: 'POST', headers, body: body ? JSON.stringify(body) : undefined,
                                cache: 'no-store', credentials: 'omit' });
    answer = await reply.json().catch(() => ({}));
  } catch (error) {
    result.className = 'refused';
    result.textContent = `${what}: not sent (${error.message})`;
    return;
  }
  if (!reply.ok) {
    result.className = 'refused';
    result.textContent = `${what}: refused (${reply.status}) ${answer.error || ''}`.trim();
    return;
  }
  applyReadBack(answer);
  result.textContent = `${what}: ${describe(answer)}`;
}

function applyReadBack(answer) {
  if (!board) return;
  const current = (value) => ({ value, state: 'current' });
  if ('output' in answer) board.digital_outputs[answer.output] = current(answer.value);
  if ('counter' in answer) {
    const { counter, ...fields } = answer;
    for (const [key, value] of Object.entries(fields)) board.counters[counter][key] = current(value);
  }
  if ('latch' in answer) board.latches[answer.latch] = current(answer.latched);
  queueRender();
}

function describe(answer) {
  if ('output' in answer) return `reads back ${answer.value ? 'on' : 'off'}`;
  if ('running' in answer) return `reads back ${answer.running ? 'running' : 'stopped'}`;
  if ('counter' in answer) return `reads back ${answer.value}`;
  if ('latch' in answer) return `reads back ${answer.latched ? 'latched' : 'clear'}`;
  return 'done';
}

$('token').value = sessionStorage.getItem('qevad-token') || '';
connect();
