// SCP copies of 1 GiB through MCP over stdio, next to OpenSSH's scp (its default SFTP mode and
// the legacy protocol, -O) on the same sshd with the same cipher.
//
//   node bench/scp/scp_bench.mjs <build dir> [MiB]      (as root: it runs sshd on loopback)
//
// For each side and direction: wall time, throughput, the client's CPU and the server's CPU
// (sshd's reaped children: the connection's sshd and the scp or sftp-server it ran), per GiB.
// Each copy is checked: size and a SHA-256 of the copied file.
import { execFileSync, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { binaryOf, Client, startSshd, StdioClientTransport, testAccount } from '../ssh/mcp_bench_lib.mjs';

const binary = binaryOf(process.argv[2], 'usage: node scp_bench.mjs <build dir> [MiB]');
const MIB = Number(process.argv[3] ?? 1024);
const CIPHER = 'aes128-gcm@openssh.com';
const TICK = 100; // USER_HZ

// CPU seconds of a process (self) and of its reaped children.
function cpu(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const v = f.slice(f.lastIndexOf(')') + 2).split(' ').map(Number);
  return { self: (v[11] + v[12]) / TICK, children: (v[13] + v[14]) / TICK };
}
function sha(file) {
  const h = crypto.createHash('sha256');
  const fd = fs.openSync(file, 'r');
  const buf = Buffer.alloc(1 << 20);
  for (let n; (n = fs.readSync(fd, buf, 0, buf.length, null)) > 0;) h.update(buf.subarray(0, n));
  fs.closeSync(fd);
  return h.digest('hex');
}
async function settle(pid, before) {
  // The connection's sshd is reaped a moment after the client leaves.
  for (let i = 0; i < 50; i++) {
    await new Promise((r) => setTimeout(r, 100));
    if (cpu(pid).children > before + 0.001) break;
  }
  await new Promise((r) => setTimeout(r, 300));
}

const account = testAccount();
const sshd = await startSshd({ config: [`Ciphers ${CIPHER}`] });
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-scp-bench-'));
const remoteDir = fs.mkdtempSync(path.join(account.home, 'scp-bench-'));
const { uid, gid } = fs.statSync(account.home);
fs.chownSync(remoteDir, uid, gid);
const rel = path.basename(remoteDir);
const rows = [];
try {
  const key = path.join(home, 'id_ed25519');
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', '', '-f', key]);
  sshd.authorizeKey(fs.readFileSync(`${key}.pub`, 'utf8').trim());
  const source = path.join(home, 'source.bin');
  execFileSync('dd', ['if=/dev/urandom', `of=${source}`, 'bs=1M', `count=${MIB}`, 'status=none']);
  const digest = sha(source);
  const gib = MIB / 1024;

  const record = (who, direction, seconds, clientCpu, serverCpu, file) => {
    if (fs.statSync(file).size !== MIB * 1048576 || sha(file) !== digest) throw new Error(`${who} ${direction}: copy differs`);
    fs.rmSync(file);
    rows.push({ who, direction, seconds, mibps: MIB / seconds, clientCpu: clientCpu / gib, serverCpu: serverCpu / gib });
  };

  // OpenSSH's scp, both protocols.
  for (const [who, extra] of [['OpenSSH scp (SFTP)', []], ['OpenSSH scp -O', ['-O']]]) {
    const args = ['-q', ...extra, '-F', '/dev/null', '-i', key, '-P', String(sshd.port), '-c', CIPHER,
      '-o', 'StrictHostKeyChecking=no', '-o', `UserKnownHostsFile=${path.join(home, 'known_hosts')}`, '-o', 'BatchMode=yes'];
    const target = `${account.user}@127.0.0.1`;
    for (const [direction, from, to, file] of [
      ['upload', source, `${target}:${rel}/up.bin`, path.join(remoteDir, 'up.bin')],
      ['download', `${target}:${rel}/down.bin`, path.join(home, 'down.bin'), path.join(home, 'down.bin')],
    ]) {
      if (direction === 'download') {
        fs.copyFileSync(source, path.join(remoteDir, 'down.bin'));
        fs.chownSync(path.join(remoteDir, 'down.bin'), uid, gid);
      }
      const server0 = cpu(sshd.pid).children;
      const t0 = process.hrtime.bigint();
      const r = spawnSync('/usr/bin/time', ['-f', '%U %S', 'scp', ...args, from, to], { encoding: 'utf8' });
      if (r.status !== 0) throw new Error(`${who}: ${r.stderr}`);
      const [u, s] = r.stderr.trim().split('\n').pop().split(' ').map(Number);
      const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
      await settle(sshd.pid, server0);
      record(who, direction, seconds, u + s, cpu(sshd.pid).children - server0, file);
    }
  }

  // Ours, through MCP: one connection per copy so the server's CPU is reaped per copy.
  const transport = new StdioClientTransport({ command: binary, args: [], cwd: home, env: { PATH: process.env.PATH, HOME: home, MCP_UPDATE_CHECK: 'off' }, stderr: 'ignore' });
  const client = new Client({ name: 'scp-bench', version: '1.0.0' });
  await client.connect(transport);
  const tool = async (name, args) => {
    const r = await client.callTool({ name, arguments: args }, undefined, { timeout: 600000 });
    if (r.isError) throw new Error(`${name}: ${r.content[0].text}`);
    return r.structuredContent;
  };
  const ourPid = transport.pid;
  for (const direction of ['upload', 'download']) {
    const { sshHandle } = await tool('ssh_connect', { host: '127.0.0.1', port: sshd.port, username: account.user, privateKeyPath: key });
    let file;
    if (direction === 'download') {
      fs.copyFileSync(source, path.join(remoteDir, 'down.bin'));
      fs.chownSync(path.join(remoteDir, 'down.bin'), uid, gid);
    }
    const server0 = cpu(sshd.pid).children;
    const client0 = cpu(ourPid).self;
    const t0 = process.hrtime.bigint();
    if (direction === 'upload') {
      await tool('scp_copy_to', { sshHandle, localPath: 'source.bin', remotePath: `${rel}/up.bin` });
      file = path.join(remoteDir, 'up.bin');
    } else {
      await tool('scp_copy_from', { sshHandle, remotePath: `${rel}/down.bin`, localPath: 'down.bin' });
      file = path.join(home, 'down.bin');
    }
    const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
    const clientCpu = cpu(ourPid).self - client0;
    await tool('ssh_close', { sshHandle });
    await settle(sshd.pid, server0);
    record('tarnwell-mcp scp tools', direction, seconds, clientCpu, cpu(sshd.pid).children - server0, file);
  }
  await client.close();

  console.log(`${MIB} MiB over loopback, cipher ${CIPHER}, CPU seconds per GiB`);
  for (const r of rows) {
    console.log(`${r.who.padEnd(24)} ${r.direction.padEnd(8)} ${r.seconds.toFixed(2).padStart(6)} s ${r.mibps.toFixed(0).padStart(5)} MiB/s  client ${r.clientCpu.toFixed(2)} s  server ${r.serverCpu.toFixed(2)} s`);
  }
} finally {
  await sshd.stop();
  fs.rmSync(home, { recursive: true, force: true });
  fs.rmSync(remoteDir, { recursive: true, force: true });
}
