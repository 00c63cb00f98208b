// The relays a fresh installation offers, in this order (the program's
// default list), offered by the onboarding wizard.
export const DEFAULT_RELAYS: readonly string[] = [
  'wss://relay.damus.io',
  'wss://nos.lol',
  'wss://relay.nostr.band',
];
