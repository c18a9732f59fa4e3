// SPDX-License-Identifier: MIT
// Draws one forktree run from its JSON record, embedded in the page: the
// tree of processes, a timeline drawn as SVG, and the output, linked by
// selection and stepped through by a replay control. A run can have
// hundreds of thousands of events and chains thousands deep: nothing here
// recurses, spreads a large array into a call, or builds more of the DOM
// than the view needs.
"use strict";

window.addEventListener("error", (event) => {
  document.body.dataset.error = String(event.message);
});

// Read once; its text then leaves the DOM, which holds only what is shown.
const recordElement = document.getElementById("record");
const record = JSON.parse(recordElement.textContent);
recordElement.textContent = "";
const processes = record.processes;
// A process met running when forktree attached has no creation: the watch
// starts at 0.
for (const p of processes) if (p.created_ns === null) p.created_ns = 0;
const SVG = "http://www.w3.org/2000/svg";

// Levels of the tree drawn by indentation; deeper ones show their depth.
const drawnDepth = 16;

// Text as the page shows it: each byte that was not UTF-8 (a lone surrogate
// \udcXX in the JSON) as a visible \xXX, so that no such byte reaches the
// DOM.
function shown(text) {
  return text.replace(/[\udc80-\udcff]/g, (c) => "\\x" + (c.charCodeAt(0) & 0xff).toString(16).padStart(2, "0"));
}

function outcome(process) {
  if (process.running) return "still running";
  if (process.killed_by_forktree) return "killed by forktree";
  if (process.exit_status !== null) return "exited " + process.exit_status;
  if (process.signal !== null) return "killed by " + process.signal;
  return "ended unseen";
}

function ms(ns) {
  return (ns / 1e6).toFixed(3) + " ms";
}

// Each process's own colour, spread over the hues from yellow through blue
// to violet: red is kept for what the legend says it means (stderr, and a
// failure).
function color(order) {
  return "hsl(" + (40 + ((order * 137 + 160) % 260)) + ", 60%, 45%)";
}

// --- The record, prepared once ----------------------------------------------

// Each process's arguments, quoted as a shell needs them, as the text tree
// shows them.
const argumentsElement = document.getElementById("arguments");
const argumentsOf = JSON.parse(argumentsElement.textContent);
argumentsElement.textContent = "";
// Each process's job where it left its creator's, as the text tree notes
// it: "job 4242 in the background"; "" for the others.
const jobsElement = document.getElementById("jobs");
const jobOf = JSON.parse(jobsElement.textContent);
jobsElement.textContent = "";

const children = processes.map(() => []);
for (const p of processes) if (p.creator !== null) children[p.creator].push(p.order);

// The program each process runs: the last it exec'd, or else what its
// creator ran when it was made (creators come before what they create).
function lastExecBefore(p, ns) {
  let path = null;
  for (let i = 0; i < p.exec.length && p.exec_ns[i] <= ns; ++i) path = p.exec[i];
  return path;
}
const inherited = [];
for (const p of processes) {
  if (p.creator === null) inherited[p.order] = p.order === 0 ? "" : processes[0].exec[0] || "";
  else inherited[p.order] = lastExecBefore(processes[p.creator], p.created_ns) ?? inherited[p.creator];
}
function programName(p) {
  const path = p.exec.length > 0 ? p.exec[p.exec.length - 1] : inherited[p.order];
  return path ? shown(path.slice(path.lastIndexOf("/") + 1)) : "?";
}
function label(p) {
  return programName(p) + " " + p.pid;
}

