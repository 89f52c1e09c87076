// Parallel ssh_exec through MCP over stdio: tarnwell-mcp next to an MCP server built on the npm
// ssh2 client (ssh2_mcp_server.mjs), both driven by the same SDK client against one sshd.
//
//   node bench/ssh/parallel_exec_bench.mjs <build dir> [repeats=3] [calls per caller=10]
//   (as root: it runs sshd on loopback)
//
// 32 handles, 10 callers on each handle (320 calls in flight), each caller making its calls
// one after another: calls/s over the whole batch, and CPU per exec of the MCP server process
// (all its threads, from /proc) and of sshd (the listener and every per-connection process with
// the commands it waited for), and the server's context switches per exec (of its threads alive
// at the end). sshd offers only aes128-gcm@openssh.com, curve25519-sha256 and
// ssh-ed25519, so both servers run the same cryptography. Every call checks its exit code 0 and
// empty output. One warm-up batch per side before the timed ones; the sides alternate.
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { binaryOf, contextSwitches, loginKey, mcpClient, processCpuMs, startSshd, testAccount, treeCpuMs } from './mcp_bench_lib.mjs';

const HANDLES = 32;
const CALLERS_PER_HANDLE = 10;
const binary = binaryOf(process.argv[2], 'usage: node parallel_exec_bench.mjs <build dir> [repeats] [calls per caller]');
const repeats = Number(process.argv[3] ?? 3);
const callsPerCaller = Number(process.argv[4] ?? 10);
const comparison = path.join(path.dirname(fileURLToPath(import.meta.url)), 'ssh2_mcp_server.mjs');

const account = testAccount();
const sshd = await startSshd({
  config: [
    `MaxSessions ${CALLERS_PER_HANDLE * 2}`, 'MaxStartups 200',
    'Ciphers aes128-gcm@openssh.com', 'KexAlgorithms curve25519-sha256', 'HostKeyAlgorithms ssh-ed25519',
  ],
});
const { home, key, cleanup } = loginKey(sshd);
const login = { host: '127.0.0.1', port: sshd.port, username: account.user, privateKeyPath: key };

async function batch(tool, handles) {
  const caller = async (sshHandle) => {
    for (let i = 0; i < callsPerCaller; i++) {
      const r = await tool('ssh_exec', { sshHandle, command: 'true' });
      if (r.exitCode !== 0 || r.stdout !== '' || r.stderr !== '') {
        throw new Error(`ssh_exec true returned ${JSON.stringify(r)}`);
      }
    }
  };
  const t0 = process.hrtime.bigint();
  await Promise.all(handles.flatMap((h) => Array.from({ length: CALLERS_PER_HANDLE }, () => caller(h))));
  return Number(process.hrtime.bigint() - t0) / 1e9;
}

async function measure(name, command, args) {
  const { client, transport, tool } = await mcpClient(command, args, home);
  try {
    const handles = [];
    for (let i = 0; i < HANDLES; i++) handles.push((await tool('ssh_connect', login)).sshHandle);
    await batch(tool, handles);
    const server0 = processCpuMs(transport.pid);
    const switches0 = contextSwitches(transport.pid);
    const sshd0 = treeCpuMs(sshd.pid);
    const seconds = await batch(tool, handles);
    const server1 = processCpuMs(transport.pid);
    const switches1 = contextSwitches(transport.pid);
    const sshd1 = treeCpuMs(sshd.pid);
    const calls = HANDLES * CALLERS_PER_HANDLE * callsPerCaller;
    console.log(`${name.padEnd(22)} ${(calls / seconds).toFixed(0).padStart(6)} calls/s   ` +
      `server CPU ${((server1 - server0) / calls).toFixed(3)} ms/exec, ` +
      `${((switches1 - switches0) / calls).toFixed(1)} context switches/exec   ` +
      `sshd CPU ${((sshd1.ms - sshd0.ms) / calls).toFixed(3)} ms/exec (${sshd1.processes} processes)   ` +
      `${calls} calls in ${seconds.toFixed(2)} s`);
    for (const sshHandle of handles) await tool('ssh_close', { sshHandle });
  } finally {
    await client.close();
  }
}

try {
  console.log(`${HANDLES} handles x ${CALLERS_PER_HANDLE} callers x ${callsPerCaller} calls of ssh_exec true; ` +
    `load average ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}, ${os.cpus().length} CPUs`);
  console.log('server CPU and context switches: the MCP server process, all threads (tarnwell-mcp; node running the ssh2 server)');
  console.log('sshd CPU: the sshd listener and its per-connection processes with the commands they waited for');
  for (let r = 0; r < repeats; r++) {
    await measure('tarnwell-mcp', binary, []);
    await measure('ssh2 + McpServer', process.execPath, [comparison]);
  }
  console.log(`load average after: ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
} finally {
  await sshd.stop();
  cleanup();
}
