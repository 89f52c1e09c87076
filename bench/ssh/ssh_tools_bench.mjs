// SSH tool latency and memory through MCP over stdio, next to OpenSSH's client on the same sshd.
//
//   node bench/ssh/ssh_tools_bench.mjs <build dir>      (as root: it runs sshd on loopback)
//
// 1. ssh_exec of `true` on an open handle, 200 calls: median and p99, next to
//    `ssh -S <control socket> host true` on a multiplexed master connection.
// 2. ssh_connect + ssh_exec `echo` + ssh_close, 20 rounds, next to `ssh host echo`.
// 3. Resident memory of the server with 100 open SSH handles, per handle.
// Each side checks what it timed: the exec's output and exit code.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { binaryOf, fmt, loginKey, mcpClient, ms, startSshd, stats, testAccount } from './mcp_bench_lib.mjs';

const binary = binaryOf(process.argv[2], 'usage: node ssh_tools_bench.mjs <build dir>');

const account = testAccount();
const sshd = await startSshd({ config: ['MaxSessions 200', 'MaxStartups 200'] });
const { home, key, cleanup } = loginKey(sshd);
try {
  const control = path.join(home, 'ctl');
  const sshArgs = ['-F', '/dev/null', '-i', key, '-p', String(sshd.port), '-o', 'StrictHostKeyChecking=no',
    '-o', `UserKnownHostsFile=${path.join(home, 'known_hosts')}`, '-o', 'BatchMode=yes', `${account.user}@127.0.0.1`];
  const ssh = (extra, command) => {
    const r = spawnSync('ssh', [...extra, ...sshArgs, command], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`ssh failed: ${r.stderr}`);
    return r.stdout;
  };

  const { client, transport, tool } = await mcpClient(binary, [], home);
  const login = { host: '127.0.0.1', port: sshd.port, username: account.user, privateKeyPath: key };

  // 1. exec on an open handle
  const { sshHandle } = await tool('ssh_connect', login);
  for (let i = 0; i < 10; i++) await tool('ssh_exec', { sshHandle, command: 'true' });
  const ours = [];
  for (let i = 0; i < 200; i++) {
    const t0 = process.hrtime.bigint();
    const r = await tool('ssh_exec', { sshHandle, command: 'true' });
    ours.push(ms(t0));
    if (r.exitCode !== 0) throw new Error('exec of true did not report 0');
  }
  spawnSync('ssh', ['-o', 'ControlMaster=yes', '-o', 'ControlPersist=60', '-S', control, '-fN', ...sshArgs]);
  for (let i = 0; i < 10; i++) ssh(['-S', control], 'true');
  const theirs = [];
  for (let i = 0; i < 200; i++) {
    const t0 = process.hrtime.bigint();
    ssh(['-S', control], 'true');
    theirs.push(ms(t0));
  }
  spawnSync('ssh', ['-S', control, '-O', 'exit', ...sshArgs]);
  console.log(`ssh_exec true over MCP stdio:        ${fmt(stats(ours))}`);
  console.log(`ssh -S <control socket> host true:   ${fmt(stats(theirs))}`);
  await tool('ssh_close', { sshHandle });

  // 2. connect + exec + close
  const oursRound = [];
  const theirsRound = [];
  for (let i = 0; i < 20; i++) {
    let t0 = process.hrtime.bigint();
    const c = await tool('ssh_connect', login);
    const r = await tool('ssh_exec', { sshHandle: c.sshHandle, command: 'echo hi' });
    await tool('ssh_close', { sshHandle: c.sshHandle });
    oursRound.push(ms(t0));
    if (r.stdout !== 'hi\n') throw new Error('echo output differs');
    t0 = process.hrtime.bigint();
    if (ssh([], 'echo hi') !== 'hi\n') throw new Error('ssh echo output differs');
    theirsRound.push(ms(t0));
  }
  const a = stats(oursRound);
  const b = stats(theirsRound);
  console.log(`connect+exec echo+close over MCP:    ${fmt(a)}`);
  console.log(`ssh host echo:                       ${fmt(b)}  (ratio of medians ${(a.median / b.median).toFixed(2)})`);

  // 3. memory per open handle
  const rss = () => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${transport.pid}/status`, 'utf8'))[1]);
  const before = rss();
  const open = [];
  for (let i = 0; i < 100; i++) open.push((await tool('ssh_connect', login)).sshHandle);
  const after = rss();
  console.log(`resident memory: ${before} KiB before, ${after} KiB with 100 handles, ${((after - before) / 100).toFixed(1)} KiB per handle`);
  for (const h of open) await tool('ssh_close', { sshHandle: h });
  await client.close();
} finally {
  await sshd.stop();
  cleanup();
}
