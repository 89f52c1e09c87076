// What the SSH tool benchmarks share: the SDK client, the loopback sshd with a fresh login key,
// an MCP client over stdio to a server process, latency statistics and CPU times of processes
// from /proc.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const nodeTests = path.join(here, '..', '..', 'tests', 'node');
export const nodeRequire = createRequire(path.join(nodeTests, 'package.json'));
const sdk = (p) => pathToFileURL(nodeRequire.resolve(`@modelcontextprotocol/sdk/${p}`)).href;
export const { Client } = await import(sdk('client/index.js'));
export const { StdioClientTransport } = await import(sdk('client/stdio.js'));
export const { startSshd, testAccount } = await import(pathToFileURL(path.join(nodeTests, 'lib', 'sshd.mjs')).href);

export const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;

// Median and 99th percentile of latency samples in ms, and their line of the report.
export function stats(samples) {
  const s = [...samples].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { median: at(0.5), p99: at(0.99), n: s.length };
}
export const fmt = ({ median, p99, n }) => `median ${median.toFixed(2)} ms, p99 ${p99.toFixed(2)} ms (n=${n})`;

// The tarnwell-mcp binary of a build directory (argument or TARNWELL_BINARY_DIR).
export function binaryOf(buildDir, usage) {
  const dir = buildDir ?? process.env.TARNWELL_BINARY_DIR;
  if (!dir) {
    console.error(usage);
    process.exit(2);
  }
  return path.resolve(dir, 'bin', 'tarnwell-mcp');
}

// A fresh home folder with an ed25519 login key that `sshd` accepts: { home, key, cleanup }.
export function loginKey(sshd) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-bench-'));
  const key = path.join(home, 'id_ed25519');
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', '', '-f', key]);
  sshd.authorizeKey(fs.readFileSync(`${key}.pub`, 'utf8').trim());
  return { home, key, cleanup: () => fs.rmSync(home, { recursive: true, force: true }) };
}

// An MCP client on `command args` over stdio: { client, transport, tool(name, args) }, where
// tool() fails on an error result and returns the structured content.
export async function mcpClient(command, args, home) {
  const transport = new StdioClientTransport({
    command, args, cwd: home, env: { PATH: process.env.PATH, HOME: home, MCP_UPDATE_CHECK: 'off' }, stderr: 'ignore',
  });
  const client = new Client({ name: 'ssh-bench', version: '1.0.0' });
  await client.connect(transport);
  const tool = async (name, args) => {
    const r = await client.callTool({ name, arguments: args });
    if (r.isError) throw new Error(`${name}: ${r.content[0].text}`);
    return r.structuredContent;
  };
  return { client, transport, tool };
}

const TICK_MS = 1000 / Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());

function statFields(pid) {
  const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  // The command name may hold spaces; the fields after it are plain.
  return text.slice(text.lastIndexOf(')') + 2).split(' ');
}

// CPU milliseconds of a process: its own (all threads), and with `waited` also its children's
// that it has waited for.
export function processCpuMs(pid, { waited = false } = {}) {
  const f = statFields(pid);
  // After the name: state(0) ppid(1) ... utime(11) stime(12) cutime(13) cstime(14)
  const ticks = Number(f[11]) + Number(f[12]) + (waited ? Number(f[13]) + Number(f[14]) : 0);
  return ticks * TICK_MS;
}

// Context switches (voluntary and not) of a process's live threads.
export function contextSwitches(pid) {
  let total = 0;
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const status = fs.readFileSync(`/proc/${pid}/task/${task}/status`, 'utf8');
      for (const m of status.matchAll(/^(?:non)?voluntary_ctxt_switches:\s+(\d+)$/gm)) total += Number(m[1]);
    } catch {
      // the thread ended meanwhile
    }
  }
  return total;
}

// CPU milliseconds of `root` and every process below it, each with its waited children: a
// process tree whose members outlive the measurement (sshd's per-connection processes) and
// whose short-lived children (the commands) are waited for inside it.
export function treeCpuMs(root) {
  const parent = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      parent.set(Number(name), Number(statFields(name)[1]));
    } catch {
      // gone meanwhile
    }
  }
  const inTree = (pid) => {
    for (let p = pid; p > 1; p = parent.get(p) ?? 0) if (p === root) return true;
    return false;
  };
  let total = 0;
  let processes = 0;
  for (const pid of parent.keys()) {
    if (!inTree(pid)) continue;
    try {
      total += processCpuMs(pid, { waited: true });
      ++processes;
    } catch {
      // gone meanwhile
    }
  }
  return { ms: total, processes };
}
