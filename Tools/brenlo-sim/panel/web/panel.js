// The board's page: draws each snapshot the panel sends, and turns every
// control into a scenario statement for the board.
"use strict";

const $ = (id) => document.getElementById(id);
let db = null;
let ws = null;
let speedShown = false;
const maxRows = 400;

// Field inputs: role, healthy level, and where the board's filtered state is.
const inputs = [
  { role: "RCD 2", healthy: 0, reg: "SWstatus_2", bit: 0 },
  { role: "door lock 1", healthy: 0, reg: "SWstatus", bit: 1 },
  { role: "emergency stop", healthy: 1, reg: "SWstatus", bit: 0, latch: "Emergency_stop" },
  { role: "ground fault", healthy: 0, reg: "SWstatus", bit: 5 },
  { role: "AC mains input", healthy: 0, reg: "SWstatus", bit: 4 },
  { role: "RCD 1", healthy: 0, reg: "SWstatus", bit: 6 },
  { role: "surge protector", healthy: 1, reg: "SWstatus", bit: 7 },
  { role: "load sharing 1", healthy: 0, reg: "SWstatus_2", bit: 1 },
  { role: "load sharing 2", healthy: 0, reg: "SWstatus_2", bit: 2 },
];
// tempsen[i] and the input it is measured on.
const temps = [
  { input: 4, role: "exhaust fan" }, { input: 3, role: "DC positive" }, { input: 2, role: "DC negative" },
  { input: 1, role: "DC positive 2" }, { input: 5, role: "DC negative 2" },
];
const swNames = ["emergency stop", "door lock 1", "monitor silent", "", "AC mains input", "ground fault", "RCD 1", "surge"];
const sw2Names = ["RCD 2", "load sharing 1", "load sharing 2"];

function message(text, error) {
  const li = document.createElement("li");
  li.textContent = text;
  if (error) li.className = "error";
  const ul = $("messages");
  ul.prepend(li);
  while (ul.children.length > 50) ul.lastChild.remove();
}

function send(obj) {
  if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(obj));
}
const statement = (text) => send({ do: "statement", text });

function buildStatic() {
  const it = $("inputs");
  inputs.forEach((d, i) => {
    const n = i + 1;
    const tr = document.createElement("tr");
    tr.innerHTML = `<td>USER_IN${n}</td><td>${d.role}</td><td id="in${n}-level">-</td><td id="in${n}-filtered">-</td>` +
      `<td id="in${n}-latched">${d.latch ? "-" : ""}</td><td><button id="in${n}">toggle</button></td>`;
    it.appendChild(tr);
    tr.querySelector("button").onclick = () => {
      const level = $(`in${n}-level`).dataset.level === "1";
      statement(`input USER_IN${n} ${level ? "low" : "high"}`);
    };
  });
  const tt = $("temps");
  tt.innerHTML = "<tr><th>input</th><th>role</th><th>board</th><th></th><th>volts</th><th></th></tr>";
  temps.forEach((d, i) => {
    const tr = document.createElement("tr");
    tr.innerHTML = `<td>temp${d.input}</td><td>${d.role}</td><td id="temp${d.input}-deg">-</td>` +
      `<td><span class="bar"><div id="temp${d.input}-bar" style="width:0"></div></span></td>` +
      `<td id="temp${d.input}-volts">-</td><td><input type="range" id="temp${d.input}" min="0" max="3.3" step="0.01" value="0"></td>`;
    tt.appendChild(tr);
    tr.querySelector("input").onchange = (e) => statement(`analog temp${d.input} ${Number(e.target.value).toFixed(2)}V`);
    d.index = i;
  });
  document.querySelectorAll("[data-st]").forEach((b) => { b.onclick = () => statement(b.dataset.st); });
  document.querySelectorAll("[data-line]").forEach((s) => {
    s.onchange = () => statement(`can${s.dataset.line} line ${s.value}`);
  });
  $("fail").onclick = () => statement(`fail ${$("fail-op").value.trim()} ${$("fail-count").value}`);
  $("send-st").onclick = () => statement($("statement").value.trim());
  $("pause").onclick = () => send({ do: "pause" });
  $("resume").onclick = () => send({ do: "resume" });
  $("setspeed").onclick = () => send({ do: "speed", value: Number($("speed").value) });
  $("save").onclick = () => send({ do: "save" });
  $("cmd-send").onclick = () => {
    const msg = db && db.byName.get("Command");
    if (!msg) return;
    const values = {};
    for (const s of msg.signals) values[s.name] = Number($(`cmd-${s.name}`).value);
    const text = encodeFrame(msg, values);
    $("cmd-frame").textContent = text;
    statement(`can2 ${text}`);
  };
}

