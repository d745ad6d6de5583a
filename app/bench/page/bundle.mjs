// The page's script bundle beside a reference built in the same run by the same toolchain: a
// page that renders one element with React 18 and its DOM renderer and nothing else. What ours
// weighs beyond it is the page's own code and the framework's page-side client.
//   node app/bench/page/bundle.mjs
//
// Both are built here from the sources into folders of their own, so a stale dist/ is never
// read. Sizes are bytes as served and as Brotli (the form the program embeds).
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, constants } from 'node:zlib';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const ui = path.join(root, 'ui');
const { build } = await import(path.join(ui, 'node_modules/vite/dist/node/index.js'));

// Inside ui/node_modules, so that the reference page finds the same React as ours.
const scratch = mkdtempSync(path.join(ui, 'node_modules/.brimtala-bundle-bench-'));

async function scriptBytes(options) {
  const outDir = path.join(scratch, `out-${options.name}`);
  await build({ ...options.vite, logLevel: 'error', build: { outDir, emptyOutDir: true } });
  const assets = path.join(outDir, 'assets');
  const scripts = readdirSync(assets).filter((f) => f.endsWith('.js'));
  if (scripts.length !== 1) throw new Error(`${options.name}: ${scripts.length} scripts in ${assets}`);
  return readFileSync(path.join(assets, scripts[0]));
}

function reactOnlyPage() {
  const dir = path.join(scratch, 'react-only');
  mkdirSync(dir);
  writeFileSync(
    path.join(dir, 'index.html'),
    '<!doctype html><html><body><div id="root"></div><script type="module" src="/main.jsx"></script></body></html>',
  );
  writeFileSync(
    path.join(dir, 'main.jsx'),
    [
      "import React from 'react';",
      "import ReactDOM from 'react-dom/client';",
      "ReactDOM.createRoot(document.getElementById('root')).render(<React.StrictMode><div /></React.StrictMode>);",
    ].join('\n'),
  );
  return dir;
}

const brotli = (bytes) =>
  brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;

try {
  // The page's own configuration (plugins, no code splitting), for both builds.
  const configFile = path.join(ui, 'vite.config.ts');
  const ours = await scriptBytes({ name: 'page', vite: { root: ui, configFile } });
  const reference = await scriptBytes({
    name: 'react-only',
    vite: { root: reactOnlyPage(), configFile },
  });
  const row = (name, b) => console.log(`  ${name}: ${b.length} bytes, brotli ${brotli(b)}`);
  row('page script', ours);
  row('reference (React 18 + DOM renderer alone)', reference);
  const diff = ours.length - reference.length;
  const diffBr = brotli(ours) - brotli(reference);
  console.log(`page beyond the reference: ${diff} bytes, brotli ${diffBr}`);
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
