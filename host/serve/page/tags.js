// The page's tags ([[tag]] tables): rows by name under their group, the value in engineering
// units with the unit, the address beside it; a write in engineering units with the limits shown
// and a confirm step (a plant page must not write on a stray click). app.js calls buildTags from
// the config, updateTags from each push, and asks tagSeries for the trend. Text from the server
// only ever lands in textContent, never in markup.
'use strict';

const tagPage = {
  rows: new Map(), // name -> { tag, cells, value }
  config: '[]', // the tags' configuration the rows were built from
};
window.dvpTags = tagPage; // for the browser test

function tagLimits(tag) {
  if (tag.type === 'bool') return '0 or 1';
  const unit = tag.unit ? ' ' + tag.unit : '';
  return fmtNumber(tag.min) + ' .. ' + fmtNumber(tag.max) + unit;
}

function fmtNumber(v) {
  if (typeof v !== 'number') return String(v);
  if (Math.abs(v) >= 1e9 || (v !== 0 && Math.abs(v) < 1e-4)) return v.toPrecision(8);
  return String(Number(v.toPrecision(12)));
}

function tagText(tag, v) {
  if (v === null || v === undefined) return '';
  if (tag.type === 'bool') return v ? 'on' : 'off';
  return fmtNumber(v);
}

// Step one shows what would be written and asks; step two writes. Any other click, a new value
// or the cancel button, forgets it.
function askToWrite(row, valueText, shownText) {
  const { tag, cells } = row;
  cells.confirm.replaceChildren();
  const yes = el('button', { textContent: 'confirm', className: 'confirm-button' });
  const no = el('button', { textContent: 'cancel', className: 'cancel-button' });
  yes.dataset.tag = tag.name;
  no.dataset.tag = tag.name;
  const question = el('span', {
    className: 'question',
    textContent: 'write ' + shownText + ' to ' + tag.name + '? ',
  });
  yes.addEventListener('click', () => {
    cells.confirm.replaceChildren();
    writeTag(row, valueText);
  });
  no.addEventListener('click', () => cells.confirm.replaceChildren());
  cells.confirm.append(question, yes, ' ', no);
}

async function writeTag(row, valueText) {
  const { tag, cells } = row;
  showResult(cells.result, 'writing ' + valueText + '...', true);
  try {
    const { ok, data } = await post('/api/write', { item: tag.name, value: valueText });
    showResult(cells.result, ok ? 'write ' + describe(data) : describe(data),
      ok && data.status === 'served');
  } catch (e) {
    showResult(cells.result, 'write failed: ' + e.message, false);
  }
}

function proposeWrite(row) {
  const { tag, cells } = row;
  const text = cells.input.value.trim();
  if (!text) return;
  const v = Number(text);
  // The server checks again; here only what is plainly out, so the question is never asked
  // about a value that would be refused.
  if (!Number.isFinite(v)) {
    showResult(cells.result, text + ' is not a number', false);
    return;
  }
  if (v < tag.min || v > tag.max) {
    showResult(cells.result, text + ' is outside the limits ' + tagLimits(tag), false);
    return;
  }
  askToWrite(row, text, text + (tag.unit ? ' ' + tag.unit : ''));
}