function buildCommandForm() {
  const msg = db.byName.get("Command");
  const form = $("cmd-form");
  form.onsubmit = (e) => e.preventDefault();
  // A charging session's order: fans 35..55, AC mains close, gun 1 on.
  const start = { FanStartTemp: 35, AcMainsOrder: 165, Gun1Order: 165, FanFullTemp: 55, GunFaultOrder: 90,
                  LoadSharingOrder: 90, RestartOrder: 0, Gun2Order: 90 };
  for (const s of msg.signals) {
    const row = document.createElement("div");
    let field;
    if (s.values.size) {
      field = `<select id="cmd-${s.name}">` + [...s.values].map(([v, t]) => `<option value="${v}">${t} (${v})</option>`).join("") +
        `<option value="0">none (0)</option></select>`;
    } else {
      field = `<input id="cmd-${s.name}" type="number" min="${s.min}" max="${s.max}" value="0"> ${s.unit}`;
    }
    row.innerHTML = `<label>${s.name} ${field}</label>`;
    form.appendChild(row);
    $(`cmd-${s.name}`).value = String(start[s.name] ?? 0);
  }
}

function frameText(f) {
  const d = db ? decodeFrame(db, parseFrame(f) || {}) : null;
  if (!d) return "";
  return d.name + " " + d.signals.map((s) => `${s.name}=${s.named ? s.named.split(" ")[0] : s.value}`).join(" ");
}

function addFrames(frames) {
  if ($("can-pause").checked) return;
  const filter = $("can-filter").value.trim().toLowerCase();
  const body = $("frames").tBodies[0];
  for (const [t, bus, dir, f] of frames) {
    const decoded = frameText(f);
    const all = `${t} can${bus} ${dir === "t" ? "tx" : "rx"} ${f} ${decoded}`.toLowerCase();
    if (filter && !all.includes(filter)) continue;
    const tr = document.createElement("tr");
    tr.innerHTML = `<td>${t}</td><td>can${bus}</td><td>${dir === "t" ? "tx" : "rx"}</td><td>${f}</td><td></td>`;
    tr.lastChild.textContent = decoded;
    body.prepend(tr);
  }
  while (body.rows.length > maxRows) body.deleteRow(-1);
}

const colourCss = { blue: [30, 90, 255], green: [20, 200, 60], red: [240, 30, 30] };
function lightColour(colours, level) {
  if (colours === "dark") return "rgb(40,40,40)";
  const c = [0, 0, 0];
  for (const name of colours.split("+")) {
    const v = colourCss[name];
    if (v) for (let i = 0; i < 3; ++i) c[i] = Math.min(255, c[i] + v[i]);
  }
  const k = 0.25 + 0.75 * Math.min(1, level / 101);
  return `rgb(${Math.round(c[0] * k)},${Math.round(c[1] * k)},${Math.round(c[2] * k)})`;
}

function bit(vars, reg, b) {
  const v = vars[reg];
  return v ? (v[0] >> b) & 1 : null;
}

