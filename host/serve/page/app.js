// The live page of `dvp serve`: one push stream (/api/events) feeds the table, the trend, the line
// statistics and the trace; writes and one-shot reads go out as JSON posts. Text from the server
// only ever lands in textContent, never in markup.
'use strict';

const TREND_SECONDS = 300;
const STATS_POINTS = 300;

const page = {
  config: null,
  rows: new Map(), // key (station/name) -> row cells
  history: new Map(), // key -> [{x, y}] of the last TREND_SECONDS
  trend: null,
  statsChart: null,
  started: null, // the first update's arrival: the trend's 0 s
  updates: 0,
};
window.dvpPage = page; // for the browser test and a curious user's console

function token() {
  const box = document.getElementById('token');
  return box ? box.value.trim() : '';
}

function tokenFromAddress() {
  const m = /(?:^|[#&])token=([^&]*)/.exec(location.hash);
  if (m) {
    sessionStorage.setItem('dvp-token', decodeURIComponent(m[1]));
    history.replaceState(null, '', location.pathname);
  }
  return sessionStorage.getItem('dvp-token') || '';
}

function keyOf(item) {
  return item.key;
}

function el(tag, props, children) {
  const e = document.createElement(tag);
  Object.assign(e, props || {});
  for (const c of children || []) e.append(c);
  return e;
}

function isNumeric(item) {
  return item.kind === 'word' || item.kind === 'counter32';
}

function hexOf(item, v) {
  if (!isNumeric(item) || v === null) return '';
  const digits = item.kind === 'word' ? 4 : 8;
  return '0x' + v.toString(16).toUpperCase().padStart(digits, '0');
}

function binaryOf(item, v) {
  if (!isNumeric(item) || v === null) return '';
  const bits = item.kind === 'word' ? 16 : 32;
  return v.toString(2).padStart(bits, '0').replace(/(....)(?=.)/g, '$1 ');
}

function decimalOf(item, v) {
  if (v === null) return '';
  if (item.kind === 'bit') return v ? 'on' : 'off';
  if (item.kind === 'word' && v >= 0x8000) return v + ' (' + (v - 0x10000) + ')';
  return String(v);
}

function ageOf(ms) {
  if (ms === null || ms === undefined || ms < 0) return 'never';
  return ms < 10000 ? (ms / 1000).toFixed(1) + ' s' : Math.round(ms / 1000) + ' s';
}

function showResult(cell, text, good) {
  cell.textContent = text;
  cell.className = 'result ' + (good ? 'result-ok' : 'result-bad');
}

async function post(path, body) {
  const headers = { 'Content-Type': 'application/json' };
  const t = token();
  if (t) headers['Authorization'] = 'Bearer ' + t;
  const reply = await fetch(path, { method: 'POST', headers, body: JSON.stringify(body) });
  let data = {};
  try {
    data = await reply.json();
  } catch (e) {
    data = { error: 'HTTP ' + reply.status };
  }
  return { ok: reply.ok, data };
}

function describe(data) {
  if (data.error) return data.error;
  let text = data.outcome || data.status;
  if (data.value !== undefined) text += ': ' + data.value;
  return text;
}

async function sendWrite(item, input, cell) {
  const text = input.value.trim();
  if (!text) return;
  showResult(cell, 'writing ' + text + '...', true);
  try {
    const { ok, data } = await post('/api/write', { item: keyOf(item), value: text });
    showResult(cell, ok ? 'write ' + describe(data) : describe(data), ok && data.status === 'served');
  } catch (e) {
    showResult(cell, 'write failed: ' + e.message, false);
  }
}

// A writable bit is switched by one button, to the opposite of what the table shows (on when
// it was never read).
async function toggleBit(item, cell) {
  const row = page.rows.get(keyOf(item));
  const on = row && row.value === 1;
  const text = on ? '0' : '1';
  showResult(cell, 'switching ' + (on ? 'off' : 'on') + '...', true);
  try {
    const { ok, data } = await post('/api/write', { item: keyOf(item), value: text });
    showResult(cell, ok ? 'write ' + describe(data) : describe(data), ok && data.status === 'served');
  } catch (e) {
    showResult(cell, 'write failed: ' + e.message, false);
  }
}

async function readOnce(item, cell) {
  showResult(cell, 'reading...', true);
  try {
    const { ok, data } = await post('/api/read-once', { item: keyOf(item) });
    showResult(cell, ok ? 'read ' + describe(data) : describe(data), ok && data.status === 'served');
  } catch (e) {
    showResult(cell, 'read failed: ' + e.message, false);
  }
}

function buildRow(item) {
  const key = keyOf(item);
  const cells = {
    trend: el('input', { type: 'checkbox', title: 'trend ' + key }),
    value: el('td', { className: 'num value' }),
    hex: el('td', { className: 'num hex' }),
    binary: el('td', { className: 'bin' }),
    age: el('td', { className: 'num age' }),
    state: el('td', { className: 'state' }),
    result: el('td', { className: 'result' }),
  };
  cells.trend.dataset.item = key;
  cells.trend.addEventListener('change', () => refreshTrend());
  const input = el('input', { className: 'value', placeholder: item.kind === 'bit' ? '0 / 1' : 'value' });
  input.dataset.item = key;
  const send = el('button', { textContent: 'write', className: 'write-button' });
  send.dataset.item = key;
  send.addEventListener('click', () => sendWrite(item, input, cells.result));
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') sendWrite(item, input, cells.result);
  });
  const toggle = el('button', { textContent: 'switch on', className: 'toggle-button' });
  toggle.dataset.item = key;
  toggle.addEventListener('click', () => toggleBit(item, cells.result));
  cells.toggle = toggle;
  let writeCell = [el('span', { className: 'dim', textContent: 'input' })];
  if (item.writable) writeCell = item.kind === 'bit' ? [toggle] : [input, ' ', send];
  const once = el('button', { textContent: 'read', className: 'read-button' });
  once.dataset.item = key;
  once.addEventListener('click', () => readOnce(item, cells.result));
  const tr = el('tr', {}, [
    el('td', {}, [cells.trend]),
    el('td', { className: 'name', textContent: item.name }),
    el('td', { className: 'station', textContent: String(item.station) }),
    cells.value,
    cells.hex,
    cells.binary,
    cells.age,
    cells.state,
    // Inputs (X) take no writes: no box for them; bits get an on/off switch.
    el('td', { className: 'write' }, writeCell),
    el('td', {}, [once]),
    cells.result,
  ]);
  tr.dataset.item = key;
  document.querySelector('#items tbody').append(tr);
  page.rows.set(key, { item, cells, value: null });
}

