// Every package the page installs must run on the oldest Node.js and npm that the page's own
// `engines` admits (Debian 12's), so that an upgrade which drops them fails here and not there.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import semver from 'semver';

const read = (name) => JSON.parse(readFileSync(new URL(`../${name}`, import.meta.url), 'utf8'));

test('every locked package admits the oldest Node.js and npm the page supports', { timeout: 30000 }, () => {
  const own = read('package.json').engines;
  assert.ok(own?.node, 'package.json names no Node.js in engines');
  const lock = read('package-lock.json');
  const refused = [];
  for (const [tool, range] of Object.entries(own)) {
    const oldest = semver.minVersion(range).version;
    for (const [where, pkg] of Object.entries(lock.packages)) {
      const wanted = where && pkg.engines?.[tool];
      if (wanted && !semver.satisfies(oldest, wanted)) {
        refused.push(`${where} ${pkg.version} wants ${tool} ${wanted}, not ${oldest}`);
      }
    }
  }
  assert.deepEqual(refused, []);
});
