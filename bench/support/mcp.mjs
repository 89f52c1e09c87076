// What the node benchmarks share: the MCP SDK and the node test helpers, resolved from
// tests/node where they are installed; the program of the build directory named on the command
// line; latency statistics.
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath, pathToFileURL } from 'node:url';

const nodeTests = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'tests', 'node');
const require = createRequire(path.join(nodeTests, 'package.json'));
const sdk = (p) => pathToFileURL(require.resolve(`@modelcontextprotocol/sdk/${p}`)).href;

export const { Client } = await import(sdk('client/index.js'));
export const { StdioClientTransport } = await import(sdk('client/stdio.js'));

// A module of tests/node by its path there, e.g. 'lib/sshd.mjs'.
export const fromTests = (file) => import(pathToFileURL(path.join(nodeTests, file)).href);

// tarnwell-mcp of the build directory given as the first argument (or TARNWELL_BINARY_DIR);
// without one, prints `usage` and exits.
export function programPath(usage) {
  const buildDir = process.argv[2] ?? process.env.TARNWELL_BINARY_DIR;
  if (!buildDir) {
    console.error(`usage: ${usage}`);
    process.exit(2);
  }
  return path.join(buildDir, 'bin', 'tarnwell-mcp');
}

// Milliseconds since `t0` (a process.hrtime.bigint()).
export const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;
export function stats(samples) {
  const s = [...samples].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { median: at(0.5), p99: at(0.99), n: s.length };
}
export const fmt = ({ median, p99, n }) => `median ${median.toFixed(2)} ms, p99 ${p99.toFixed(2)} ms (n=${n})`;