function updateRow(row, v) {
  const { item, cells } = row;
  // A value never read has no cell text, only its state.
  const value = v.value === undefined ? null : v.value;
  row.value = value;
  if (cells.toggle) cells.toggle.textContent = value === 1 ? 'switch off' : 'switch on';
  cells.value.textContent = decimalOf(item, value);
  cells.hex.textContent = hexOf(item, value);
  cells.binary.textContent = binaryOf(item, value);
  cells.age.textContent = ageOf(v.age_ms);
  let state = v.state || '';
  if (state === 'given up' && v.code !== undefined) state += ' (' + v.code + ')';
  cells.state.textContent = state;
  cells.state.className = 'state state-' + (v.state || '').replace(' ', '-');
}

function remember(key, t, value) {
  let points = page.history.get(key);
  if (!points) {
    points = [];
    page.history.set(key, points);
  }
  points.push({ x: t, y: value });
  while (points.length && points[0].x < t - TREND_SECONDS) points.shift();
}

// Every ticked series on an axis of its own, in its colour: one shared axis would flatten a
// word next to a counter of a million.
function refreshTrend() {
  const items = [...document.querySelectorAll('#items input[type=checkbox]:checked')].map((c) => ({
    key: c.dataset.item,
    label: c.dataset.item,
    // A bit holds its level until it changes.
    stepped: page.rows.has(c.dataset.item) && page.rows.get(c.dataset.item).item.kind === 'bit',
  }));
  const series = items.concat(typeof tagSeries === 'function' ? tagSeries() : []);
  const palette = ['#1f77b4', '#d62728', '#2ca02c', '#9467bd', '#ff7f0e', '#17becf', '#8c564b'];
  // Scales made anew each time: Chart.js keeps the ones it was given as resolved proxies.
  const scales = {
    x: { type: 'linear', title: { display: true, text: 'seconds since the page opened' } },
  };
  page.trend.data.datasets = series.map((s, i) => {
    const color = palette[i % palette.length];
    const axis = 'y' + i;
    scales[axis] = {
      position: i % 2 ? 'right' : 'left',
      title: { display: true, text: s.label, color },
      ticks: { color },
      grid: { drawOnChartArea: i === 0 },
    };
    return {
      label: s.label,
      data: page.history.get(s.key) || [],
      borderColor: color,
      pointRadius: 0,
      borderWidth: 1.5,
      tension: 0,
      stepped: s.stepped,
      yAxisID: axis,
    };
  });
  if (!series.length) scales.y = { title: { display: true, text: 'value' } };
  page.trend.options.scales = scales;
  page.trend.update('none');
}