// The processes in tree order, with a stack: each row's depth and where its
// subtree ends (the first row after its last descendant).
const rows = [];
const depthOf = [];
const rowOf = [];
const subtreeEnd = [];
{
  const stack = [];
  for (let i = processes.length - 1; i >= 0; --i) if (processes[i].creator === null) stack.push([i, 0]);
  while (stack.length > 0) {
    const [o, depth] = stack.pop();
    rowOf[o] = rows.length;
    depthOf[o] = depth;
    rows.push(o);
    const kids = children[o];
    for (let k = kids.length - 1; k >= 0; --k) stack.push([kids[k], depth + 1]);
  }
  // A row's subtree ends where the next row of its depth or less begins.
  const open = [];
  rows.forEach((o, row) => {
    while (open.length > 0 && depthOf[rows[open[open.length - 1]]] >= depthOf[o]) subtreeEnd[open.pop()] = row;
    open.push(row);
  });
  for (const row of open) subtreeEnd[row] = rows.length;
}

// Every write that reached the command's output, in the order in which
// the calls returned (a write's bytes land before it returns), except that
// writes whose offsets in a file are known take their places in that
// order. Writes that went elsewhere (a pipe inside the command) are in the
// JSON only.
const writes = [];
for (const p of processes) for (const w of p.writes || []) if (w.stream !== null) writes.push({ ...w, order: p.order });
writes.sort((a, b) => a.end_ns - b.end_ns || a.order - b.order);
for (const stream of ["stdout", "stderr"]) {
  const places = [];
  writes.forEach((w, k) => { if (w.stream === stream && w.offset !== null && w.offset !== undefined) places.push(k); });
  const byOffset = places.map((k) => writes[k]).sort((a, b) => a.offset - b.offset);
  places.forEach((k, i) => { writes[k] = byOffset[i]; });
}

function writtenText(w) {
  if (w.data === null) return "(" + w.bytes + " bytes by " + w.call + ", not kept)";
  const more = w.data_left_out ? "\u2026 " + w.data_left_out + " more bytes, in the JSON only" : "";
  return shown(w.data) + more;
}

function injectedText(injection) {
  return injection.call + " failed by --fail " + injection.rule;
}

// The events of the run in time order, for the replay.
const events = [];
for (const p of processes) {
  events.push({ ns: p.created_ns, order: p.order, what: p.attached ? "attached" : "created" });
  p.exec.forEach((path, i) => events.push({ ns: p.exec_ns[i], order: p.order, what: "exec " + shown(path) }));
  for (const wait of p.waits || []) {
    if (wait.returned !== null)
      events.push({ ns: wait.end_ns, order: p.order, what: "wait returned " + processes[wait.returned].pid });
  }
  for (const injection of p.injected || []) events.push({ ns: injection.ns, order: p.order, what: injectedText(injection) });
  if (p.ended_ns !== null) events.push({ ns: p.ended_ns, order: p.order, what: outcome(p) });
}
writes.forEach((w, k) => events.push({ ns: w.end_ns, order: w.order, what: "write", write: k }));
events.sort((a, b) => a.ns - b.ns);
let end = 1;
for (const e of events) if (e.ns > end) end = e.ns;
// The timeline's axis starts at the command's own exec, as the text
// timeline's does: what comes before it is forktree starting the command.
const first = processes[0];
const origin = first && !first.attached && first.exec_ns.length > 0 ? Math.min(first.exec_ns[0], end - 1) : 0;
// Up to each step: how many writes are out, and at which step each process
// was created.
const writesBy = new Int32Array(events.length);
const createdAt = new Int32Array(processes.length);
{
  let count = 0;
  events.forEach((e, k) => {
    if (e.write !== undefined) ++count;
    if (e.what === "created" || e.what === "attached") createdAt[e.order] = k;
    writesBy[k] = count;
  });
}

// --- Tooltips: built when hovered, not before ---------------------------------

const tips = new WeakMap();
function tip(element, text) {
  tips.set(element, text);
  return element;
}
function hoverTips(container) {
  const box = document.getElementById("tooltip");
  container.addEventListener("mousemove", (event) => {
    let element = event.target;
    while (element && element !== container && !tips.has(element)) element = element.parentNode;
    if (!element || !tips.has(element)) {
      box.hidden = true;
      return;
    }
    box.textContent = tips.get(element)();
    box.style.left = event.clientX + 12 + "px";
    box.style.top = event.clientY + 12 + "px";
    box.hidden = false;
  });
  container.addEventListener("mouseleave", () => (box.hidden = true));
}

