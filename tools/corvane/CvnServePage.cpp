/*
 * Hands out a small web application as three string literals: a page of empty frames, a script
 * that fills them and a style sheet that places what the script draws. On load the script fetches
 * the streams and the volumes together, then the recorded ranges of the shown window, and draws
 * the axis and one bar per stream. Its functions share the `view` object; a zoom changes the
 * window there before the ranges are fetched and drawn again. The three texts are tied by element
 * ids and class names, so a rename in one has to be made in the others.
 */
#include "CvnServePage.h"

namespace Drovik::Corvane::Tool {

// The pointer is to a literal that lives as long as the program, so callers must not free it and
// may keep it without a copy. The script finds the empty elements, such as streams and the volumes
// tbody, by id; with an id missing the lookup gives null and the code using it throws. A data-span
// is a window length in milliseconds, e.g. 604800000 is 7 days of 86400000; the button `all` has
// none, since its window comes from the stored times.
const char* ServePageHtml() {
    // The script tag stands last in the body because app.js binds its click handlers as it runs:
    // moved into the head as it is, it would find no buttons. The raw string takes quotes and
    // backslashes as they are and ends at the first closing parenthesis followed by page and a
    // double quote, so that sequence cannot occur in the text. The selection bar starts hidden
    // until select() shows it.
    return R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>corvane</title>
<link rel="stylesheet" href="/style.css">
</head>
<body>
<header><h1>corvane</h1><span id="directory"></span></header>
<main>
<section id="timeline-section">
  <div id="toolbar">
    <button data-span="2592000000">month</button><button data-span="604800000">week</button>
    <button data-span="86400000">day</button><button data-span="3600000">hour</button>
    <button data-span="600000">10 min</button><button data-span="60000">minute</button>
    <button id="all">all</button>
    <span id="window"></span> <span id="zone"></span>
  </div>
  <div id="axis"></div>
  <div id="streams"></div>
  <p class="hint">Click a timeline to play from there; drag across it to select a range; the wheel zooms.</p>
  <div id="selection-bar" hidden>selected <span id="selection"></span>
    <a id="download" href="#">download MP4</a></div>
</section>
<section id="player-section">
  <video id="player" controls muted playsinline></video>
  <div id="playing"></div>
</section>
<section id="volumes-section">
  <h2>volumes</h2>
  <table id="volumes"><thead><tr><th>path</th><th>usage</th><th>blocks</th><th>last stop</th><th>errors</th></tr></thead>
  <tbody></tbody></table>
</section>
<div id="status"></div>
</main>
<script src="/app.js"></script>
</body>
</html>
)page";
}

