// Operations per second of @noble/post-quantum's ML-DSA on this machine, the counterpart of
// mldsa_bench. Run: node bench/mldsa/noble-bench.mjs
import { createRequire } from 'node:module';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { dirname, join } from 'node:path';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '../../tests/node/package.json'));
const { ml_dsa44, ml_dsa87 } = await import(
  pathToFileURL(require.resolve('@noble/post-quantum/ml-dsa.js')).href);

const msg = new Uint8Array(128).fill(0x5a);
const context = new TextEncoder().encode('bench');

function rate(name, fn) {
  for (let i = 0; i < 20; i++) fn(i);  // warm-up
  let n = 0;
  const start = performance.now();
  let now = start;
  while (now - start < 2000) {
    fn(n++);
    now = performance.now();
  }
  console.log(`${name.padEnd(22)} ${(n * 1000 / (now - start)).toFixed(1)} ops/s`);
}

for (const [name, impl] of [['MlDsa44', ml_dsa44], ['MlDsa87', ml_dsa87]]) {
  const seed = new Uint8Array(32);
  rate(`keygen/${name}`, (i) => { seed[0] = i; impl.keygen(seed); });
  const { publicKey, secretKey } = impl.keygen(new Uint8Array(32).fill(1));
  rate(`sign/${name}`, () => impl.sign(msg, secretKey, { context }));
  const sig = impl.sign(msg, secretKey, { context });
  rate(`verify/${name}`, () => impl.verify(sig, msg, publicKey, { context }));
}