function buildTagRow(tag, body) {
  const cells = {
    trend: el('input', { type: 'checkbox', title: 'trend ' + tag.name }),
    value: el('td', { className: 'num value' }),
    age: el('td', { className: 'num age' }),
    state: el('td', { className: 'state' }),
    confirm: el('span', { className: 'confirm' }),
    result: el('td', { className: 'result' }),
  };
  cells.trend.dataset.tag = tag.name;
  cells.trend.addEventListener('change', () => refreshTrend());
  const row = { tag, cells, value: null };
  let write = [el('span', { className: 'dim', textContent: 'read-only' })];
  if (tag.writable && tag.type === 'bool') {
    const toggle = el('button', { textContent: 'switch on', className: 'toggle-button' });
    toggle.dataset.tag = tag.name;
    toggle.addEventListener('click', () => {
      const on = row.value === true || row.value === 1;
      askToWrite(row, on ? '0' : '1', on ? 'off' : 'on');
    });
    cells.toggle = toggle;
    write = [toggle, ' ', cells.confirm];
  } else if (tag.writable) {
    const input = el('input', { className: 'value', placeholder: tagLimits(tag) });
    input.title = 'limits ' + tagLimits(tag);
    input.dataset.tag = tag.name;
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') proposeWrite(row);
    });
    input.addEventListener('input', () => cells.confirm.replaceChildren());
    const send = el('button', { textContent: 'write', className: 'write-button' });
    send.dataset.tag = tag.name;
    send.addEventListener('click', () => proposeWrite(row));
    cells.input = input;
    write = [input, ' ', send, ' ', cells.confirm];
  }
  const limits = el('span', { className: 'dim limits', textContent: tag.type === 'bool' ? '' : tagLimits(tag) });
  const tr = el('tr', {}, [
    el('td', {}, [cells.trend]),
    el('td', { className: 'name', textContent: tag.name }),
    el('td', { className: 'description', textContent: tag.description || '' }),
    cells.value,
    el('td', { className: 'unit', textContent: tag.unit || '' }),
    el('td', { className: 'address dim', textContent: tag.address }),
    cells.age,
    cells.state,
    el('td', { className: 'write' }, write.concat(tag.writable ? [' ', limits] : [])),
    cells.result,
  ]);
  tr.dataset.tag = tag.name;
  body.append(tr);
  tagPage.rows.set(tag.name, row);
}

// Rows under a heading per group, in the order the groups first come; tags without a group
// first.
function buildTags(cfg) {
  const tags = cfg.tags || [];
  tagPage.config = JSON.stringify(tags);
  document.getElementById('tags-section').hidden = tags.length === 0;
  // A page of tags alone shows no empty item table.
  document.getElementById('values-section').hidden = tags.length > 0 && cfg.items.length === 0;
  const body = document.querySelector('#tags tbody');
  body.replaceChildren();
  tagPage.rows.clear();
  const groups = [];
  const byGroup = new Map();
  for (const tag of tags) {
    const g = tag.group || '';
    if (!byGroup.has(g)) {
      byGroup.set(g, []);
      groups.push(g);
    }
    byGroup.get(g).push(tag);
  }
  groups.sort((a, b) => (a === '' ? -1 : b === '' ? 1 : 0));
  for (const g of groups) {
    if (g) {
      const head = el('tr', { className: 'group' }, [el('th', { colSpan: 10, textContent: g })]);
      head.dataset.group = g;
      body.append(head);
    }
    for (const tag of byGroup.get(g)) buildTagRow(tag, body);
  }
}

function updateTags(u, t) {
  for (const v of u.tags || []) {
    const row = tagPage.rows.get(v.name);
    if (!row) continue;
    const value = v.value === undefined ? null : v.value;
    row.value = value;
    row.cells.value.textContent = tagText(row.tag, value);
    if (row.cells.toggle) row.cells.toggle.textContent = value ? 'switch off' : 'switch on';
    row.cells.age.textContent = ageOf(v.age_ms);
    row.cells.state.textContent = v.state || '';
    row.cells.state.className = 'state state-' + (v.state || '').replace(' ', '-');
    if (typeof value === 'number' || typeof value === 'boolean')
      remember('tag:' + v.name, t, Number(value));
  }
}

// The ticked tags as trend series: key, label with the unit, stepped for a bool.
function tagSeries() {
  return [...document.querySelectorAll('#tags input[type=checkbox]:checked')].map((c) => {
    const tag = tagPage.rows.get(c.dataset.tag).tag;
    return {
      key: 'tag:' + tag.name,
      label: tag.name + (tag.unit ? ' (' + tag.unit + ')' : ''),
      stepped: tag.type === 'bool',
    };
  });
}
