// A WebSocket server that plays a script, for the replies a real relay
// never sends: malformed frames, binary messages, pings, oversize messages,
// refusals, silence. Prints "PORT <n>" once listening on 127.0.0.1.
//
//   node scripted_relay.mjs --script FILE [--port N] [--log FILE]
//
// The script is a JSON object:
//   "on_req":   actions played when a REQ arrives
//   "on_event": actions played when an EVENT arrives; "$ID" in a text is
//               replaced by the event's id
//   "on_connect": actions played when a client connects
// Actions: {"text": "..."}, {"binary": "<hex>"}, {"ping": true},
//   {"big": <bytes>} (a text message of that size), {"close": <code>},
//   {"drop": true} (the TCP connection just ends), {"freeze": true} (reads
//   nothing more, so pings go unanswered), {"wait_ms": <n>}
import fs from 'node:fs';
import http from 'node:http';
import { WebSocketServer } from 'ws';
import { parseArgs } from './args.mjs';

const args = parseArgs(process.argv.slice(2));
const script = JSON.parse(fs.readFileSync(args.script, 'utf8'));
const log = args.log ? fs.openSync(args.log, 'a') : null;
const server = http.createServer();
const wss = new WebSocketServer({ server, maxPayload: 128 * 1024 * 1024 });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function play(ws, actions, id) {
  for (const a of actions ?? []) {
    if (ws.readyState !== ws.OPEN) return;
    if (a.text !== undefined) ws.send(id ? a.text.replaceAll('$ID', id) : a.text);
    else if (a.binary !== undefined) ws.send(Buffer.from(a.binary, 'hex'), { binary: true });
    else if (a.ping) ws.ping();
    else if (a.big !== undefined) ws.send('x'.repeat(a.big));
    else if (a.close !== undefined) ws.close(a.close);
    else if (a.drop) ws._socket.destroy();
    else if (a.freeze) ws._socket.pause();
    else if (a.wait_ms !== undefined) await sleep(a.wait_ms);
  }
}

wss.on('connection', (ws) => {
  ws.on('error', () => {});
  play(ws, script.on_connect);
  ws.on('message', (data, isBinary) => {
    const text = data.toString();
    if (log !== null) fs.writeSync(log, (isBinary ? 'BINARY ' : '') + text + '\n');
    let msg;
    try { msg = JSON.parse(text); } catch { return; }
    if (!Array.isArray(msg)) return;
    if (msg[0] === 'REQ') play(ws, script.on_req);
    if (msg[0] === 'EVENT') play(ws, script.on_event, msg[1] && msg[1].id);
  });
});

process.on('SIGTERM', () => process.exit(0));
server.listen(Number(args.port ?? 0), '127.0.0.1', () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});
