// A real Nostr relay for the tests: @nostr-relay/core over SQLite, with every
// incoming message validated first (ids and signatures are checked). Listens
// on 127.0.0.1 and prints "PORT <n>" once it accepts connections.
//
//   node relay.mjs [--port N] [--db FILE] [--tls-cert FILE --tls-key FILE] [--log FILE] [--max-content N]
//                  [--default-limit N]  (stored events per filter without a limit; 100 by default)
//                  [--connection-log FILE]  (one line per TCP connection: "CONNECT <remote address>")
//                  [--refuse-file FILE] (while FILE holds a number n > 0, the next EVENT is refused with
//                                        "OK" false, not stored, and n - 1 is written back: a relay
//                                        failure at a chosen moment)
//                  [--lose-ok]  (every event is stored and passed on to the subscribers, but its
//                                publisher never gets the OK: the connection is cut instead)
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { NostrRelay } from '@nostr-relay/core';
import { EventRepositorySqlite } from '@nostr-relay/event-repository-sqlite';
import { Validator } from '@nostr-relay/validator';
import { WebSocketServer } from 'ws';
import { parseArgs } from './args.mjs';

const args = parseArgs(process.argv.slice(2));
const repo = new EventRepositorySqlite(args.db ?? ':memory:', args['default-limit'] ? { defaultLimit: Number(args['default-limit']) } : {});
await repo.init();
const relay = new NostrRelay(repo, { filterResultCacheTtl: 0 });
// --max-content raises the validator's limit on event content (102400 by
// default) for tests that carry large envelopes.
const validator = new Validator(args['max-content'] ? { maxContentLength: Number(args['max-content']) } : {});
const log = args.log ? fs.openSync(args.log, 'a') : null;
const connectionLog = args['connection-log'] ? fs.openSync(args['connection-log'], 'a') : null;

function takeRefusal() {
  if (!args['refuse-file']) return false;
  let n = 0;
  try {
    n = Number(fs.readFileSync(args['refuse-file'], 'utf8').trim());
  } catch {
    return false;
  }
  if (!(n > 0)) return false;
  fs.writeFileSync(args['refuse-file'], String(n - 1));
  return true;
}

const server = args['tls-cert']
  ? https.createServer({ cert: fs.readFileSync(args['tls-cert']), key: fs.readFileSync(args['tls-key']) })
  : http.createServer();
const wss = new WebSocketServer({ server, maxPayload: 128 * 1024 * 1024 });

const loseOk = args['lose-ok'] === true;

wss.on('connection', (ws, req) => {
  if (loseOk) {
    const send = ws.send.bind(ws);
    ws.send = (data, ...rest) => {
      if (String(data).startsWith('["OK"')) return ws.terminate();
      return send(data, ...rest);
    };
  }
  relay.handleConnection(ws, req.socket.remoteAddress);
  ws.on('message', async (data, isBinary) => {
    if (log !== null) fs.writeSync(log, (isBinary ? 'BINARY ' : '') + data.toString() + '\n');
    try {
      const message = await validator.validateIncomingMessage(data);
      if (message[0] === 'EVENT' && takeRefusal()) {
        ws.send(JSON.stringify(['OK', message[1].id, false, 'error: refused by the test']));
        return;
      }
      await relay.handleMessage(ws, message);
    } catch (e) {
      ws.send(JSON.stringify(['NOTICE', String(e && e.message ? e.message : e)]));
    }
  });
  ws.on('close', () => relay.handleDisconnect(ws));
  ws.on('error', () => {});
});

if (connectionLog !== null) {
  server.on('connection', (socket) => fs.writeSync(connectionLog, `CONNECT ${socket.remoteAddress}\n`));
}

function shutdown() {
  for (const c of wss.clients) c.terminate();
  server.close();
  process.exit(0);
}
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);

server.listen(Number(args.port ?? 0), args.host ?? '127.0.0.1', () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});
