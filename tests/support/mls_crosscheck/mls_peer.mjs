// Members of MLS groups run by an independent RFC 9420 implementation, for
// the group layer's cross-check. Reads one request a line on standard input
// and answers each with one line on standard output, in order:
//   keypackage <client> <identity> <application id|-> <variant>
//                                   -> ok <key package>
//       a fresh key package (KeyPackage, not wrapped in an MLSMessage) for
//       <client>, whose leaf carries the application id when one is given.
//       Variants: plain; expired (its lifetime ended long ago);
//       unlisted_extension (a leaf extension of type 0xf0a1 that the
//       capabilities do not list); listed_extension (the same, listed).
//   create <client> <group id>      -> ok <epoch> <epoch authenticator>
//   add <client> <key package>      -> ok <commit> <welcome> <epoch> <authenticator>
//   remove <client> <leaf index>    -> ok <commit> <epoch> <authenticator>
//   commit <client>                 -> ok <commit> <epoch> <authenticator>
//       a commit of no proposals, so with a path
//   join <client> <welcome>         -> ok <epoch> <authenticator> <own leaf index>
//   send <client> <text>            -> ok <private message>
//   receive <client> <message>      -> ok application <text>
//                                    | ok handshake <epoch> <authenticator> active|removed
//   members <client>                -> ok <leaf>:<signature key>:<application id|-> ...
//   check <key package>             -> ok | error <why>
//       whether a fresh group of its own accepts the key package in an Add
//       (signature, leaf node, lifetime, capabilities, uniqueness).
// Every byte string is lowercase hex (an empty one is "-"). A request that
// fails answers "error <text>" and leaves the client as it was.
import { createInterface } from 'node:readline';
import * as mls from 'ts-mls';
import { decodeKeyPackage, encodeKeyPackage } from 'ts-mls/keyPackage.js';

const SUITE = 'MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519';
const impl = await mls.getCiphersuiteImpl(mls.getCiphersuiteFromName(SUITE));

// Extension type of the test's own leaf extension (private-use range).
const TEST_EXTENSION = 0xf0a1;
// One GREASE value in each list of the capabilities, always the same one, so
// that the other side's handling of values it must ignore is exercised on
// every run.
const GREASE = 0x0a0a;

const hex = (b) => (b.length === 0 ? '-' : Buffer.from(b).toString('hex'));
const unhex = (s) => {
  if (s === '-') return new Uint8Array();
  if (typeof s !== 'string' || !/^([0-9a-f]{2})+$/.test(s)) throw new Error('bad hex');
  return new Uint8Array(Buffer.from(s, 'hex'));
};

