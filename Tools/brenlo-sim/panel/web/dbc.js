// A reader of the DBC subset the board's database uses: messages, little-
// endian (Intel) signals with factor and offset, value tables and comments.
// Decodes and encodes frames as the Python package does from the same file.
"use strict";

function parseDbc(text) {
  const db = { byId: new Map(), byName: new Map() };
  const lines = text.split(/\r?\n/);
  let msg = null;
  for (const raw of lines) {
    const line = raw.trim();
    let m;
    if ((m = /^BO_\s+(\d+)\s+(\w+)\s*:\s*(\d+)\s+(\w+)/.exec(line))) {
      const id = Number(m[1]);
      msg = { raw: id, ext: id >= 0x80000000, id: id >= 0x80000000 ? id - 0x80000000 : id, name: m[2],
              dlc: Number(m[3]), sender: m[4], signals: [] };
      db.byId.set(msg.id + (msg.ext ? "x" : "s"), msg);
      db.byName.set(msg.name, msg);
    } else if (msg && (m = /^SG_\s+(\w+)\s*:\s*(\d+)\|(\d+)@([01])([+-])\s*\(([^,]+),([^)]+)\)\s*\[([^|]*)\|([^\]]*)\]\s*"([^"]*)"/.exec(line))) {
      msg.signals.push({ name: m[1], start: Number(m[2]), len: Number(m[3]), intel: m[4] === "1",
                         signed: m[5] === "-", factor: Number(m[6]), offset: Number(m[7]),
                         min: Number(m[8]), max: Number(m[9]), unit: m[10], values: new Map(), comment: "" });
    } else if ((m = /^VAL_\s+(\d+)\s+(\w+)\s+(.*);$/.exec(line))) {
      const s = findSignal(db, Number(m[1]), m[2]);
      if (!s) continue;
      const re = /(\d+)\s+"([^"]*)"/g;
      let v;
      while ((v = re.exec(m[3]))) s.values.set(Number(v[1]), v[2]);
    } else if ((m = /^CM_\s+SG_\s+(\d+)\s+(\w+)\s+"([^"]*)"/.exec(line))) {
      const s = findSignal(db, Number(m[1]), m[2]);
      if (s) s.comment = m[3];
    } else if (line === "") {
      msg = null;
    }
  }
  return db;
}

function findSignal(db, raw, name) {
  for (const msg of db.byId.values()) {
    if (msg.raw === raw) return msg.signals.find((s) => s.name === name) || null;
  }
  return null;
}

// "0A100100#0023212120200000" -> {id, ext, rtr, data[]}
function parseFrame(text) {
  const m = /^([0-9A-F]{3}|[0-9A-F]{8})#(R\d?|(?:[0-9A-F]{2}){0,8})$/.exec(text);
  if (!m) return null;
  const f = { id: parseInt(m[1], 16), ext: m[1].length === 8, rtr: m[2][0] === "R", data: [] };
  if (!f.rtr) for (let i = 0; i < m[2].length; i += 2) f.data.push(parseInt(m[2].substr(i, 2), 16));
  return f;
}

function rawValue(sig, data) {
  let v = 0;
  for (let i = 0; i < sig.len; ++i) {
    const bit = sig.start + i;
    const byte = bit >> 3;
    if (byte >= data.length) return null;
    if ((data[byte] >> (bit & 7)) & 1) v += 2 ** i;
  }
  if (sig.signed && v >= 2 ** (sig.len - 1)) v -= 2 ** sig.len;
  return v;
}

// The frame's message and its signals' physical values, or null when the
// database does not know it.
function decodeFrame(db, f) {
  const msg = db.byId.get(f.id + (f.ext ? "x" : "s"));
  if (!msg || f.rtr) return null;
  const out = { name: msg.name, signals: [] };
  for (const s of msg.signals) {
    if (!s.intel) continue;
    const raw = rawValue(s, f.data);
    if (raw === null) continue;
    out.signals.push({ name: s.name, raw, value: raw * s.factor + s.offset, unit: s.unit,
                       named: s.values.get(raw) || "" });
  }
  return out;
}

// Signal values (physical) -> the frame's text in candump syntax.
function encodeFrame(msg, values) {
  const data = new Array(msg.dlc).fill(0);
  for (const s of msg.signals) {
    if (!s.intel) continue;
    let raw = Math.round(((values[s.name] ?? 0) - s.offset) / s.factor);
    const lim = 2 ** s.len;
    if (raw < 0) raw += lim;
    raw = Math.max(0, Math.min(lim - 1, raw));
    for (let i = 0; i < s.len; ++i) {
      const bit = s.start + i;
      if (Math.floor(raw / 2 ** i) % 2) data[bit >> 3] |= 1 << (bit & 7);
    }
  }
  const hex = (n, w) => n.toString(16).toUpperCase().padStart(w, "0");
  return hex(msg.id, msg.ext ? 8 : 3) + "#" + data.map((b) => hex(b, 2)).join("");
}

if (typeof module !== "undefined") module.exports = { parseDbc, parseFrame, decodeFrame, encodeFrame };