function details(p) {
  let text = label(p) + "\ncreated " + ms(p.created_ns);
  p.exec.forEach((path, i) => (text += "\nexec " + shown(path) + " at " + ms(p.exec_ns[i])));
  for (const injection of p.injected || []) text += "\n" + injectedText(injection) + " at " + ms(injection.ns);
  if (p.ended_ns !== null) text += "\n" + outcome(p) + " at " + ms(p.ended_ns);
  if (p.reaped_by !== undefined)
    text += "\nreaped by " + (p.reaped_by === null ? "nobody traced" : label(processes[p.reaped_by]));
  return text;
}

// --- A process's details, shown when it is selected ----------------------------

// A word as the details show it: in quotes, with backslashes, quotes,
// control bytes and bytes that were not UTF-8 written as escapes.
function quoted(word) {
  const escaped = word.replace(/[\\"]/g, "\\$&").replace(/[\x00-\x1f\x7f]/g, (c) =>
    c === "\n" ? "\\n" : c === "\t" ? "\\t" : "\\x" + c.charCodeAt(0).toString(16).padStart(2, "0"));
  return '"' + shown(escaped) + '"';
}

function memory(kib) {
  if (kib === null) return "not known";
  return kib >= 10240 ? (kib / 1024).toFixed(1) + " MiB" : kib + " KiB";
}

// An exec's environment against the one its process was created with:
// "+" added, "~" changed, "-" removed.
function environmentText(change) {
  if (change === null) return "not readable";
  const lines = [];
  for (const [name, value] of Object.entries(change.added)) lines.push("+ " + shown(name) + "=" + quoted(value));
  for (const [name, value] of Object.entries(change.changed)) lines.push("~ " + shown(name) + "=" + quoted(value));
  for (const name of change.removed) lines.push("- " + shown(name));
  return lines.length > 0 ? lines.join("\n") : "unchanged";
}

// A use of a file, as the details list it: "openat /w/c.txt: read".
function fileText(use) {
  let what = use.to !== undefined ? "renamed to " + shown(use.to)
    : use.access === undefined ? "removed"
    : use.access + (use.created ? ", created" : "") + (use.truncated ? ", truncated" : "");
  if (use.failed !== null) what += ", failed with " + use.failed;
  return use.call + " " + shown(use.path) + ": " + what;
}

// From a process's end to the wait that collected it, it is a zombie: the
// wait's return and who made it; none for a record without waits, or for
// the first process, which forktree collects.
// When each process's end was collected, found once for every wait.
const collectedAt = new Map();
for (const q of processes) {
  for (const wait of q.waits || []) if (wait.returned !== null) collectedAt.set(wait.returned, wait.end_ns);
}

function zombieOf(p) {
  if (p.reaped_by === undefined || p.ended_ns === null || p.order === 0) return null;
  if (p.reaped_by === null) return { until: null, by: null };
  const until = collectedAt.get(p.order);
  return until === undefined ? null : { until: until, by: processes[p.reaped_by] };
}

function zombieText(p, zombie) {
  return zombie.by === null ? "a zombie from " + ms(p.ended_ns) + ": collected by nobody traced"
    : "a zombie from " + ms(p.ended_ns) + " to " + ms(zombie.until) + ", collected by " + label(zombie.by);
}

// Each job a process was seen in, as the details list them: "group 4242
// in session 4240, in the background, from 12.5 ms".
function jobText(p) {
  return p.groups.map((g) => "group " + g.pgid + " in session " + g.sid +
    (g.terminal === null ? ", no terminal" : ", in the " + g.terminal) + ", from " + ms(g.ns)).join("\n");
}

function showDetails(order) {
  const p = processes[order];
  const box = document.getElementById("details");
  const heading = document.createElement("h3");
  heading.textContent = label(p) + " " + outcome(p);
  const list = document.createElement("dl");
  const add = (term, value) => {
    const dt = document.createElement("dt");
    dt.textContent = term;
    const dd = document.createElement("dd");
    dd.textContent = value;
    list.append(dt, dd);
  };
  add("created", p.attached ? "before the watch; attached at 0" : "at " + ms(p.created_ns));
  add("ended", p.running ? "still running" : p.ended_ns === null ? "not seen" : "at " + ms(p.ended_ns) + ", after " + ms(p.ended_ns - p.created_ns));
  add("CPU time", p.cpu_user_ns === null ? "not known" : ms(p.cpu_user_ns) + " user, " + ms(p.cpu_sys_ns) + " system");
  add("peak memory", memory(p.max_rss_kib));
  if (p.exec.length === 0) {
    add("program", programName(p) + (p.creator === null ? " (no exec seen)"
      : (p.running ? ": not exec'd so far" : ": never exec'd") + ", a copy of its creator, running its program"));
  }
  p.exec.forEach((path, i) => {
    add("exec " + (i + 1), shown(path) + " at " + ms(p.exec_ns[i]));
    const argv = p.argv[i];
    add("arguments", argv === null ? "not readable" : argv.map(quoted).join(" "));
    add("folder", p.cwd[i] === null ? "not readable" : shown(p.cwd[i]));
    if (p.env) add("environment", environmentText(p.env[i]));
  });
  if (p.reaped_by !== undefined) add("reaped by", p.reaped_by === null ? "nobody traced" : label(processes[p.reaped_by]));
  const zombie = zombieOf(p);
  if (zombie !== null) add("zombie", zombieText(p, zombie));
  if (p.files !== undefined) add("files", p.files.length === 0 ? "none used" : p.files.map(fileText).join("\n"));
  if (p.groups !== undefined) add("job", jobText(p));
  box.replaceChildren(heading, list);
  box.dataset.order = order;
}

// --- The critical path, as --critical-path gives it -------------------------------

const pathElement = document.getElementById("critical-path");
const criticalPath = JSON.parse(pathElement.textContent);
pathElement.textContent = "";
// Only a record with its waits (made with --calls) finds the path.
const withCalls = processes.length > 0 && processes[0].waits !== undefined;
const pathSegments = withCalls ? criticalPath.critical_path.segments : [];
const onPath = new Set(pathSegments.map((segment) => segment.order));

function buildInsights() {
  const list = document.getElementById("insights");
  const total = criticalPath.critical_path.total_ns;
  const share = (ns) => (total > 0 ? (100 * ns / total).toFixed(1) : "0.0") + "%";
  const item = (text, order) => {
    const li = document.createElement("li");
    li.textContent = text;
    if (order !== undefined) {
      li.dataset.process = order;
      li.addEventListener("click", () => select(order));
    }
    list.appendChild(li);
  };
  if (!withCalls) {
    item("the record holds no waits (made without --calls): no path is found");
    return;
  }
  item("critical path: " + ms(total) + " in " + pathSegments.length + " segments, wall time " +
    ms(criticalPath.wall_ns));
  for (const insight of criticalPath.insights) {
    const who = label(processes[insight.order]);
    if (insight.kind === "alone") {
      item("alone: " + who + " ran while no other process did, for " + ms(insight.ns) + " (" + share(insight.ns) +
        " of the run)", insight.order);
    } else if (insight.kind === "serial") {
      item("serial: " + who + " ran " + insight.children + " children one after another: " + ms(insight.ns) +
        " of the path; overlapped, at least " + ms(insight.overlapped_ns), insight.order);
    } else {
      item("repeated: " + shown(insight.argv.join(" ")) + " ran " + insight.count + " times, " + ms(insight.ns) +
        " in all", insight.order);
    }
  }
  for (const other of criticalPath.off_path) {
    item("off the path: " + label(processes[other.order]) + " lived " + ms(other.ns), other.order);
  }
  list.dataset.insights = criticalPath.insights.length;
}

// --- Cost by program, as --summary gives it -----------------------------------

function buildSummary() {
  const element = document.getElementById("summary-rows");
  const programs = JSON.parse(element.textContent).programs;
  element.textContent = "";
  const table = document.getElementById("summary");
  const line = (cells, tag) => {
    const tr = document.createElement("tr");
    for (const cell of cells) {
      const td = document.createElement(tag);
      td.textContent = cell;
      tr.appendChild(td);
    }
    table.appendChild(tr);
  };
  line(["program", "processes", "failed", "weighted", "critical", "longest", "CPU time", "peak memory"], "th");
  for (const row of programs) {
    line([shown(row.program), row.processes, row.failed, ms(row.weighted_ns), ms(row.critical_ns), ms(row.longest_ns),
      ms(row.cpu_ns), memory(row.max_rss_kib)], "td");
  }
  table.dataset.rows = programs.length;
}

// --- The tree -----------------------------------------------------------------

const treeRows = [];

function indent(depth) {
  return Math.min(depth, drawnDepth) * 1.1 + "em";
}

function buildTree() {
  const root = document.getElementById("tree");
  rows.forEach((o, row) => {
    const p = processes[o];
    const line = document.createElement("div");
    line.className = "tree-row";
    line.dataset.order = o;
    line.style.paddingLeft = indent(depthOf[o]);
    const toggle = document.createElement("span");
    toggle.className = "toggle";
    if (subtreeEnd[row] > row + 1) {
      toggle.textContent = "\u25BE";
      toggle.addEventListener("click", () => collapse(row, !line.classList.contains("collapsed")));
    }
    line.appendChild(toggle);
    if (depthOf[o] > drawnDepth) {
      const depth = document.createElement("span");
      depth.className = "depth";
      depth.textContent = "[" + depthOf[o] + "] ";
      line.appendChild(depth);
    }
    const node = document.createElement("span");
    node.className = "node" + (p.exit_status === 0 ? "" : " failed");
    // The command line, its arguments cut short where long (the tooltip and
    // the details give them whole), then the pid, the end and its marks,
    // which wrap where even so the row is too wide.
    const part = (parent, text, className) => {
      const span = document.createElement("span");
      if (className) span.className = className;
      span.textContent = text;
      parent.appendChild(span);
      return span;
    };
    part(node, programName(p) + " ");
    if (argumentsOf[o]) part(node, argumentsOf[o], "arguments");
    part(node, (argumentsOf[o] ? " " : "") + p.pid + " " + outcome(p));
    if (p.outlived_parent) part(node, "(outlived its parent)", "mark outlived");
    if (jobOf[o]) part(node, "(" + jobOf[o] + ")", "mark job");
    if (onPath.has(o)) {
      node.classList.add("on-path");
      part(node, "(critical path)", "mark path");
    }
    if (p.injected && p.injected.length > 0) {
      part(node, "(" + injectedText(p.injected[0]) + (p.injected.length > 1 ? ", " + p.injected.length + " in all" : "") + ")",
        "mark failed");
    }
    node.addEventListener("click", () => select(o));
    tip(node, () => details(p));
    line.appendChild(node);
    root.appendChild(line);
    treeRows.push(line);
  });
  hoverTips(root);
}

// Hides a row's descendants, or shows them again as they were: a subtree
// collapsed inside stays so.
function collapse(row, hide) {
  const line = treeRows[row];
  line.classList.toggle("collapsed", hide);
  line.firstChild.textContent = hide ? "\u25B8" : "\u25BE";
  for (let r = row + 1; r < subtreeEnd[row]; ) {
    treeRows[r].hidden = hide;
    r = !hide && treeRows[r].classList.contains("collapsed") ? subtreeEnd[r] : r + 1;
  }
}

// --- The timeline ---------------------------------------------------------------

const rowHeight = 22;
const labelWidth = 190;
let plotWidth = 760;
const x = (ns) => labelWidth + (Math.max(0, ns - origin) / (end - origin)) * plotWidth;
const y = (o) => rowOf[o] * rowHeight + 14;

function svg(name, attributes, parent) {
  const element = document.createElementNS(SVG, name);
  for (const key in attributes) element.setAttribute(key, attributes[key]);
  if (parent) parent.appendChild(element);
  return element;
}

const timelineRows = [];

function buildTimeline() {
  const pane = document.getElementById("timeline");
  // Drawn at the pane's own width, in pixels: text keeps its size.
  plotWidth = Math.max(300, pane.clientWidth - labelWidth - 30);
  const height = rows.length * rowHeight + 30;
  // Scaled to the pane's width as it is once the page is laid out (a
  // scroll bar may come and narrow it): it never overflows the pane.
  const root = svg("svg", { viewBox: `0 0 ${labelWidth + plotWidth + 20} ${height}`, width: "100%" }, pane);
  svg("defs", {}, root).innerHTML =
    '<marker id="arrow" viewBox="0 0 10 10" refX="10" refY="5" markerWidth="6" markerHeight="6" orient="auto"><path d="M0,0 L10,5 L0,10 z" fill="#555"/></marker>' +
    '<pattern id="zombie" width="4" height="4" patternUnits="userSpaceOnUse" patternTransform="rotate(45)"><rect width="2" height="4" fill="#999"/></pattern>';
  for (const o of rows) {
    const p = processes[o];
    const g = svg("g", { class: "row", "data-row": o }, root);
    g.addEventListener("click", () => select(o));
    timelineRows[o] = g;
    const name = (depthOf[o] > drawnDepth ? "[" + depthOf[o] + "] " : "") + label(p);
    svg("text", { x: 4 + Math.min(depthOf[o], drawnDepth) * 4, y: y(o) + 4 }, g).textContent = name;
    const stop = p.ended_ns === null ? end : p.ended_ns;
    tip(svg("rect", { class: "life", x: x(p.created_ns), y: y(o) - 6, width: Math.max(1, x(stop) - x(p.created_ns)),
      height: 12, rx: 3, fill: color(o), "fill-opacity": 0.35 }, g), () => details(p));
    p.exec.forEach((path, i) => tip(svg("line", { x1: x(p.exec_ns[i]), x2: x(p.exec_ns[i]), y1: y(o) - 8, y2: y(o) + 8,
      stroke: "#000", "stroke-width": 2 }, g), () => "exec " + shown(path) + " at " + ms(p.exec_ns[i])));
    // One mark a pixel: a process that wrote a hundred thousand times
    // gets as many marks as its row has room for.
    const drawn = new Set();
    for (const wait of p.waits || []) {
      const key = "w" + Math.round(x(wait.start_ns)) + ":" + Math.round(x(wait.end_ns));
      if (wait.returned === null && drawn.has(key)) continue;
      drawn.add(key);
      tip(svg("rect", { x: x(wait.start_ns), y: y(o) - 3, width: Math.max(1, x(wait.end_ns) - x(wait.start_ns)), height: 6,
        fill: "#555" }, g), () => "wait " + ms(wait.start_ns) + " to " + ms(wait.end_ns) +
        (wait.returned === null ? "" : ", collected " + label(processes[wait.returned])));
      if (wait.returned !== null && rowOf[wait.returned] !== undefined) {
        svg("line", { x1: x(wait.end_ns), y1: y(o), x2: x(wait.end_ns), y2: y(wait.returned) + (rowOf[wait.returned] > rowOf[o] ? -7 : 7),
          stroke: "#555", "marker-end": "url(#arrow)" }, g);
      }
    }
    for (const segment of pathSegments) {
      if (segment.order !== o) continue;
      tip(svg("rect", { class: "path", x: x(segment.start_ns), y: y(o) - 8, width: Math.max(1, x(segment.end_ns) - x(segment.start_ns)),
        height: 16, rx: 3 }, g), () => "on the critical path from " + ms(segment.start_ns) + " to " + ms(segment.end_ns));
    }
    for (const injection of p.injected || []) {
      tip(svg("path", { d: `M${x(injection.ns) - 5},${y(o) - 5}l10,10m0,-10l-10,10`, stroke: "#c00", "stroke-width": 2 }, g),
        () => injectedText(injection) + " at " + ms(injection.ns));
    }
    const zombie = zombieOf(p);
    if (zombie !== null && zombie.until !== null) {
      tip(svg("rect", { class: "zombie", x: x(p.ended_ns), y: y(o) - 6, width: Math.max(1, x(zombie.until) - x(p.ended_ns)),
        height: 12 }, g), () => zombieText(p, zombie));
    }
    if (p.ended_ns !== null) {
      tip(svg("rect", { x: x(p.ended_ns) - 3, y: y(o) - 6, width: 6, height: 12, fill: p.exit_status === 0 ? "#333" : "#c00" }, g),
        () => outcome(p) + " at " + ms(p.ended_ns));
    }
    // Writes last, outlined, so that no end mark or wait bar hides one.
    for (const w of p.writes || []) {
      if (w.stream === null) continue;
      const key = w.stream + Math.round(x(w.end_ns));
      if (drawn.has(key)) continue;
      drawn.add(key);
      tip(svg("circle", { cx: x(w.end_ns), cy: y(o), r: 3.5, fill: w.stream === "stderr" ? "#c00" : "#06c", stroke: "#fff", "stroke-width": 1 }, g),
        () => w.stream + " at " + ms(w.end_ns) + ":\n" + writtenText(w).slice(0, 2000));
    }
  }
  svg("text", { x: labelWidth, y: height - 4 }, root).textContent = origin === 0 ? "0" : ms(origin);
  svg("text", { x: labelWidth + plotWidth - 60, y: height - 4 }, root).textContent = ms(end);
  svg("line", { class: "cursor", id: "cursor", x1: x(end), x2: x(end), y1: 0, y2: height - 16 }, root);
  hoverTips(root);
}

// --- The output: only the part in view is in the page ----------------------------

const lineHeight = 18;
const mostLines = 12;  // a longer write scrolls within its own row
const writeTop = new Float64Array(writes.length + 1);
writes.forEach((w, k) => {
  let lines = 1;
  const text = w.data === null ? "" : w.data;
  for (let at = text.indexOf("\n"); at !== -1 && at < text.length - 1 && lines < mostLines; at = text.indexOf("\n", at + 1)) ++lines;
  writeTop[k + 1] = writeTop[k] + lines * lineHeight + 4;
});
let writesShown = writes.length;
let chosen = null;  // the selected subtree's orders, or null

function firstWriteBelow(top) {
  let low = 0;
  let high = writes.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (writeTop[middle + 1] <= top) low = middle + 1;
    else high = middle;
  }
  return low;
}