// loadStreams sets the window only while view.to is still 0, so it leaves a window already chosen
// alone. showAll pads both sides by 5 percent, at least 1000 ms: streams from 1000000 to 1100000
// give a pad of 5000 and a window of 995000 to 1105000. x() turns a time into a percentage of that
// window, so 1050000 lies at 50. refresh has to load the ranges before it draws, as drawStreams
// looks them up in view.ranges by store and stream name, a key that keeps equal names of two
// stores apart.
const char* ServePageScript() {
    // drawAxis takes the first step that cuts the window into at most 8 parts: an hour of 3600000
    // ms gives 12 parts at 300000 and 6 at 600000, so ticks come every 10 minutes. addSpan clips a
    // range to the bar and gives it at least 0.2 percent of width, so that short ones stay
    // visible. A press and release less than 4 pixels apart plays; a longer drag selects, with its
    // two ends put in order. The wheel listener is registered as not passive because it calls
    // preventDefault to keep the page from scrolling.
    return R"page('use strict';
const view = { from: 0, to: 0, streams: [], ranges: {}, selection: null, several: false };

function two(n) { return String(n).padStart(2, '0'); }
function label(t, span) {
  const d = new Date(t);
  const time = two(d.getHours()) + ':' + two(d.getMinutes()) + (span < 600000 ? ':' + two(d.getSeconds()) : '');
  return span > 86400000 ? d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' + time : time;
}
function zoneText() {
  const off = -new Date().getTimezoneOffset();
  const s = off >= 0 ? '+' : '-', a = Math.abs(off);
  return 'zone UTC' + s + two(Math.floor(a / 60)) + ':' + two(a % 60);
}
function bytes(n) {
  const u = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  while (n >= 1024 && i < u.length - 1) { n /= 1024; ++i; }
  return n.toFixed(i ? 1 : 0) + ' ' + u[i];
}
function status(text) { document.getElementById('status').textContent = text; }

async function getJson(url) {
  const r = await fetch(url);
  const j = await r.json();
  if (!r.ok) throw new Error(j.error || r.statusText);
  return j;
}

async function loadStreams() {
  const j = await getJson('/api/streams');
  view.streams = j.streams;
  view.several = new Set(j.streams.map(s => s.store)).size > 1;
  if (view.streams.length && !view.to) showAll();
}

function showAll() {
  if (!view.streams.length) return;
  const first = Math.min(...view.streams.map(s => s.firstMs)), last = Math.max(...view.streams.map(s => s.lastMs));
  const pad = Math.max(1000, (last - first) * 0.05);
  view.from = Math.floor(first - pad);
  view.to = Math.ceil(last + pad);
}

async function loadRanges() {
  view.ranges = {};
  if (!view.streams.length) return;
  const j = await getJson('/api/timeline?from=' + Math.max(1, view.from) + '&to=' + view.to);
  for (const row of j.streams || []) view.ranges[row.store + '/' + row.stream] = row.ranges;
}

function x(t) { return (t - view.from) / (view.to - view.from) * 100; }

function drawAxis() {
  const axis = document.getElementById('axis');
  axis.innerHTML = '';
  const span = view.to - view.from;
  const steps = [1000, 5000, 10000, 30000, 60000, 300000, 600000, 1800000, 3600000, 10800000, 21600000, 86400000, 604800000];
  const step = steps.find(s => span / s <= 8) || 2592000000;
  for (let t = Math.ceil(view.from / step) * step; t <= view.to; t += step) {
    const tick = document.createElement('span');
    tick.className = 'tick';
    tick.style.left = x(t) + '%';
    tick.textContent = label(t, span);
    axis.appendChild(tick);
  }
  document.getElementById('window').textContent = label(view.from, 86400001) + ' .. ' + label(view.to, 86400001);
  document.getElementById('zone').textContent = zoneText();
}

function drawStreams() {
  const box = document.getElementById('streams');
  box.innerHTML = '';
  if (!view.streams.length) { box.textContent = 'no streams recorded'; return; }
  for (const s of view.streams) {
    const row = document.createElement('div');
    row.className = 'stream';
    const name = document.createElement('div');
    name.className = 'name';
    name.textContent = view.several ? s.store + ': ' + s.name : s.name;
    name.title = s.id + ', ' + (s.records ?? '?') + ' records, ' + bytes(s.bytes) + (view.several ? ', ' + s.directory : '');
    const bar = document.createElement('div');
    bar.className = 'bar';
    bar.dataset.stream = s.name;
    const ranges = view.ranges[s.store + '/' + s.name] || [];
    let previous = null;
    for (const r of ranges) {
      if (previous !== null && r.begin > previous) addSpan(bar, 'gap', previous, r.begin, s.name);
      addSpan(bar, 'range', r.begin, r.end, s.name);
      previous = r.end;
    }
    if (view.selection && view.selection.stream === s.name && view.selection.store === s.store) addSpan(bar, 'selected', view.selection.from, view.selection.to, s.name);
    attachMouse(bar, s);
    row.appendChild(name);
    row.appendChild(bar);
    box.appendChild(row);
  }
}

function addSpan(bar, kind, begin, end, stream) {
  const left = Math.max(0, x(begin)), right = Math.min(100, x(end));
  if (right <= 0 || left >= 100) return;
  const el = document.createElement('div');
  el.className = kind;
  el.dataset.stream = stream;
  el.dataset.begin = begin;
  el.dataset.end = end;
  el.style.left = left + '%';
  el.style.width = Math.max(0.2, right - left) + '%';
  bar.appendChild(el);
}

function timeAt(bar, clientX) {
  const box = bar.getBoundingClientRect();
  return Math.round(view.from + (clientX - box.left) / box.width * (view.to - view.from));
}

function attachMouse(bar, s) {
  let down = null;
  bar.addEventListener('mousedown', e => { down = { x: e.clientX, t: timeAt(bar, e.clientX) }; e.preventDefault(); });
  bar.addEventListener('mouseup', e => {
    if (!down) return;
    const t = timeAt(bar, e.clientX);
    if (Math.abs(e.clientX - down.x) < 4) play(s, t);
    else select(s, Math.min(t, down.t), Math.max(t, down.t));
    down = null;
  });
  bar.addEventListener('wheel', e => {
    e.preventDefault();
    const t = timeAt(bar, e.clientX), f = e.deltaY > 0 ? 1.5 : 1 / 1.5;
    zoomAround(t, Math.max(10000, (view.to - view.from) * f));
  }, { passive: false });
}

// The stream's parameters of a request: its name and its store.
function streamQuery(s) {
  return 'stream=' + encodeURIComponent(s.name) + '&store=' + s.store;
}

function play(s, t) {
  const player = document.getElementById('player');
  player.src = '/api/play?' + streamQuery(s) + '&from=' + t;
  document.getElementById('playing').textContent = s.name + ' from ' + label(t, 1);
  player.play().catch(err => status('playback: ' + err.message));
}

function select(s, from, to) {
  view.selection = { stream: s.name, store: s.store, from, to };
  document.getElementById('selection-bar').hidden = false;
  document.getElementById('selection').textContent = s.name + ', ' + label(from, 1) + ' .. ' + label(to, 1);
  document.getElementById('download').href = '/api/export?' + streamQuery(s) + '&from=' + from + '&to=' + to + '&format=mp4';
  drawStreams();
}

async function zoomAround(center, span) {
  view.from = Math.round(center - span / 2);
  view.to = Math.round(center + span / 2);
  await refresh();
}

async function refresh() {
  try {
    await loadRanges();
    drawAxis();
    drawStreams();
    status('');
  } catch (err) { status(err.message); }
}

async function loadVolumes() {
  const j = await getJson('/api/volumes');
  document.getElementById('directory').textContent = (j.stores || [j]).map(s => s.directory).join(', ');
  const body = document.querySelector('#volumes tbody');
  body.innerHTML = '';
  for (const v of j.volumes) {
    const tr = document.createElement('tr');
    const pct = v.capacity ? Math.round(v.used / v.capacity * 100) : 0;
    const cells = [v.path, '', v.blocksUsed + ' used, ' + v.blocksFree + ' free',
      v.recording ? 'recording now' : v.lastStopClean ? 'clean' : 'UNCLEAN', v.errors.length ? v.errors.join('; ') : 'none'];
    for (const c of cells) { const td = document.createElement('td'); td.textContent = c; tr.appendChild(td); }
    const meter = document.createElement('meter');
    meter.max = 100; meter.value = pct;
    tr.children[1].append(meter, ' ' + bytes(v.used) + ' of ' + bytes(v.capacity) + ' (' + pct + '%)');
    if (!v.lastStopClean || v.errors.length) tr.className = 'unhealthy';
    body.appendChild(tr);
  }
}

document.querySelectorAll('#toolbar button[data-span]').forEach(b => b.addEventListener('click', () => {
  const center = view.selection ? (view.selection.from + view.selection.to) / 2 : (view.from + view.to) / 2;
  zoomAround(center, Number(b.dataset.span));
}));
document.getElementById('all').addEventListener('click', () => { showAll(); refresh(); });
document.getElementById('player').addEventListener('error', () => status('playback: media error'));

(async () => {
  try {
    await Promise.all([loadStreams(), loadVolumes()]);
    await refresh();
    document.body.dataset.ready = '1';
  } catch (err) { status(err.message); }
})();
)page";
}

