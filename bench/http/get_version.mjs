// get_version over Streamable HTTP through the MCP SDK client, against a built tarnwell-mcp:
// the latency of one client's calls in a row (median and p99; the SDK keeps its connection
// alive when the server allows it), then the calls per second that 200 clients, each in its
// own session, complete together.
//
//   node bench/http/get_version.mjs [--binary build/bin/tarnwell-mcp] [--calls 2000]
//                                   [--clients 200] [--seconds 10]
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const require = createRequire(path.join(root, 'tests/node/package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 ? process.argv[at + 1] : fallback;
}
const binary = path.resolve(option('binary', path.join(root, 'build/bin/tarnwell-mcp')));
const calls = Number(option('calls', 2000));
const clients = Number(option('clients', 200));
const seconds = Number(option('seconds', 10));

async function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function awaitListening(port) {
  for (let i = 0; i < 500; ++i) {
    const up = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => { c.destroy(); resolve(true); });
      c.on('error', () => resolve(false));
    });
    if (up) return;
    await new Promise((r) => setTimeout(r, 10));
  }
  throw new Error('server did not start');
}

async function connect(url) {
  const client = new Client({ name: 'bench', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
  return client;
}

async function getVersion(client) {
  const result = await client.callTool({ name: 'get_version', arguments: {} });
  if (result.isError) throw new Error(JSON.stringify(result));
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];
}

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-bench-'));
const port = await freePort();
const server = spawn(binary, ['--mode', 'http', '--port', String(port)], {
  cwd: home,
  env: { HOME: home, PATH: process.env.PATH, MCP_UPDATE_CHECK: 'off' },
  stdio: ['ignore', 'ignore', 'inherit'],
});
try {
  await awaitListening(port);
  const url = `http://127.0.0.1:${port}/mcp`;

  const one = await connect(url);
  for (let i = 0; i < 100; ++i) await getVersion(one);  // warm-up
  const times = [];
  for (let i = 0; i < calls; ++i) {
    const start = process.hrtime.bigint();
    await getVersion(one);
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  await one.close();
  times.sort((a, b) => a - b);
  console.log(`get_version, one client, ${calls} calls: median ${percentile(times, 50).toFixed(3)} ms, ` +
              `p99 ${percentile(times, 99).toFixed(3)} ms`);

  const all = await Promise.all(Array.from({ length: clients }, () => connect(url)));
  let done = 0;
  let errors = 0;
  const end = Date.now() + seconds * 1000;
  const started = Date.now();
  await Promise.all(all.map(async (client) => {
    while (Date.now() < end) {
      try {
        await getVersion(client);
        ++done;
      } catch {
        ++errors;
      }
    }
  }));
  const elapsed = (Date.now() - started) / 1000;
  await Promise.all(all.map((c) => c.close().catch(() => {})));
  console.log(`get_version, ${clients} clients, ${seconds} s: ${(done / elapsed).toFixed(0)} calls/s, ` +
              `${errors} errors`);
} finally {
  server.kill('SIGTERM');
  fs.rmSync(home, { recursive: true, force: true });
}
