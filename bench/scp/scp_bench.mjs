// SCP copies of 1 GiB through MCP over stdio, next to OpenSSH's scp (its default SFTP mode and
// the legacy protocol, -O) on the same sshd with the same cipher.
//
//   node bench/scp/scp_bench.mjs <build dir> [MiB]      (as root: it runs sshd on loopback)
//
// What each side includes, so the rows compare like with like:
// - Every copy has a logged-in connection of its own, made before the timing starts: ours an
//   ssh_connect, OpenSSH's a ControlMaster (ssh -M -N) that scp is multiplexed over
//   (-o ControlPath). Timed: the copy itself (ours one tool call through MCP, JSON-RPC included;
//   OpenSSH one scp run, its process start included).
// - Client CPU and context switches per GiB are of the whole client, over the copy: ours the
//   tarnwell-mcp process (/proc, every thread); OpenSSH's the master (/proc) plus scp and the
//   mux client ssh it runs (their rusage, through /usr/bin/time).
// - sshd's CPU is not reported: its reaped children (the earlier measure) held about the same
//   few hundredths of a second for 128 MiB as for 1 GiB, the login only, as the session's
//   process is not reaped through them.
// Each copy is checked: size and a SHA-256 of the copied file.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { binaryOf, Client, startSshd, StdioClientTransport, testAccount } from '../ssh/mcp_bench_lib.mjs';

const binary = binaryOf(process.argv[2], 'usage: node scp_bench.mjs <build dir> [MiB]');
const MIB = Number(process.argv[3] ?? 1024);
const CIPHER = 'aes128-gcm@openssh.com';
const TICK = 100; // USER_HZ

// CPU seconds of a running process, every thread.
function cpu(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const v = f.slice(f.lastIndexOf(')') + 2).split(' ').map(Number);
  return (v[11] + v[12]) / TICK;
}
// Voluntary plus involuntary context switches of a running process, every thread.
function switches(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return [...status.matchAll(/^(?:non)?voluntary_ctxt_switches:\s*(\d+)/gm)].reduce((n, m) => n + Number(m[1]), 0);
}
// The same summed over the threads alive now (a thread that ended takes its count with it).
function threadSwitches(pid) {
  return fs.readdirSync(`/proc/${pid}/task`).reduce((n, t) => {
    try { return n + switches(`${pid}/task/${t}`); } catch { return n; }
  }, 0);
}
function sha(file) {
  const h = crypto.createHash('sha256');
  const fd = fs.openSync(file, 'r');
  const buf = Buffer.alloc(1 << 20);
  for (let n; (n = fs.readSync(fd, buf, 0, buf.length, null)) > 0;) h.update(buf.subarray(0, n));
  fs.closeSync(fd);
  return h.digest('hex');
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

  const record = (who, direction, seconds, client, file) => {
    if (fs.statSync(file).size !== MIB * 1048576 || sha(file) !== digest) throw new Error(`${who} ${direction}: copy differs`);
    fs.rmSync(file);
    rows.push({ who, direction, seconds, mibps: MIB / seconds, clientCpu: client.cpu / gib, clientSwitches: client.switches / gib });
  };

  // OpenSSH's scp, both protocols, each copy over a ControlMaster logged in beforehand.
  const sshArgs = ['-F', '/dev/null', '-i', key, '-c', CIPHER, '-o', 'StrictHostKeyChecking=no',
    '-o', `UserKnownHostsFile=${path.join(home, 'known_hosts')}`, '-o', 'BatchMode=yes', '-o', 'LogLevel=ERROR'];
  const target = `${account.user}@127.0.0.1`;
  let masters = 0;
  const startMaster = async () => {
    const socket = path.join(home, `ctl-${masters++}`);
    const child = spawn('ssh', [...sshArgs, '-p', String(sshd.port), '-M', '-N', '-S', socket, target], { stdio: 'ignore' });
    const exited = new Promise((r) => child.once('exit', r));
    for (let i = 0; i < 200; i++) {
      if (spawnSync('ssh', ['-S', socket, '-O', 'check', 'x'], { stdio: 'ignore' }).status === 0) {
        return { socket, pid: child.pid, stop: async () => { child.kill('SIGTERM'); await exited; } };
      }
      await new Promise((r) => setTimeout(r, 50));
    }
    child.kill('SIGKILL');
    throw new Error('ControlMaster did not start');
  };
  for (const [who, extra] of [['OpenSSH scp (SFTP)', []], ['OpenSSH scp -O', ['-O']]]) {
    for (const [direction, from, to, file] of [
      ['upload', source, `${target}:${rel}/up.bin`, path.join(remoteDir, 'up.bin')],
      ['download', `${target}:${rel}/down.bin`, path.join(home, 'down.bin'), path.join(home, 'down.bin')],
    ]) {
      if (direction === 'download') {
        fs.copyFileSync(source, path.join(remoteDir, 'down.bin'));
        fs.chownSync(path.join(remoteDir, 'down.bin'), uid, gid);
      }
      const master = await startMaster();
      const master0 = { cpu: cpu(master.pid), switches: switches(master.pid) };
      const t0 = process.hrtime.bigint();
      const r = spawnSync('/usr/bin/time', ['-f', '%U %S %w %c', 'scp', '-q', ...extra, ...sshArgs, '-P', String(sshd.port),
        '-o', 'ControlMaster=no', '-o', `ControlPath=${master.socket}`, from, to], { encoding: 'utf8' });
      const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
      const client = { cpu: cpu(master.pid) - master0.cpu, switches: switches(master.pid) - master0.switches };
      await master.stop();
      if (r.status !== 0) throw new Error(`${who}: ${r.stderr}`);
      const [u, s, w, c] = r.stderr.trim().split('\n').pop().split(' ').map(Number);
      client.cpu += u + s;
      client.switches += w + c;
      record(who, direction, seconds, client, file);
    }
  }

  // Ours, through MCP: a connection per copy, as OpenSSH's master.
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
    const client0 = { cpu: cpu(ourPid), switches: threadSwitches(ourPid) };
    const t0 = process.hrtime.bigint();
    if (direction === 'upload') {
      await tool('scp_copy_to', { sshHandle, localPath: 'source.bin', remotePath: `${rel}/up.bin` });
      file = path.join(remoteDir, 'up.bin');
    } else {
      await tool('scp_copy_from', { sshHandle, remotePath: `${rel}/down.bin`, localPath: 'down.bin' });
      file = path.join(home, 'down.bin');
    }
    const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
    const client = { cpu: cpu(ourPid) - client0.cpu, switches: threadSwitches(ourPid) - client0.switches };
    await tool('ssh_close', { sshHandle });
    record('tarnwell-mcp scp tools', direction, seconds, client, file);
  }
  await client.close();

  console.log(`${MIB} MiB over loopback, cipher ${CIPHER}, per GiB: client CPU seconds and context switches`);
  console.log('(login before the timing on both sides: ours ssh_connect, OpenSSH a ControlMaster; client = ours the whole');
  console.log(' tarnwell-mcp process, OpenSSH the master + scp + its mux client)');
  for (const r of rows) {
    console.log(`${r.who.padEnd(24)} ${r.direction.padEnd(8)} ${r.seconds.toFixed(2).padStart(6)} s ${r.mibps.toFixed(0).padStart(5)} MiB/s  client ${r.clientCpu.toFixed(2)} s ${Math.round(r.clientSwitches).toString().padStart(7)} switches`);
  }
} finally {
  await sshd.stop();
  fs.rmSync(home, { recursive: true, force: true });
  fs.rmSync(remoteDir, { recursive: true, force: true });
}
