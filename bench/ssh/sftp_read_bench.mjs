// A large tool result through the SDK client over stdio: sftp_file_read of 1 MiB in Base64 from a
// real sshd on loopback, next to an SDK McpServer that reads the same file itself and returns the
// same result shape (bench/ssh/sdk_file_read_server.mjs), in one run, calls alternating.
//
//   node bench/ssh/sftp_read_bench.mjs <build dir> [calls] [bytes]   (as root: it runs sshd)
//
// Per call: the time from the request to the first byte of the answer on the server's standard
// output (as the client's pipe sees it), and end to end (until callTool returns the result).
// Per server: its CPU per call. Each side checks what it timed: the byte count and the data.
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { binaryOf, fmt, loginKey, mcpClient, ms, processCpuMs, startSshd, stats, testAccount } from './mcp_bench_lib.mjs';

const binary = binaryOf(process.argv[2], 'usage: node sftp_read_bench.mjs <build dir> [calls] [bytes]');
const calls = Number(process.argv[3] ?? 100);
const size = Number(process.argv[4] ?? 1048576);
const here = path.dirname(fileURLToPath(import.meta.url));

const account = testAccount();
const sshd = await startSshd();
const { home, key, cleanup } = loginKey(sshd);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-sftp-read-'));
try {
  fs.chmodSync(dir, 0o755);
  const file = path.join(dir, 'data.bin');
  const content = crypto.randomBytes(size);
  fs.writeFileSync(file, content, { mode: 0o644 });
  const expected = content.toString('base64');

  // The first chunk on the server's stdout after each request, seen before the SDK reads it.
  const firstByteProbe = (transport) => {
    const probe = { since: 0n, at: 0n };
    transport._process.stdout.prependListener('data', () => {
      if (probe.since && !probe.at) probe.at = process.hrtime.bigint();
    });
    return probe;
  };

  const ours = await mcpClient(binary, [], home);
  const { sshHandle } = await ours.tool('ssh_connect', {
    host: '127.0.0.1', port: sshd.port, username: account.user, privateKeyPath: key,
  });
  const { sftpHandle } = await ours.tool('sftp_open', { sshHandle });
  const oursFile = (await ours.tool('sftp_file_open', { sftpHandle, path: file })).sftpFileHandle;

  const theirs = await mcpClient('node', [path.join(here, 'sdk_file_read_server.mjs')], home);
  const theirsFile = (await theirs.tool('sftp_file_open', { path: file })).sftpFileHandle;

  const sides = [
    { name: 'tarnwell-mcp sftp_file_read (sshd)', mcp: ours, handle: oursFile, first: [], total: [] },
    { name: 'SDK McpServer reading the file', mcp: theirs, handle: theirsFile, first: [], total: [] },
  ];
  for (const side of sides) side.probe = firstByteProbe(side.mcp.transport);

  const readOnce = async (side, record) => {
    side.probe.since = process.hrtime.bigint();
    side.probe.at = 0n;
    const r = await side.mcp.tool('sftp_file_read', { sftpFileHandle: side.handle, offset: 0, length: size, base64: true });
    const done = process.hrtime.bigint();
    if (record) {
      side.first.push(Number(side.probe.at - side.probe.since) / 1e6);
      side.total.push(Number(done - side.probe.since) / 1e6);
    }
    side.probe.since = 0n;
    if (r.bytesRead !== size || r.encoding !== 'base64' || r.data !== expected) {
      throw new Error(`${side.name}: the result differs from the file`);
    }
  };

  for (let i = 0; i < 10; i++) for (const side of sides) await readOnce(side, false);
  // Minor page faults of a process: fresh memory touched (after the name: minflt is field 7).
  const faults = (pid) => {
    const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(text.slice(text.lastIndexOf(')') + 2).split(' ')[7]);
  };
  const cpu0 = sides.map((s) => processCpuMs(s.mcp.transport.pid));
  const faults0 = sides.map((s) => faults(s.mcp.transport.pid));
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < calls; i++) {
    // Alternate who goes first, so neither always follows the other's garbage.
    for (const side of i % 2 ? [...sides].reverse() : sides) await readOnce(side, true);
  }
  const wall = ms(t0);
  const cpu = sides.map((s, i) => (processCpuMs(s.mcp.transport.pid) - cpu0[i]) / calls);
  const faulted = sides.map((s, i) => (faults(s.mcp.transport.pid) - faults0[i]) / calls);

  console.log(`${size} bytes in Base64 per call, ${calls} calls each, alternating; load ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  sides.forEach((side, i) => {
    const total = stats(side.total);
    console.log(`${side.name}:`);
    console.log(`  request -> first byte on stdout: ${fmt(stats(side.first))}`);
    console.log(`  end to end:                      ${fmt(total)}, ${(size / 1e6 / (total.median / 1e3)).toFixed(1)} MB/s`);
    console.log(`  server CPU per call:             ${cpu[i].toFixed(2)} ms, ${faulted[i].toFixed(0)} page faults`);
  });
  console.log(`(both sides: ${wall.toFixed(0)} ms)`);
  await ours.tool('sftp_file_close', { sftpFileHandle: oursFile });
  await ours.tool('ssh_close', { sshHandle });
  await ours.client.close();
  await theirs.client.close();
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
  await sshd.stop();
  cleanup();
}
