// The host of each URL as the WHATWG URL Standard's reference implementation
// reads it, for the cross-check of the relay client's URL reader. Input: a
// file named on the command line holding a JSON array of URL texts. Output:
// one line, a JSON array with each URL's host as the standard writes it, or
// null where the standard refuses the URL.
import { readFileSync } from 'node:fs';
import { URL } from 'whatwg-url';

const urls = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const hosts = urls.map((u) => {
  try {
    return new URL(u).hostname;
  } catch {
    return null;
  }
});
process.stdout.write(JSON.stringify(hosts) + '\n');
