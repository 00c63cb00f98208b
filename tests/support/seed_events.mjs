// Publishes kind-1059 events to a relay over one connection, for the
// benchmarks and tests: one event per line of --file (the content as hex),
// each signed with a fresh key (nostr-tools). Prints "DONE <n>" once the
// relay has answered every event with "OK" true. --created-at gives every
// event that time (Unix seconds) instead of the present.
//
//   node seed_events.mjs --url ws://127.0.0.1:PORT --file contents.txt [--created-at N]
import fs from 'node:fs';
import WebSocket from 'ws';
import { finalizeEvent, generateSecretKey } from 'nostr-tools/pure';
import { parseArgs } from './args.mjs';

const args = parseArgs(process.argv.slice(2));
const contents = fs.readFileSync(args.file, 'utf8').split('\n').filter((l) => l.length > 0);
const ws = new WebSocket(args.url);
let accepted = 0;
ws.on('open', () => {
  const sk = generateSecretKey();
  for (const content of contents) {
    const createdAt = args['created-at'] ? Number(args['created-at']) : Math.floor(Date.now() / 1000);
    const event = finalizeEvent({ kind: 1059, created_at: createdAt, tags: [], content }, sk);
    ws.send(JSON.stringify(['EVENT', event]));
  }
});
ws.on('message', (data) => {
  const msg = JSON.parse(data.toString());
  if (msg[0] === 'OK') {
    if (msg[2] !== true) {
      console.error(`refused: ${msg[3]}`);
      process.exit(1);
    }
    if (++accepted === contents.length) {
      console.log(`DONE ${accepted}`);
      ws.close();
      process.exit(0);
    }
  }
});
ws.on('error', (e) => {
  console.error(String(e));
  process.exit(1);
});
