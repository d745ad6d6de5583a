// The page's script bundle (dist/assets/*.js) beside the reference of 170 015 bytes:
//   node app/bench/page/bundle.mjs [dist folder]
import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync, brotliCompressSync } from 'node:zlib';

const REFERENCE = 170015;
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const assets = path.join(process.argv[2] ?? path.join(root, 'dist'), 'assets');

const scripts = readdirSync(assets).filter((f) => f.endsWith('.js'));
if (scripts.length === 0) throw new Error(`no script in ${assets}: build the page first`);
let total = 0;
for (const f of scripts) {
  const file = path.join(assets, f);
  const bytes = readFileSync(file);
  total += statSync(file).size;
  console.log(`  ${f}: ${bytes.length} bytes, gzip ${gzipSync(bytes, { level: 9 }).length}, brotli ${brotliCompressSync(bytes).length}`);
}
const diff = total - REFERENCE;
console.log(`script bundle: ${total} bytes, reference ${REFERENCE}: ${diff >= 0 ? '+' : ''}${diff} bytes (${((diff / REFERENCE) * 100).toFixed(1)} %)`);
