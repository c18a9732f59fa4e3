// Draws one forktree run from its JSON record, embedded in the page: the
// tree of processes, a timeline drawn as SVG, and the output, linked by
// selection and stepped through by a replay control.
"use strict";

window.addEventListener("error", (event) => {
  document.body.dataset.error = String(event.message);
});

const record = JSON.parse(document.getElementById("record").textContent);
const processes = record.processes;
const SVG = "http://www.w3.org/2000/svg";

function programName(process) {
  const path = process.exec.length > 0 ? process.exec[process.exec.length - 1] : inherited(process);
  return path ? path.slice(path.lastIndexOf("/") + 1) : "?";
}

// A process that never exec'd runs what its creator ran when it was made.
function inherited(process) {
  for (let p = process; p.creator !== null; ) {
    const creator = processes[p.creator];
    const execs = creator.exec.filter((_, i) => creator.exec_ns[i] <= process.created_ns);
    if (execs.length > 0) return execs[execs.length - 1];
    p = creator;
  }
  return processes[0].exec[0] || "";
}

function outcome(process) {
  if (process.killed_by_forktree) return "killed by forktree";
  if (process.exit_status !== null) return "exited " + process.exit_status;
  if (process.signal !== null) return "killed by " + process.signal;
  return "did not end";
}

function ms(ns) {
  return (ns / 1e6).toFixed(3) + " ms";
}

function color(order) {
  return "hsl(" + ((order * 137) % 360) + ", 60%, 45%)";
}

const children = processes.map(() => []);
for (const p of processes) if (p.creator !== null) children[p.creator].push(p.order);

function subtree(order) {
  const all = [order];
  for (const child of children[order]) all.push(...subtree(child));
  return all;
}

// Every write that reached the command's output, in the order in which
// the calls returned (a write's bytes land before it returns); its index is
// its data-write. Writes that went elsewhere (a pipe inside the command)
// are in the JSON only.
const writes = [];
for (const p of processes) for (const w of p.writes || []) if (w.stream !== null) writes.push({ ...w, order: p.order });
writes.sort((a, b) => a.end_ns - b.end_ns || a.order - b.order);

function writtenText(w) {
  return w.data !== null ? w.data : "(" + w.bytes + " bytes by " + w.call + ", not kept)";
}

function injectedText(injection) {
  return injection.call + " failed by --fail " + injection.rule;
}

// The events of the run in time order, for the replay.
const events = [];
for (const p of processes) {
  events.push({ ns: p.created_ns, order: p.order, what: "created" });
  p.exec.forEach((path, i) => events.push({ ns: p.exec_ns[i], order: p.order, what: "exec " + path }));
  for (const wait of p.waits || []) {
    if (wait.returned !== null)
      events.push({ ns: wait.end_ns, order: p.order, what: "wait returned " + processes[wait.returned].pid });
  }
  for (const injection of p.injected || []) events.push({ ns: injection.ns, order: p.order, what: injectedText(injection) });
  if (p.ended_ns !== null) events.push({ ns: p.ended_ns, order: p.order, what: outcome(p) });
}
writes.forEach((w, k) => events.push({ ns: w.end_ns, order: w.order, what: "write", write: k }));
events.sort((a, b) => a.ns - b.ns);
const end = Math.max(1, ...events.map((e) => e.ns));

function label(p) {
  return programName(p) + " " + p.pid;
}

// --- The tree ---------------------------------------------------------------

function buildTree() {
  const root = document.getElementById("tree");
  const item = (order) => {
    const p = processes[order];
    const li = document.createElement("li");
    li.dataset.order = order;
    const toggle = document.createElement("span");
    toggle.className = "toggle";
    toggle.textContent = children[order].length > 0 ? "\u25BE" : "";
    toggle.addEventListener("click", () => {
      li.classList.toggle("collapsed");
      toggle.textContent = li.classList.contains("collapsed") ? "\u25B8" : "\u25BE";
    });
    const node = document.createElement("span");
    node.className = "node" + (p.exit_status === 0 ? "" : " failed");
    node.textContent = label(p) + " " + outcome(p);
    if (p.outlived_parent) {
      const mark = document.createElement("span");
      mark.className = "outlived";
      mark.textContent = " (outlived its parent)";
      node.appendChild(mark);
    }
    node.addEventListener("click", () => select(order));
    hover(node, () => details(p));
    li.append(toggle, node);
    if (children[order].length > 0) {
      const ul = document.createElement("ul");
      for (const child of children[order]) ul.appendChild(item(child));
      li.appendChild(ul);
    }
    return li;
  };
  processes.forEach((p) => {
    if (p.creator === null) root.appendChild(item(p.order));
  });
}

