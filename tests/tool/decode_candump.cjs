// Decodes a candump log with a DBC file through candied, an independent DBC
// parser: one JSON object per frame on standard output.
//   node decode_candump.cjs DATABASE.dbc LOG
'use strict';
const fs = require('fs');
const path = require('path');
const { Dbc, Can } = require(path.join(__dirname, 'node_modules', 'candied'));

const [dbcPath, logPath] = process.argv.slice(2);
if (!dbcPath || !logPath) {
  console.error('usage: node decode_candump.cjs DATABASE.dbc LOG');
  process.exit(2);
}
const data = new Dbc().load(fs.readFileSync(dbcPath, 'utf8'));
const can = new Can();
can.database = data;

const line = /^\((\d+\.\d+)\) (\S+) ([0-9A-F]{3}|[0-9A-F]{8})#([0-9A-F]*)$/;
for (const text of fs.readFileSync(logPath, 'utf8').split('\n')) {
  if (text === '') continue;
  const m = line.exec(text);
  if (!m) {
    console.error('not a candump line: ' + text);
    process.exit(1);
  }
  const extended = m[3].length === 8;
  // A DBC file marks extended identifiers with bit 31.
  const id = (parseInt(m[3], 16) + (extended ? 0x80000000 : 0)) >>> 0;
  const bytes = (m[4].match(/../g) || []).map((h) => parseInt(h, 16));
  const out = { time: Number(m[1]), bus: m[2], id: m[3], message: null, values: {}, labels: {} };
  const decoded = can.decode(can.createFrame(id, bytes, extended));
  if (decoded) {
    out.message = decoded.name;
    for (const [name, sig] of decoded.boundSignals) {
      out.values[name] = sig.rawValue;
      out.labels[name] = sig.physValue;
    }
  }
  console.log(JSON.stringify(out));
}