// opaque<V> with the variable-size length of RFC 9420 section 2.1.2.
function opaque(bytes) {
  const n = bytes.length;
  let head;
  if (n < 0x40) head = [n];
  else if (n < 0x4000) head = [0x40 | (n >> 8), n & 0xff];
  else head = [0x80 | (n >>> 24), (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff];
  return new Uint8Array([...head, ...bytes]);
}
function unopaque(data) {
  if (data.length === 0) return undefined;
  const prefix = data[0] >> 6;
  const size = [1, 2, 4][prefix];
  if (size === undefined || data.length < size) return undefined;
  let n = data[0] & 0x3f;
  for (let i = 1; i < size; ++i) n = n * 256 + data[i];
  if (data.length !== size + n) return undefined;
  return data.subarray(size);
}

const clients = new Map();
const client = (name) => {
  const c = clients.get(name);
  if (!c) throw new Error(`no client ${name}`);
  return c;
};
const group = (name) => {
  const c = client(name);
  if (!c.state) throw new Error(`${name} is in no group`);
  return c;
};
const epochOf = (state) => `${state.groupContext.epoch} ${hex(state.keySchedule.epochAuthenticator)}`;

function capabilities(extensions) {
  return {
    versions: ['mls10'],
    ciphersuites: [SUITE, String(GREASE)],
    extensions: [...extensions, GREASE],
    proposals: [GREASE],
    credentials: ['basic', String(GREASE)],
  };
}

async function makeKeyPackage(name, identity, applicationId, variant) {
  const credential = { credentialType: 'basic', identity: unhex(identity) };
  const leafExtensions = [];
  if (applicationId !== '-') leafExtensions.push({ extensionType: 'application_id', extensionData: opaque(unhex(applicationId)) });
  let listed = [];
  let lifetime = { notBefore: BigInt(Math.floor(Date.now() / 1000) - 3600), notAfter: BigInt(Math.floor(Date.now() / 1000) + 86400) };
  if (variant === 'expired') lifetime = { notBefore: 1000n, notAfter: 2000n };
  else if (variant === 'unlisted_extension' || variant === 'listed_extension') {
    leafExtensions.push({ extensionType: TEST_EXTENSION, extensionData: new Uint8Array([1, 2, 3]) });
    if (variant === 'listed_extension') listed = [TEST_EXTENSION];
  } else if (variant !== 'plain') throw new Error(`unknown variant ${variant}`);
  const kp = await mls.generateKeyPackage(credential, capabilities(listed), lifetime, [], impl, leafExtensions);
  clients.set(name, { ...kp, state: undefined });
  return `ok ${hex(encodeKeyPackage(kp.publicPackage))}`;
}

function decodeBareKeyPackage(s) {
  const bytes = unhex(s);
  const decoded = decodeKeyPackage(bytes, 0);
  if (!decoded || decoded[1] !== bytes.length) throw new Error('key package does not decode');
  return decoded[0];
}

function decodeMessage(s, wireformat) {
  const bytes = unhex(s);
  const decoded = mls.decodeMlsMessage(bytes, 0);
  if (!decoded || decoded[1] !== bytes.length) throw new Error('message does not decode');
  if (decoded[0].wireformat !== wireformat) throw new Error(`expected ${wireformat}, got ${decoded[0].wireformat}`);
  return decoded[0];
}

async function commit(c, proposals) {
  const out = await mls.createCommit({ state: c.state, cipherSuite: impl }, { extraProposals: proposals, ratchetTreeExtension: true });
  c.state = out.newState;
  return out;
}

const handlers = {
  keypackage: makeKeyPackage,
  async create(name, groupId) {
    const c = client(name);
    c.state = await mls.createGroup(unhex(groupId), c.publicPackage, c.privatePackage, [], impl);
    return `ok ${epochOf(c.state)}`;
  },
  async add(name, keyPackage) {
    const c = group(name);
    const out = await commit(c, [{ proposalType: 'add', add: { keyPackage: decodeBareKeyPackage(keyPackage) } }]);
    const welcome = mls.encodeMlsMessage({ welcome: out.welcome, wireformat: 'mls_welcome', version: 'mls10' });
    return `ok ${hex(mls.encodeMlsMessage(out.commit))} ${hex(welcome)} ${epochOf(c.state)}`;
  },
  async remove(name, leaf) {
    const c = group(name);
    const out = await commit(c, [{ proposalType: 'remove', remove: { removed: Number(leaf) } }]);
    return `ok ${hex(mls.encodeMlsMessage(out.commit))} ${epochOf(c.state)}`;
  },
  async commit(name) {
    const c = group(name);
    const out = await commit(c, []);
    return `ok ${hex(mls.encodeMlsMessage(out.commit))} ${epochOf(c.state)}`;
  },
  async join(name, welcome) {
    const c = client(name);
    const w = decodeMessage(welcome, 'mls_welcome').welcome;
    c.state = await mls.joinGroup(w, c.publicPackage, c.privatePackage, mls.emptyPskIndex, impl);
    return `ok ${epochOf(c.state)} ${c.state.privatePath.leafIndex}`;
  },
  async send(name, text) {
    const c = group(name);
    const out = await mls.createApplicationMessage(c.state, unhex(text), impl);
    c.state = out.newState;
    const wire = { privateMessage: out.privateMessage, wireformat: 'mls_private_message', version: 'mls10' };
    return `ok ${hex(mls.encodeMlsMessage(wire))}`;
  },
  async receive(name, message) {
    const c = group(name);
    const m = decodeMessage(message, 'mls_private_message');
    const out = await mls.processPrivateMessage(c.state, m.privateMessage, mls.makePskIndex(c.state, {}), impl);
    c.state = out.newState;
    if (out.kind === 'applicationMessage') return `ok application ${hex(out.message)}`;
    const active = c.state.groupActiveState.kind === 'removedFromGroup' ? 'removed' : 'active';
    return `ok handshake ${epochOf(c.state)} ${active}`;
  },
  async members(name) {
    const c = group(name);
    const rows = [];
    c.state.ratchetTree.forEach((node, i) => {
      if (i % 2 !== 0 || node?.nodeType !== 'leaf') return;
      const ext = node.leaf.extensions.find((e) => e.extensionType === 'application_id');
      const id = ext === undefined ? '-' : (unopaque(ext.extensionData) ?? 'undecodable');
      rows.push(`${i / 2}:${hex(node.leaf.signaturePublicKey)}:${typeof id === 'string' ? id : hex(id)}`);
    });
    return `ok ${rows.join(' ')}`;
  },
  async check(keyPackage) {
    const kp = decodeBareKeyPackage(keyPackage);
    const own = await mls.generateKeyPackage({ credentialType: 'basic', identity: new TextEncoder().encode('checker') },
      capabilities([]), mls.defaultLifetime, [], impl);
    const state = await mls.createGroup(new TextEncoder().encode('check'), own.publicPackage, own.privatePackage, [], impl);
    await mls.createCommit({ state, cipherSuite: impl }, { extraProposals: [{ proposalType: 'add', add: { keyPackage: kp } }] });
    return 'ok';
  },
};

const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
for await (const line of lines) {
  if (line.trim() === '') continue;
  const [op, ...args] = line.trim().split(/\s+/);
  let answer;
  try {
    const handler = handlers[op];
    if (!handler) throw new Error(`unknown request ${op}`);
    // Each handler changes a client only after the library call succeeded.
    answer = await handler(...args);
  } catch (e) {
    answer = `error ${String(e?.message ?? e).replace(/\s+/g, ' ')}`;
  }
  process.stdout.write(answer + '\n');
}