function draw(s) {
  $("vtime").textContent = s.t;
  $("measured").textContent = s.paused ? "0" : s.measured.toFixed(1);
  $("asked").textContent = s.speed;
  if (!speedShown) {
    $("speed").value = s.speed;
    speedShown = true;
  }
  $("runstate").textContent = s.paused ? "paused" : "running";
  $("reset").textContent = s.reset;
  $("resets").textContent = s.resets;
  for (let g = 1; g <= 2; ++g) {
    const l = s.lights[g - 1];
    const el = $(`light${g}`);
    el.dataset.colours = l.colours;
    el.style.background = lightColour(l.colours, l.level);
    $(`light${g}-text`).textContent = l.colours;
  }
  // Contactor outputs are active low: '0' closes.
  const closed = (...n) => n.every((i) => s.outs[i - 1] === "0");
  $("gun1-dc").dataset.state = closed(1, 7) ? "closed" : "open";
  $("gun2-dc").dataset.state = closed(2, 3) ? "closed" : "open";
  $("ac-mains").dataset.state = closed(4) ? "closed" : "open";
  $("load-sharing").dataset.state = closed(5, 6) ? "closed" : "open";
  $("heartbeat").textContent = s.heartbeat;
  for (let f = 1; f <= 2; ++f) {
    const c = s.fans[f - 1];
    // A low output runs the fan: compare c drives it (101 - c) / 101 of the time.
    $(`fan${f}`).textContent = c < 0 ? "off" : `${Math.round(((101 - c) * 100) / 101)} %`;
  }
  const v = s.vars;
  temps.forEach((d) => {
    const deg = v.tempsen ? v.tempsen[d.index] : null;
    $(`temp${d.input}-deg`).textContent = deg === null ? "-" : `${deg} °C`;
    $(`temp${d.input}-bar`).style.width = deg === null ? "0" : `${Math.min(100, deg)}%`;
    const code = s.analog[d.input - 1];
    $(`temp${d.input}-volts`).textContent = `${((code * 3.3) / 4095).toFixed(2)} V`;
    // The slider shows the input's value, unless it is in the user's hand.
    const slider = $(`temp${d.input}`);
    if (document.activeElement !== slider) slider.value = ((code * 3.3) / 4095).toFixed(2);
  });
  inputs.forEach((d, i) => {
    const n = i + 1;
    const lv = $(`in${n}-level`);
    lv.dataset.level = String(s.inputs[i]);
    lv.textContent = s.inputs[i] ? "high" : "low";
    lv.className = s.inputs[i] === d.healthy ? "" : "tripped";
    const f = bit(v, d.reg, d.bit);
    const fe = $(`in${n}-filtered`);
    fe.textContent = f === null ? "-" : f ? "tripped" : "ok";
    fe.className = f ? "tripped" : "";
    if (d.latch && v[d.latch]) $(`in${n}-latched`).textContent = v[d.latch][0] ? "latched" : "-";
  });
  $("imd-block").textContent = s.monitor.block || "-";
  $("imd-at").textContent = s.monitor.at || "-";
  $("imd-faults").textContent = s.monitor.faults;
  const silent = bit(v, "SWstatus", 2);
  $("imd-silent").textContent = silent === null ? "-" : silent ? "silent" : "heard";
  $("imd-count").textContent = v.imd1_timeouttick ? v.imd1_timeouttick[0] : "-";
  const hex2 = (x) => (x === undefined ? "-" : x.toString(16).toUpperCase().padStart(2, "0"));
  $("sw").textContent = v.SWstatus ? hex2(v.SWstatus[0]) : "-";
  $("sw2").textContent = v.SWstatus_2 ? hex2(v.SWstatus_2[0]) : "-";
  const named = [];
  swNames.forEach((n, b) => { if (n && bit(v, "SWstatus", b)) named.push(n); });
  sw2Names.forEach((n, b) => { if (bit(v, "SWstatus_2", b)) named.push(n); });
  $("sw-named").textContent = named.length ? named.join(", ") : "nothing tripped";
  $("chrgsts").textContent = v.chrgsts ? v.chrgsts.join(",") : "-";
  $("estop-var").textContent = v.Emergency_stop ? v.Emergency_stop[0] : "-";
  $("errh").textContent = s.error_handlers;
  $("fault").textContent = s.fault ? `fault: ${s.fault}` : "";
  $("frames-dropped").textContent = s.frames_dropped ? `${s.frames_dropped} frames dropped by the board's panel` : "";
  addFrames(s.frames);
}

function connect() {
  ws = new WebSocket(`ws://${location.host}/`, "brenlo-panel");
  ws.onmessage = (e) => {
    let m;
    try { m = JSON.parse(e.data); } catch (err) { return; }
    if (m.type === "snapshot") draw(m);
    else if (m.type === "error") message(m.message, true);
    else if (m.type === "applied") message(`${m.at} ${m.text}`, false);
    else if (m.type === "scenario") {
      $("scenario").value = m.text;
      const link = $("save-link");
      link.href = URL.createObjectURL(new Blob([m.text], { type: "text/plain" }));
      link.textContent = "download";
    } else if (m.type === "dropped") message(`this page missed ${m.snapshots} updates`, false);
  };
  ws.onclose = () => { $("runstate").textContent = "disconnected"; };
}

buildStatic();
fetch("brenlo.dbc").then((r) => r.text()).then((t) => { db = parseDbc(t); buildCommandForm(); }).finally(connect);