const STAT_LABELS = [
  ['scans', 'scans'],
  ['tps', 'transactions / s'],
  ['rtt_mean_ms', 'round trip mean (ms)'],
  ['rtt_max_ms', 'round trip worst (ms)'],
  ['scan_ms', 'scan time (ms)'],
  ['requests', 'requests sent'],
  ['answers', 'answers accepted'],
  ['retries', 'retries'],
  ['given_up', 'given up by code'],
  ['loss_percent', 'loss (%)'],
  ['stale_chars', 'stale characters discarded'],
  ['late_answers', 'late answers discarded'],
];

function formatStat(v) {
  if (typeof v === 'number') return Number.isInteger(v) ? String(v) : v.toFixed(2);
  if (v && typeof v === 'object') {
    const parts = Object.entries(v).map(([code, n]) => code + ': ' + n);
    return parts.length ? parts.join(', ') : 'none';
  }
  return String(v);
}

const GATEWAY_LABELS = [
  ['clients', 'clients connected'],
  ['requests_per_s', 'requests / s'],
  ['requests', 'requests'],
  ['from_mirror', 'answered from the mirror'],
  ['one_shot_reads', 'one-shot reads'],
  ['shared_reads', 'reads sharing a one-shot read'],
  ['writes', 'writes'],
  ['exceptions', 'exceptions by code'],
  ['refused_clients', 'clients refused'],
  ['learned', 'learned ranges'],
];

function updateGateway(gateway) {
  const section = document.getElementById('gateway-section');
  section.hidden = !gateway;
  if (!gateway) return;
  const dl = document.getElementById('gateway-stats');
  dl.replaceChildren();
  for (const [key, label] of GATEWAY_LABELS) {
    if (gateway[key] === undefined) continue;
    const v = gateway[key];
    const text = Array.isArray(v)
      ? (v.length ? v.join(' ') : 'none') + ' (at most ' + gateway.learn_max + ')'
      : formatStat(v);
    dl.append(el('dt', { textContent: label }), el('dd', { textContent: text }));
    dl.lastChild.dataset.stat = 'gateway.' + key;
  }
}

// One row per station of a multi-station line: its state (ok, no answer and why), its counters.
function updateStations(stations) {
  const section = document.getElementById('stations-section');
  section.hidden = !stations || document.body.classList.contains('single');
  if (section.hidden) return;
  const body = document.querySelector('#stations tbody');
  body.replaceChildren();
  for (const s of stations) {
    const state = s.state + (s.reason ? ' (' + s.reason + ')' : '');
    const tr = el('tr', {
      className: 'station-' + s.state.replace(' ', '-'),
    });
    tr.dataset.station = String(s.station);
    tr.dataset.state = s.state;
    const cells = [s.station, state, s.since, s.requests, s.answers, s.give_ups, s.probes,
      s.last_answer || 'never'];
    for (const c of cells) tr.append(el('td', { textContent: String(c) }));
    body.append(tr);
  }
}

function updateStats(stats, t) {
  updateGateway(stats.gateway);
  updateStations(stats.stations);
  const dl = document.getElementById('stats');
  dl.replaceChildren();
  for (const [key, label] of STAT_LABELS) {
    if (stats[key] === undefined) continue;
    dl.append(el('dt', { textContent: label }), el('dd', { textContent: formatStat(stats[key]) }));
    dl.lastChild.dataset.stat = key;
  }
  const sets = page.statsChart.data.datasets;
  sets[0].data.push({ x: t, y: stats.tps || 0 });
  sets[1].data.push({ x: t, y: stats.rtt_mean_ms || 0 });
  for (const s of sets) while (s.data.length > STATS_POINTS) s.data.shift();
  page.statsChart.update('none');
}

function showFindings(findings) {
  const list = document.getElementById('findings');
  list.replaceChildren(...(findings || []).map((f) => el('li', { textContent: f })));
  document.getElementById('findings-box').hidden = !list.childElementCount;
}

