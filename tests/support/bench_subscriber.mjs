// The reference subscriber of the benchmarks: nostr-tools' Relay (with its
// usual event verification) subscribes to kind 1059 and counts events until
// --count arrived. Prints "RATE <events per second>" (from the REQ to the
// last event).
//
//   node bench_subscriber.mjs --url ws://127.0.0.1:PORT --count N
import WebSocket from 'ws';
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay';
import { parseArgs } from './args.mjs';

useWebSocketImplementation(WebSocket);
const args = parseArgs(process.argv.slice(2));
const count = Number(args.count);
const relay = await Relay.connect(args.url);
let seen = 0;
const start = performance.now();
relay.subscribe([{ kinds: [1059] }], {
  onevent() {
    if (++seen === count) {
      const seconds = (performance.now() - start) / 1000;
      console.log(`RATE ${count / seconds}`);
      process.exit(0);
    }
  },
});
setTimeout(() => {
  console.error(`only ${seen} of ${count} events in 300 s`);
  process.exit(1);
}, 300_000);