function details(p) {
  let text = label(p) + "\ncreated " + ms(p.created_ns);
  p.exec.forEach((path, i) => (text += "\nexec " + path + " at " + ms(p.exec_ns[i])));
  if (p.ended_ns !== null) text += "\n" + outcome(p) + " at " + ms(p.ended_ns);
  if (p.reaped_by !== undefined)
    text += "\nreaped by " + (p.reaped_by === null ? "nobody traced" : label(processes[p.reaped_by]));
  return text;
}

// --- The timeline -----------------------------------------------------------

const rowHeight = 22;
const labelWidth = 170;
const plotWidth = 760;
const x = (ns) => labelWidth + (ns / end) * plotWidth;

function svg(name, attributes, parent) {
  const element = document.createElementNS(SVG, name);
  for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, value);
  if (parent) parent.appendChild(element);
  return element;
}

function titled(element, text) {
  svg("title", {}, element).textContent = text;
  return element;
}

let rowOf = [];

function buildTimeline() {
  const order = [];
  const visit = (o) => {
    order.push(o);
    children[o].forEach(visit);
  };
  processes.forEach((p) => p.creator === null && visit(p.order));
  rowOf = [];
  order.forEach((o, row) => (rowOf[o] = row));
  const height = order.length * rowHeight + 30;
  const root = svg("svg", { width: "100%", viewBox: `0 0 ${labelWidth + plotWidth + 20} ${height}` },
    document.getElementById("timeline"));
  svg("defs", {}, root).innerHTML =
    '<marker id="arrow" viewBox="0 0 10 10" refX="10" refY="5" markerWidth="6" markerHeight="6" orient="auto"><path d="M0,0 L10,5 L0,10 z" fill="#555"/></marker>';
  const y = (o) => rowOf[o] * rowHeight + 14;
  for (const o of order) {
    const p = processes[o];
    const g = svg("g", { class: "row", "data-row": o }, root);
    g.addEventListener("click", () => select(o));
    svg("text", { x: 4, y: y(o) + 4 }, g).textContent = label(p);
    const stop = p.ended_ns === null ? end : p.ended_ns;
    titled(svg("rect", { class: "life", x: x(p.created_ns), y: y(o) - 6, width: Math.max(1, x(stop) - x(p.created_ns)),
      height: 12, rx: 3, fill: color(o), "fill-opacity": 0.35 }, g), details(p));
    p.exec.forEach((path, i) => titled(svg("line", { x1: x(p.exec_ns[i]), x2: x(p.exec_ns[i]), y1: y(o) - 8, y2: y(o) + 8,
      stroke: "#000", "stroke-width": 2 }, g), "exec " + path + " at " + ms(p.exec_ns[i])));
    for (const wait of p.waits || []) {
      titled(svg("rect", { x: x(wait.start_ns), y: y(o) - 3, width: Math.max(1, x(wait.end_ns) - x(wait.start_ns)), height: 6,
        fill: "#555" }, g), "wait " + ms(wait.start_ns) + " to " + ms(wait.end_ns) +
        (wait.returned === null ? "" : ", collected " + label(processes[wait.returned])));
      if (wait.returned !== null && rowOf[wait.returned] !== undefined) {
        svg("line", { x1: x(wait.end_ns), y1: y(o), x2: x(wait.end_ns), y2: y(wait.returned) + (rowOf[wait.returned] > rowOf[o] ? -7 : 7),
          stroke: "#555", "marker-end": "url(#arrow)" }, g);
      }
    }
    for (const w of p.writes || []) {
      if (w.stream === null) continue;
      titled(svg("circle", { cx: x(w.end_ns), cy: y(o), r: 3.5, fill: w.stream === "stderr" ? "#c00" : "#06c" }, g),
        w.stream + " at " + ms(w.end_ns) + ":\n" + writtenText(w));
    }
    for (const injection of p.injected || []) {
      titled(svg("path", { d: `M${x(injection.ns) - 5},${y(o) - 5}l10,10m0,-10l-10,10`, stroke: "#c00", "stroke-width": 2 }, g),
        injectedText(injection) + " at " + ms(injection.ns));
    }
    if (p.ended_ns !== null) {
      titled(svg("rect", { x: x(p.ended_ns) - 3, y: y(o) - 6, width: 6, height: 12, fill: p.exit_status === 0 ? "#333" : "#c00" }, g),
        outcome(p) + " at " + ms(p.ended_ns));
    }
  }
  svg("text", { x: labelWidth, y: height - 4 }, root).textContent = "0";
  svg("text", { x: labelWidth + plotWidth - 60, y: height - 4 }, root).textContent = ms(end);
  svg("line", { class: "cursor", id: "cursor", x1: x(end), x2: x(end), y1: 0, y2: height - 16 }, root);
}

