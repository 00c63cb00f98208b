// The relay's own round trip, the reference of the messaging benchmark: one
// nostr-tools client publishes kind-1059 events, a second one (subscribed
// before) receives them. Events are signed before the clock starts, so only
// the way through the relay is measured.
//
//   node bench_round_trip.mjs --url ws://127.0.0.1:PORT --count N --burst M --content-bytes B [--warmup W]
//
// Prints "RTT <ms> <ms> ..." (after W uncounted ones, N single events, each
// from publish to arrival, one after another) and "BURST <seconds>" (M
// events published in a row, until the last arrived).
import WebSocket from 'ws';
import { finalizeEvent, generateSecretKey } from 'nostr-tools/pure';
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay';
import { parseArgs } from './args.mjs';

useWebSocketImplementation(WebSocket);
const args = parseArgs(process.argv.slice(2));
const count = Number(args.count ?? 30);
const burst = Number(args.burst ?? 100);
const warmup = Number(args.warmup ?? 3);
const contentHex = 2 * Number(args['content-bytes'] ?? 1200);

setTimeout(() => {
  console.error('no answer from the relay in 300 s');
  process.exit(1);
}, 300_000);

const publisher = await Relay.connect(args.url);
const subscriber = await Relay.connect(args.url);
const sk = generateSecretKey();
let counter = 0;
function signed() {
  // Distinct content per event, so that no two events share an id.
  const stamp = (counter++).toString(16).padStart(16, '0');
  const content = stamp + 'ab'.repeat((contentHex - stamp.length) / 2);
  return finalizeEvent({ kind: 1059, created_at: Math.floor(Date.now() / 1000), tags: [], content }, sk);
}

// A waiter is woken when its event id arrives.
const waiters = new Map();
let onArrival = () => {};
await new Promise((resolve) => {
  subscriber.subscribe([{ kinds: [1059], since: Math.floor(Date.now() / 1000) - 5 }], {
    onevent(event) {
      const w = waiters.get(event.id);
      if (w) {
        waiters.delete(event.id);
        w();
      }
      onArrival(event.id);
    },
    oneose: resolve,
  });
});

const rtts = [];
for (let i = 0; i < warmup + count; i++) {
  const event = signed();
  const received = new Promise((resolve) => waiters.set(event.id, resolve));
  const start = performance.now();
  const ok = publisher.publish(event);
  await received;
  if (i >= warmup) rtts.push(performance.now() - start);
  await ok;
}
console.log(`RTT ${rtts.map((ms) => ms.toFixed(3)).join(' ')}`);

const events = Array.from({ length: burst }, signed);
const ids = new Set(events.map((e) => e.id));
const all = new Promise((resolve) => {
  onArrival = (id) => {
    if (ids.delete(id) && ids.size === 0) resolve();
  };
});
const start = performance.now();
const oks = events.map((e) => publisher.publish(e));
await all;
const seconds = (performance.now() - start) / 1000;
await Promise.all(oks);
console.log(`BURST ${seconds}`);
process.exit(0);