// The left margin of #axis equals the width of .name, 160 pixels, so that the percentages of ticks
// and of ranges start at the same place; change both together. .bar is positioned relative, which
// makes the left and width percentages set by the script count from the bar and not from the page.
const char* ServePageStyle() {
    // The spans have no z-index, so later elements cover earlier ones: drawStreams adds the
    // selection last, and its translucent fill lets the ranges beneath show. A gap keeps 6 of the
    // bar's 18 pixels in height and so reads as a thin stripe between full-height ranges. .tick is
    // moved left by half its own width, which centres the label on its time.
    return R"page(body { font-family: sans-serif; margin: 0; background: #f6f7f9; color: #1d2330; }
header { background: #1d2330; color: #fff; padding: 8px 16px; display: flex; gap: 16px; align-items: baseline; }
header h1 { font-size: 20px; margin: 0; }
main { padding: 12px 16px; }
section { background: #fff; border: 1px solid #d9dde5; border-radius: 6px; padding: 12px; margin-bottom: 12px; }
#toolbar button { margin-right: 4px; }
#toolbar span { margin-left: 12px; color: #555; }
#axis { position: relative; height: 18px; margin-left: 160px; font-size: 11px; color: #555; border-bottom: 1px solid #ccc; }
.tick { position: absolute; transform: translateX(-50%); white-space: nowrap; }
.stream { display: flex; align-items: center; height: 28px; }
.name { width: 160px; overflow: hidden; text-overflow: ellipsis; font-family: monospace; }
.bar { position: relative; flex: 1; height: 18px; background: #eceff4; cursor: pointer; }
.range { position: absolute; top: 0; bottom: 0; background: #3d8b5a; }
.gap { position: absolute; top: 6px; bottom: 6px; background: repeating-linear-gradient(45deg, #d33 0 3px, transparent 3px 6px); }
.selected { position: absolute; top: -2px; bottom: -2px; border: 2px solid #1f5fbf; background: rgba(31, 95, 191, 0.15); }
.hint { color: #666; font-size: 12px; }
video { width: 640px; max-width: 100%; background: #000; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: 4px 8px; border-bottom: 1px solid #eee; }
tr.unhealthy td { color: #b00; }
#status { color: #b00; }
)page";
}

}  // namespace Drovik::Corvane::Tool