// --- The output -------------------------------------------------------------

function buildOutput() {
  const pane = document.getElementById("output");
  writes.forEach((w, k) => {
    const line = document.createElement("div");
    line.className = "line " + w.stream;
    line.dataset.write = k;
    line.dataset.process = w.order;
    line.style.setProperty("--hue-color", color(w.order));
    const who = document.createElement("span");
    who.className = "who";
    who.textContent = ms(w.end_ns) + " " + label(processes[w.order]) + " ";
    const stream = document.createElement("span");
    stream.className = "stream";
    stream.textContent = w.stream;
    const text = document.createElement("span");
    text.className = "text";
    text.style.color = color(w.order);
    text.textContent = writtenText(w);
    line.append(who, stream, " ", text);
    line.addEventListener("click", () => select(w.order));
    pane.appendChild(line);
  });
  if (writes.length === 0)
    pane.textContent = "writes" in processes[0] ? "(nothing written)" : "(run with --calls to record output)";
}

// --- Linking and hovering ---------------------------------------------------

function select(order) {
  const chosen = new Set(subtree(order));
  document.querySelectorAll("#tree li").forEach((li) => {
    const o = Number(li.dataset.order);
    li.classList.toggle("selected", o === order);
    li.classList.toggle("in-selection", chosen.has(o) && o !== order);
  });
  document.querySelectorAll("svg .row").forEach((g) => g.classList.toggle("highlight", chosen.has(Number(g.dataset.row))));
  document.querySelectorAll("#output .line").forEach((line) =>
    line.classList.toggle("highlight", chosen.has(Number(line.dataset.process))));
  document.body.dataset.selected = order;
}

function hover(element, text) {
  const tip = document.getElementById("tooltip");
  element.addEventListener("mousemove", (event) => {
    tip.textContent = text();
    tip.style.left = event.clientX + 12 + "px";
    tip.style.top = event.clientY + 12 + "px";
    tip.hidden = false;
  });
  element.addEventListener("mouseleave", () => (tip.hidden = true));
}

// --- The replay -------------------------------------------------------------

let step = events.length - 1;
let timer = null;

function show(k) {
  step = Math.max(0, Math.min(events.length - 1, k));
  const now = events[step].ns;
  // Events at one instant are shown up to this one, in the order listed.
  const shownWrites = new Set(events.slice(0, step + 1).filter((e) => e.write !== undefined).map((e) => e.write));
  const created = new Set(events.slice(0, step + 1).filter((e) => e.what === "created").map((e) => e.order));
  document.querySelectorAll("#tree li").forEach((li) => li.classList.toggle("future", !created.has(Number(li.dataset.order))));
  document.querySelectorAll("svg .row").forEach((g) => g.classList.toggle("future", !created.has(Number(g.dataset.row))));
  document.querySelectorAll("#output .line").forEach((line) =>
    line.classList.toggle("future", !shownWrites.has(Number(line.dataset.write))));
  const cursor = document.getElementById("cursor");
  cursor.setAttribute("x1", x(now));
  cursor.setAttribute("x2", x(now));
  const e = events[step];
  document.getElementById("step-label").textContent =
    `step ${step + 1} of ${events.length}: ${ms(e.ns)} ${label(processes[e.order])} ${e.what}`;
  document.getElementById("slider").value = step;
  document.body.dataset.step = step;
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
  const asked = new URLSearchParams(location.search).get("step");
  show(asked === null ? events.length - 1 : Number(asked));
}

document.getElementById("title").textContent = label(processes[0]);
document.title = "forktree: " + label(processes[0]);
buildTree();
buildTimeline();
buildOutput();
buildReplay();
document.body.dataset.ready = "yes";