function drawOutput() {
  if (writes.length === 0) return;
  const pane = document.getElementById("output");
  const lines = document.getElementById("output-lines");
  lines.textContent = "";
  const shownHeight = writeTop[writesShown];
  lines.style.height = shownHeight + "px";
  const from = firstWriteBelow(pane.scrollTop);
  for (let k = from; k < writesShown && writeTop[k] < pane.scrollTop + pane.clientHeight + 200; ++k) {
    const w = writes[k];
    const line = document.createElement("div");
    line.className = "line " + w.stream + (chosen && chosen.has(w.order) ? " highlight" : "");
    line.dataset.write = k;
    line.style.top = writeTop[k] + "px";
    line.style.height = writeTop[k + 1] - writeTop[k] - 4 + "px";
    line.style.setProperty("--hue-color", color(w.order));
    const who = document.createElement("span");
    who.className = "who";
    who.textContent = ms(w.end_ns) + (w.concurrent ? " ~" : "") + " " + label(processes[w.order]) + " ";
    // The whole write, for lines cut at the pane's edge.
    line.title = (w.concurrent ? "~ written while another ~ write was under way: their order is not known\n\n" : "") +
      writtenText(w).slice(0, 2000);
    const stream = document.createElement("span");
    stream.className = "stream";
    stream.textContent = w.stream;
    const text = document.createElement("span");
    text.className = "text";
    text.style.color = color(w.order);
    text.textContent = writtenText(w);
    line.append(who, stream, " ", text);
    line.addEventListener("click", () => select(w.order));
    lines.appendChild(line);
  }
}