// The items change when dvp serve reloads its config: rows of items gone are removed, new ones
// added from the server's item list, the others keep their trend.
let itemsReloading = false;
async function reloadItems() {
  if (itemsReloading) return;
  itemsReloading = true;
  try {
    const reply = await fetch('/api/config');
    const cfg = await reply.json();
    page.config = cfg;
    const wanted = new Set(cfg.items.map(keyOf));
    const rowOf = (key) => document.querySelector('#items tbody tr[data-item="' + CSS.escape(key) + '"]');
    for (const key of [...page.rows.keys()]) {
      if (wanted.has(key)) continue;
      rowOf(key)?.remove();
      page.rows.delete(key);
      page.history.delete(key);
    }
    for (const item of cfg.items) if (!page.rows.has(keyOf(item))) buildRow(item);
    if (JSON.stringify(cfg.tags || []) !== dvpTags.config) {
      for (const name of dvpTags.rows.keys()) page.history.delete('tag:' + name);
      buildTags(cfg);
    }
    // In the server's order, as a fresh page would show them.
    const body = document.querySelector('#items tbody');
    for (const item of cfg.items) body.append(rowOf(keyOf(item)));
    refreshTrend();
  } finally {
    itemsReloading = false;
  }
}

function onUpdate(u) {
  page.updates += 1;
  if (u.items.length !== page.rows.size || u.items.some((v) => !page.rows.has(v.key))) reloadItems();
  if (page.started === null) page.started = Date.now();
  const t = (Date.now() - page.started) / 1000;
  document.getElementById('scan').textContent = 'scan ' + u.scan;
  const link = document.getElementById('link');
  link.textContent = u.lineLost ? 'line lost, reopening' : 'live';
  link.className = 'badge ' + (u.lineLost ? 'down' : 'up');
  for (const v of u.items) {
    const key = v.key;
    const row = page.rows.get(key);
    if (!row) continue;
    updateRow(row, v);
    if (typeof v.value === 'number') remember(key, t, v.value);
  }
  if ((u.tags || []).length !== dvpTags.rows.size || (u.tags || []).some((v) => !dvpTags.rows.has(v.name)))
    reloadItems();
  updateTags(u, t);
  refreshTrend();
  if (u.stats) updateStats(u.stats, t);
  showFindings(u.findings);
  // Newest first, so the latest exchange is in sight without scrolling.
  if (u.trace) document.getElementById('trace').textContent = u.trace.slice().reverse().join('\n');
}

function linearChart(canvas, datasets, yTitle, extraScales) {
  return new Chart(canvas, {
    type: 'line',
    data: { datasets },
    options: {
      animation: false,
      maintainAspectRatio: false,
      parsing: false,
      normalized: true,
      scales: {
        x: { type: 'linear', title: { display: true, text: 'seconds since the page opened' } },
        y: { title: { display: !!yTitle, text: yTitle || '' } },
        ...(extraScales || {}),
      },
      plugins: { legend: { position: 'bottom', labels: { boxWidth: 12 } } },
    },
  });
}

function connect() {
  const link = document.getElementById('link');
  const source = new EventSource('/api/events');
  source.addEventListener('open', () => {
    link.textContent = 'live';
    link.className = 'badge up';
  });
  source.addEventListener('error', () => {
    link.textContent = 'reconnecting';
    link.className = 'badge down';
  });
  source.addEventListener('update', (e) => onUpdate(JSON.parse(e.data)));
  source.addEventListener('bye', () => {
    source.close();
    link.textContent = 'server stopped';
    link.className = 'badge down';
  });
}

async function start() {
  const reply = await fetch('/api/config');
  page.config = await reply.json();
  const cfg = page.config;
  document.getElementById('settings').textContent = cfg.settings || '';
  document.body.classList.toggle('single', !cfg.multiStation);
  document.body.classList.toggle('read-only', !!cfg.readOnly);
  document.getElementById('mode').textContent = cfg.readOnly ? 'read-only' : '';
  const box = document.getElementById('token-box');
  box.hidden = !cfg.tokenRequired;
  document.getElementById('token').value = tokenFromAddress();
  for (const item of cfg.items) buildRow(item);
  buildTags(cfg);
  page.trend = linearChart(document.getElementById('trend'), [], 'value');
  page.statsChart = linearChart(
    document.getElementById('stats-chart'),
    [
      { label: 'transactions / s', data: [], borderColor: '#1f77b4', pointRadius: 0, borderWidth: 1.5 },
      {
        label: 'round trip mean (ms)',
        data: [],
        borderColor: '#d62728',
        pointRadius: 0,
        borderWidth: 1.5,
        yAxisID: 'rtt',
      },
    ],
    'transactions / s',
    { rtt: { position: 'right', title: { display: true, text: 'ms' }, grid: { drawOnChartArea: false } } }
  );
  connect();
}

start();
