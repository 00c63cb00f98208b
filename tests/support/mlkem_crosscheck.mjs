// Runs ML-KEM-1024 operations through an independent implementation for the
// C++ cross-check tests. Input: a file named on the command line, one request
// per line:
//   keygen <seed hex>          -> <ek hex> <dk hex>
//   encaps <ek hex> <m hex>    -> <ciphertext hex> <shared secret hex>
//   encaps <ek hex>            -> the same, with fresh randomness
//   decaps <dk hex> <ct hex>   -> <shared secret hex>
// Output: one line per request on stdout, or "error <text>" for that line.
import { readFileSync } from 'node:fs';
import { ml_kem1024 } from '@noble/post-quantum/ml-kem.js';

const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (s) => {
  if (!/^([0-9a-f]{2})*$/.test(s)) throw new Error('bad hex');
  return new Uint8Array(Buffer.from(s, 'hex'));
};

const lines = readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.trim() !== '');
const out = [];
for (const line of lines) {
  const [op, a, b] = line.trim().split(/\s+/);
  try {
    if (op === 'keygen') {
      const { publicKey, secretKey } = ml_kem1024.keygen(unhex(a));
      out.push(`${hex(publicKey)} ${hex(secretKey)}`);
    } else if (op === 'encaps') {
      const r = b === undefined ? ml_kem1024.encapsulate(unhex(a)) : ml_kem1024.encapsulate(unhex(a), unhex(b));
      out.push(`${hex(r.cipherText)} ${hex(r.sharedSecret)}`);
    } else if (op === 'decaps') {
      out.push(hex(ml_kem1024.decapsulate(unhex(b), unhex(a))));
    } else {
      out.push(`error unknown operation ${op}`);
    }
  } catch (e) {
    out.push(`error ${String(e.message).replace(/\s+/g, ' ')}`);
  }
}
process.stdout.write(out.join('\n') + '\n');