function buildOutput() {
  const pane = document.getElementById("output");
  pane.dataset.writes = writes.length;
  if (writes.length === 0) {
    pane.textContent = "writes" in processes[0] ? "(nothing written)" : "(run with --calls to record output)";
    return;
  }
  pane.addEventListener("scroll", drawOutput, { passive: true });
}

// --- Linking --------------------------------------------------------------------

function select(order) {
  const row = rowOf[order];
  chosen = new Set();
  for (let r = row; r < subtreeEnd[row]; ++r) chosen.add(rows[r]);
  treeRows.forEach((line, r) => {
    line.classList.toggle("selected", r === row);
    line.classList.toggle("in-selection", r > row && r < subtreeEnd[row]);
  });
  for (const o of rows) timelineRows[o].classList.toggle("highlight", chosen.has(o));
  drawOutput();
  showDetails(order);
  document.body.dataset.selected = order;
}

// --- The replay -------------------------------------------------------------------

let step = events.length - 1;
let timer = null;

function show(k) {
  step = Math.max(0, Math.min(events.length - 1, k));
  const now = events[step].ns;
  rows.forEach((o, r) => {
    const future = createdAt[o] > step;
    treeRows[r].classList.toggle("future", future);
    timelineRows[o].classList.toggle("future", future);
  });
  writesShown = writesBy[step];
  document.getElementById("output").dataset.shown = writesShown;
  drawOutput();
  const cursor = document.getElementById("cursor");
  cursor.setAttribute("x1", x(now));
  cursor.setAttribute("x2", x(now));
  const e = events[step];
  document.getElementById("step-label").textContent =
    `step ${step + 1} of ${events.length}: ${ms(e.ns)} ${label(processes[e.order])} ${e.what}`;
  document.getElementById("slider").value = step;
  document.body.dataset.step = step + 1;
}

