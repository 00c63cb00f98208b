// The relays a fresh installation offers, in this order (the program's
// default list). The listener of every page load runs on the first.
export const DEFAULT_RELAYS: readonly string[] = [
  'wss://relay.damus.io',
  'wss://nos.lol',
  'wss://relay.nostr.band',
];