function play() {
  if (timer !== null) {
    clearInterval(timer);
    timer = null;
    return;
  }
  if (step >= events.length - 1) show(0);
  timer = setInterval(() => {
    if (step >= events.length - 1) return play();
    show(step + 1);
  }, 400);
}

function buildReplay() {
  const slider = document.getElementById("slider");
  slider.max = events.length - 1;
  slider.addEventListener("input", () => show(Number(slider.value)));
  document.getElementById("first").addEventListener("click", () => show(0));
  document.getElementById("back").addEventListener("click", () => show(step - 1));
  document.getElementById("play").addEventListener("click", play);
  document.getElementById("forward").addEventListener("click", () => show(step + 1));
  document.getElementById("last").addEventListener("click", () => show(events.length - 1));
  document.addEventListener("keydown", (event) => {
    if (event.target instanceof HTMLInputElement && event.key !== " ") return;
    const keys = { ArrowLeft: () => show(step - 1), ArrowRight: () => show(step + 1), Home: () => show(0),
      End: () => show(events.length - 1), " ": play };
    if (keys[event.key]) {
      event.preventDefault();
      keys[event.key]();
    }
  });
  // ?step=K opens at step K, counted from 1 as the label counts; anything
  // but a number is ignored.
  const asked = new URLSearchParams(location.search).get("step");
  show(asked !== null && /^[0-9]+$/.test(asked) ? Number(asked) - 1 : events.length - 1);
}

// ?process=K opens with process K (its order, as in the JSON) selected and
// its details shown.
function selectAsked() {
  const asked = new URLSearchParams(location.search).get("process");
  if (asked !== null && /^[0-9]+$/.test(asked) && Number(asked) < processes.length) select(Number(asked));
}

document.getElementById("title").textContent = label(processes[0]);
document.title = "forktree: " + label(processes[0]);
buildTree();
buildTimeline();
buildOutput();
buildReplay();
buildSummary();
buildInsights();
selectAsked();
document.body.dataset.ready = "yes";
