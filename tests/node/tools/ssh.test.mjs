// The SSH tools end to end: the MCP SDK's client drives tarnwell-mcp (stdio, and HTTP for
// concurrency) against real sshd and dropbear on loopback.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { sandbox, handles, startHttp } from '../app/fixture.mjs';
import { startSshd, startDropbear, testAccount, sshdUnavailableReason, dropbearUnavailableReason } from '../lib/sshd.mjs';
import { toolCalls, stdioClient } from '../lib/tools.mjs';

const skip = sshdUnavailableReason() ?? false;
const results = []; // every tool result text of the run, for the secret check

const { call, ok, fails } = toolCalls({ onResult: (r) => results.push(r.content?.[0]?.text ?? '') });

function fingerprints(server, dir) {
  return ['ed25519', 'ecdsa', 'rsa'].map((t) => {
    const file = path.join(dir, `host_${t}.pub`);
    fs.writeFileSync(file, `${server.hostPublicKey(t)}\n`);
    return execFileSync('ssh-keygen', ['-lf', file], { encoding: 'utf8' }).split(' ')[1];
  });
}
// SIGKILL to every process holding a TCP socket on `port`: the listener and the per-connection
// server processes (which leave the listener's process group).
function killServerOn(port) {
  const hex = `:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  const inodes = new Set();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    for (const line of fs.readFileSync(table, 'utf8').split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f[1]?.endsWith(hex)) inodes.add(`socket:[${f[9]}]`);
    }
  }
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      if (fs.readdirSync(`/proc/${pid}/fd`).some((fd) => inodes.has(fs.readlinkSync(`/proc/${pid}/fd/${fd}`)))) {
        process.kill(Number(pid), 'SIGKILL');
      }
    } catch {
      // gone, or not ours to look at
    }
  }
}

// Command lines of this machine's processes that match `pattern` (the test's sshd is local).
function running(pattern) {
  const out = [];
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean).join(' ');
      if (pattern.test(cmd)) out.push(cmd);
    } catch {
      // gone meanwhile
    }
  }
  return out;
}
async function until(predicate, ms = 5000) {
  const deadline = Date.now() + ms;
  while (!predicate()) {
    if (Date.now() > deadline) assert.fail('condition not reached in time');
    await new Promise((r) => setTimeout(r, 20));
  }
}
// No process of the command is left (within a short bound for the server to reap it).
async function gone(pattern) {
  await until(() => running(pattern).length === 0, 3000).catch(() => assert.fail(`still running: ${running(pattern)}`));
}

// Polls shell_read until `pattern` shows in what was read; returns all of it.
async function readUntil(client, shellHandle, pattern, ms = 10000) {
  let text = '';
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    const r = await call(client, 'shell_read', { shellHandle });
    if (r.isError) break;
    text += r.structuredContent.stdout + r.structuredContent.stderr;
    if (pattern.test(text)) return text;
    await new Promise((res) => setTimeout(res, 50));
  }
  assert.fail(`no ${pattern} in shell output: ${JSON.stringify(text)}`);
}

describe('SSH tools against sshd over stdio', { skip }, () => {
  let sshd;
  let box;
  let client;
  let account;
  let conn;
  const keys = {};

  before(async () => {
    account = testAccount();
    sshd = await startSshd({ config: ['KbdInteractiveAuthentication yes'] });
    box = sandbox();
    // One key of each file format, the encrypted ones under the passphrase "sesame".
    const k = (name, args) => {
      const file = path.join(box.home, name);
      execFileSync('ssh-keygen', ['-q', '-C', '', '-f', file, ...args]);
      sshd.authorizeKey(fs.readFileSync(`${file}.pub`, 'utf8').trim());
      return file;
    };
    keys.openssh = k('id_ed25519', ['-t', 'ed25519', '-N', '']);
    keys.opensshEncrypted = k('id_ecdsa', ['-t', 'ecdsa', '-N', 'sesame']);
    keys.pem = k('id_rsa_pem', ['-t', 'rsa', '-b', '2048', '-m', 'PEM', '-N', '']);
    keys.pemEncrypted = k('id_rsa_pem_enc', ['-t', 'rsa', '-b', '2048', '-m', 'PEM', '-N', 'sesame']);
    keys.ssh2 = path.join(box.home, 'id_ssh2');
    execFileSync('puttygen', [keys.pem, '-O', 'private-sshcom', '-o', keys.ssh2]);
    client = await stdioClient(box, 'ssh-tools-test', { onStderr: (c) => results.push(c.toString()) });
    conn = { host: sshd.host, port: sshd.port, username: account.user, password: account.password };
  });

  after(async () => {
    await client?.close();
    await sshd?.stop();
    for (const root of [box?.home]) {
      if (!root) continue;
      for (const f of fs.readdirSync(root, { recursive: true })) {
        const p = path.join(root, String(f));
        if (fs.statSync(p).isFile() && !/^id_/.test(path.basename(p))) results.push(fs.readFileSync(p, 'utf8'));
      }
    }
    box?.remove();
  });

  test('connects by password, keyboard-interactive and every key-file format', async () => {
    const byPassword = await ok(client, 'ssh_connect', conn);
    assert.equal(byPassword.authenticated, true);
    assert.ok(byPassword.remotePublicKeys.includes('ssh-ed25519'));
    assert.deepEqual(Object.keys(byPassword), ['sshHandle', 'host', 'port', 'authenticated', 'remotePublicKeys', 'halvardAttempted', 'halvardCertAttempted', 'fallbackAuthenticationUsed']);
    const status = await ok(client, 'ssh_status', { sshHandle: byPassword.sshHandle });
    assert.match(status.remoteIdentification, /^SSH-2\.0-OpenSSH/);
    assert.equal(status.connected, true);

    const sshdKbd = await startSshd({ config: ['PasswordAuthentication no', 'KbdInteractiveAuthentication yes'] });
    try {
      const kbd = await ok(client, 'ssh_connect', { ...conn, port: sshdKbd.port, keyboardInteractivePassword: true });
      assert.equal(kbd.authenticated, true);
      await ok(client, 'ssh_close', { sshHandle: kbd.sshHandle });
    } finally {
      await sshdKbd.stop();
    }

    for (const [name, file, passphrase] of [
      ['openssh', keys.openssh],
      ['openssh encrypted', keys.opensshEncrypted, 'sesame'],
      ['pem', keys.pem],
      ['pem encrypted', keys.pemEncrypted, 'sesame'],
      ['ssh2', keys.ssh2],
    ]) {
      const r = await ok(client, 'ssh_connect', { host: sshd.host, port: sshd.port, username: account.user, privateKeyPath: file, ...(passphrase ? { privateKeyPassphrase: passphrase } : {}) });
      assert.equal(r.authenticated, true, name);
      await ok(client, 'ssh_close', { sshHandle: r.sshHandle });
    }
  });

  test('each connect failure names what went wrong', async () => {
    const closed = await startSshd();
    const closedPort = closed.port;
    await closed.stop();
    assert.match(await fails(client, 'ssh_connect', { ...conn, host: 'no-such-host.invalid' }), /^ssh_connect failed: Unknown host no-such-host\.invalid$/);
    assert.match(await fails(client, 'ssh_connect', { ...conn, port: closedPort, connectTimeoutMs: 5000 }), new RegExp(`^ssh_connect failed: Failed to connect to 127\\.0\\.0\\.1:${closedPort}$`));
    assert.match(await fails(client, 'ssh_connect', { ...conn, password: 'wrong' }), /^ssh_connect failed: Authentication failed/);
    assert.match(await fails(client, 'ssh_connect', { ...conn, privateKeyPath: path.join(box.home, 'missing') }), /^ssh_connect failed: /);
    assert.equal((await handles(client)).ssh.filter((h) => h.port === closedPort).length, 0);
  });

  test('a wrong passphrase is named as such', async () => {
    assert.match(
      await fails(client, 'ssh_connect', { host: sshd.host, port: sshd.port, username: account.user, privateKeyPath: keys.opensshEncrypted, privateKeyPassphrase: 'not-the-passphrase' }),
      /^ssh_connect failed: .*The passphrase supplied was invalid!/,
    );
  });

  test('a changed host key is refused, naming host, key type and fingerprint', async () => {
    const other = await startSshd();
    try {
      // A recorded key for this host and port that the server does not have.
      const fake = path.join(box.home, 'fake_host');
      execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', '', '-f', fake]);
      const recorded = fs.readFileSync(`${fake}.pub`, 'utf8').trim().split(' ').slice(0, 2).join(' ');
      fs.mkdirSync(path.join(box.home, '.ssh'), { recursive: true });
      fs.appendFileSync(path.join(box.home, '.ssh', 'known_hosts'), `[127.0.0.1]:${other.port} ${recorded}\n`);
      const error = await fails(client, 'ssh_connect', { ...conn, port: other.port });
      assert.match(error, /^ssh_connect failed: /);
      assert.match(error, new RegExp(`127\\.0\\.0\\.1`));
      assert.match(error, /ssh-ed25519|ecdsa-sha2-nistp256|rsa-sha2-512|rsa-sha2-256|ssh-rsa/);
      assert.ok(fingerprints(other, box.home).some((f) => error.includes(f)), error);
    } finally {
      await other.stop();
    }
  });

  test('a state folder of another user that others can write fails the connect, naming it', { skip: process.getuid() !== 0 && 'needs root to give the folder away' }, async () => {
    const dir = path.join(box.home, '.halvard-mcp');
    fs.mkdirSync(dir, { recursive: true });
    const { uid, gid, mode } = fs.statSync(dir);
    // Anyone may have put a line there: it pins nothing, and no key recorded there would stay.
    fs.chownSync(dir, 65534, 65534);
    fs.chmodSync(dir, 0o777);
    try {
      const error = await fails(client, 'ssh_connect', conn);
      assert.equal(error, `ssh_connect failed: The host key of [${sshd.host}]:${sshd.port} cannot be checked: Refusing to use ${dir}: ` +
        'other users can write to it and it belongs to another user; make it private (chmod 700) or choose another folder');
    } finally {
      fs.chownSync(dir, uid, gid);
      fs.chmodSync(dir, mode & 0o7777);
    }
    await ok(client, 'ssh_close', { sshHandle: (await ok(client, 'ssh_connect', conn)).sshHandle });
  });

  test('the certificate beside a key is read bounded and never waited on', async () => {
    const dir = fs.mkdtempSync(path.join(box.home, 'cert-'));
    const key = path.join(dir, 'id');
    execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', '', '-f', key]);
    sshd.authorizeKey(fs.readFileSync(`${key}.pub`, 'utf8').trim());
    execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', '', '-f', path.join(dir, 'ca')]);
    execFileSync('ssh-keygen', ['-q', '-s', path.join(dir, 'ca'), '-I', 'test', '-n', account.user, `${key}.pub`]);
    const login = { host: sshd.host, port: sshd.port, username: account.user, privateKeyPath: key, connectTimeoutMs: 5000 };
    const peak = () => Number(/VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${client.transport.pid}/status`, 'utf8'))[1]) * 1024;
    const connectOnce = async (what) => {
      const start = Date.now();
      const r = await ok(client, 'ssh_connect', login);
      assert.ok(Date.now() - start < 6000, `${what}: took ${Date.now() - start} ms`);
      await ok(client, 'ssh_close', { sshHandle: r.sshHandle });
    };

    // A sparse 400 MB file in its place is not read (the key alone logs in).
    fs.renameSync(`${key}-cert.pub`, path.join(dir, 'cert'));
    fs.writeFileSync(`${key}-cert.pub`, '');
    fs.truncateSync(`${key}-cert.pub`, 400 * 1024 * 1024);
    const before = peak();
    await connectOnce('sparse certificate');
    assert.ok(peak() - before < 64 * 1024 * 1024, `peak resident memory grew by ${peak() - before} bytes`);

    // A link that flips between the certificate and a FIFO: no call waits on the FIFO.
    fs.rmSync(`${key}-cert.pub`);
    execFileSync('mkfifo', [path.join(dir, 'fifo')]);
    const flipper = spawn('python3', ['-c', `
import os, sys
link, tmp = sys.argv[1], sys.argv[1] + '.tmp'
while True:
    for target in ('fifo', 'cert'):
        try:
            os.remove(tmp)
        except FileNotFoundError:
            pass
        os.symlink(target, tmp)
        os.replace(tmp, link)
`, `${key}-cert.pub`], { cwd: dir, stdio: 'ignore' });
    try {
      for (let i = 0; i < 30; i++) await connectOnce(`flipping certificate, round ${i + 1}`);
    } finally {
      flipper.kill('SIGKILL');
    }
  });

  test('exec returns both streams, exit codes and large output whole', async () => {
    const { sshHandle } = await ok(client, 'ssh_connect', conn);
    for (const code of [0, 1, 255]) {
      const r = await ok(client, 'ssh_exec', { sshHandle, command: `echo out; echo err >&2; exit ${code}` });
      assert.equal(r.stdout, 'out\n');
      assert.equal(r.stderr, 'err\n');
      assert.equal(r.exitCode, code);
      assert.equal(r.succeeded, code === 0);
    }
    // The result carries the output twice (text and structured content) within one message
    // of at most 8 MiB: up to 3 MiB of output together comes back whole.
    const big = await ok(client, 'ssh_exec', { sshHandle, command: 'head -c 3000000 /dev/zero | tr "\\0" x; head -c 100000 /dev/zero | tr "\\0" y >&2' });
    assert.equal(big.stdout.length, 3000000);
    assert.equal(big.stderr.length, 100000);
    assert.equal(big.exitCode, 0);

    const utf8 = await ok(client, 'ssh_exec', { sshHandle, command: "printf 'caf\\303\\251 \\342\\202\\254'" });
    assert.equal(utf8.stdout, 'café €');
    const latin = await ok(client, 'ssh_exec', { sshHandle, command: "printf 'caf\\351'", charset: 'ISO-8859-1' });
    assert.equal(latin.stdout, 'café');

    for (let i = 0; i < 20; i++) {
      const r = await ok(client, 'ssh_exec', { sshHandle, command: `exit ${i}` });
      assert.equal(r.exitCode, i);
    }
    const killed = await ok(client, 'ssh_exec', { sshHandle, command: 'echo before; kill -KILL $$' });
    assert.equal(killed.stdout, 'before\n');
    assert.equal(killed.exitCode, -2147483648);
    assert.equal(killed.succeeded, false);
    const cd = await ok(client, 'ssh_exec', { sshHandle, command: 'cd /tmp; pwd' });
    assert.equal(cd.stdout, '/tmp\n');
    assert.notEqual((await ok(client, 'ssh_exec', { sshHandle, command: 'pwd' })).stdout, '/tmp\n');
  });

  test('a timed-out exec leaves the handle usable', async () => {
    const { sshHandle } = await ok(client, 'ssh_connect', conn);
    const start = Date.now();
    assert.equal(await fails(client, 'ssh_exec', { sshHandle, command: 'sleep 20', timeoutMs: 1500 }), 'ssh_exec timed out after 1500 ms.');
    assert.ok(Date.now() - start < 5000);
    const r = await ok(client, 'ssh_exec', { sshHandle, command: 'echo still' });
    assert.equal(r.stdout, 'still\n');
  });

  test('the idle limit does not cut a silent command inside its time-out, and applies again after', async () => {
    const { sshHandle } = await ok(client, 'ssh_connect', { ...conn, idleConnectionTimeoutSeconds: 1 });
    const r = await ok(client, 'ssh_exec', { sshHandle, command: 'sleep 3; echo done', timeoutMs: 10000 });
    assert.equal(r.stdout, 'done\n');
    assert.equal(r.exitCode, 0);
    const idleFrom = Date.now();
    for (;;) {
      if (!(await ok(client, 'ssh_status', { sshHandle })).connected) break;
      assert.ok(Date.now() - idleFrom < 6000, 'the idle connection was never ended');
      await new Promise((res) => setTimeout(res, 100));
    }
    assert.ok(Date.now() - idleFrom >= 1000, `ended after ${Date.now() - idleFrom} ms`);
    // What the README says a cut connection answers.
    assert.equal((await ok(client, 'ssh_status', { sshHandle })).authenticated, false);
    assert.equal(await fails(client, 'ssh_exec', { sshHandle, command: 'true' }), 'ssh_exec failed: Not connected.');
    assert.equal(await fails(client, 'shell_open', { sshHandle }), `SSH handle is closed or disconnected; open a new SSH connection: ${sshHandle}`);
    await ok(client, 'ssh_close', { sshHandle });
  });

  test('output past the limit fails the call, ends the command and keeps the session', async () => {
    const { sshHandle } = await ok(client, 'ssh_connect', conn);
    for (const mib of [6, 30]) {
      const error = await fails(client, 'ssh_exec', { sshHandle, command: `head -c ${mib * 1048576} /dev/zero | tr "\\0" x` });
      assert.match(error, /^ssh_exec failed: the command produced more than 3145728 bytes of output .*Redirect the output to a file/);
      assert.equal((await ok(client, 'ssh_exec', { sshHandle, command: 'echo next' })).stdout, 'next\n');
    }
    await fails(client, 'ssh_exec', { sshHandle, command: 'exec yes 27182818' });
    await gone(/^yes 27182818$/);
    assert.equal((await ok(client, 'ssh_status', { sshHandle })).connected, true);
  });

  test('output that escapes past one result is refused with the limit of ssh_exec, just below it comes back whole', async () => {
    const { sshHandle } = await ok(client, 'ssh_connect', conn);
    // Each NUL takes 13 bytes of the message: \u0000 in the structured content, \\u0000 in the text.
    const r = await ok(client, 'ssh_exec', { sshHandle, command: 'head -c 600000 /dev/zero' });
    assert.equal(r.stdout.length, 600000);
    assert.ok(/^\0+$/.test(r.stdout));
    for (const command of ['head -c 700000 /dev/zero', 'head -c 300000 /dev/zero; head -c 400000 /dev/zero >&2']) {
      const error = await fails(client, 'ssh_exec', { sshHandle, command });
      assert.match(error, /^ssh_exec failed: the command's output would make the result larger than 8388608 bytes .*Redirect the output to a file/);
    }
    assert.equal((await ok(client, 'ssh_exec', { sshHandle, command: 'echo next' })).stdout, 'next\n');
  });

  test('exec ends what it starts: stdin at EOF, time-out and cancellation end the command', async () => {
    const { sshHandle } = await ok(client, 'ssh_connect', conn);
    // Standard input ends at once: nothing waits for the time-out.
    const start = Date.now();
    assert.equal((await ok(client, 'ssh_exec', { sshHandle, command: 'cat; echo cat-done' })).stdout, 'cat-done\n');
    assert.equal((await ok(client, 'ssh_exec', { sshHandle, command: 'read x; echo "read:$?"' })).stdout, 'read:1\n');
    assert.ok(Date.now() - start < 5000, `took ${Date.now() - start} ms`);

    assert.equal(await fails(client, 'ssh_exec', { sshHandle, command: 'sleep 314.1592', timeoutMs: 800 }), 'ssh_exec timed out after 800 ms.');
    await gone(/^sleep 314\.1592$/);

    const abort = new AbortController();
    const call = client.callTool({ name: 'ssh_exec', arguments: { sshHandle, command: 'sleep 271.828', timeoutMs: 60000 } }, undefined, { signal: abort.signal });
    await until(() => running(/^sleep 271\.828$/).length > 0);
    abort.abort('user gave up');
    await assert.rejects(call);
    await gone(/^sleep 271\.828$/);
    assert.equal((await ok(client, 'ssh_exec', { sshHandle, command: 'echo after' })).stdout, 'after\n');
  });

  test('a shell with a pty: write, read, prompt, exit, output after the end', async () => {
    const { sshHandle } = await ok(client, 'ssh_connect', conn);
    const { shellHandle, mode } = await ok(client, 'shell_open', { sshHandle });
    assert.equal(mode, 'shell');
    await ok(client, 'shell_write', { shellHandle, data: "PS1='tw> '" });
    await readUntil(client, shellHandle, /tw> $/m);
    await ok(client, 'shell_write', { shellHandle, data: 'echo $((6*7))' });
    assert.match(await readUntil(client, shellHandle, /42\r?\n/), /42/);
    await ok(client, 'shell_write', { shellHandle, data: 'echo goodbye; exit' });
    // The channel closes with the shell; what it wrote last can still be read, then the handle goes.
    await new Promise((r) => setTimeout(r, 1000));
    assert.match(await readUntil(client, shellHandle, /goodbye/), /goodbye/);
    let gone = '';
    for (let i = 0; i < 50 && !gone; i++) {
      const r = await call(client, 'shell_read', { shellHandle });
      if (r.isError) gone = r.content[0].text;
      else await new Promise((res) => setTimeout(res, 100));
    }
    assert.equal(gone, `Unknown shellHandle: ${shellHandle}`);
    assert.equal((await handles(client)).shell.filter((h) => h.id === shellHandle).length, 0);
  });

  test('ssh_close closes its shells; the handles resource follows', async () => {
    const { sshHandle } = await ok(client, 'ssh_connect', conn);
    const shells = [await ok(client, 'shell_open', { sshHandle }), await ok(client, 'shell_open', { sshHandle, pty: false, command: 'cat' })];
    let h = await handles(client);
    assert.ok(h.ssh.some((e) => e.id === sshHandle && e.connected && e.authenticated && e.port === sshd.port));
    for (const s of shells) assert.ok(h.shell.some((e) => e.id === s.shellHandle));
    await ok(client, 'ssh_close', { sshHandle });
    h = await handles(client);
    assert.ok(!h.ssh.some((e) => e.id === sshHandle));
    for (const s of shells) {
      assert.ok(!h.shell.some((e) => e.id === s.shellHandle));
      assert.equal(await fails(client, 'shell_write', { shellHandle: s.shellHandle, data: 'x' }), `Unknown shellHandle: ${s.shellHandle}`);
    }
    assert.equal(await fails(client, 'ssh_exec', { sshHandle, command: 'true' }), `Unknown sshHandle: ${sshHandle}`);
  });

  test('the server killed during an exec: a clear error within the deadline', async () => {
    const doomed = await startSshd();
    try {
      const { sshHandle } = await ok(client, 'ssh_connect', { ...conn, port: doomed.port });
      setTimeout(() => killServerOn(doomed.port), 500);
      const start = Date.now();
      const error = await fails(client, 'ssh_exec', { sshHandle, command: 'sleep 30', timeoutMs: 15000 });
      assert.match(error, /^ssh_exec failed: /);
      assert.ok(Date.now() - start < 5000, `took ${Date.now() - start} ms`);
      const status = await ok(client, 'ssh_status', { sshHandle });
      assert.equal(status.connected, false);
      assert.equal(await fails(client, 'shell_open', { sshHandle }), `SSH handle is closed or disconnected; open a new SSH connection: ${sshHandle}`);
      await ok(client, 'ssh_close', { sshHandle });
    } finally {
      await doomed.stop();
    }
  });

  test('the password appears in no result and no log line', () => {
    const pw = account.password;
    for (const line of results) assert.ok(!line.includes(pw), `secret in: ${line.slice(0, 200)}`);
    assert.ok(!sshd.readLog().includes(pw));
  });
});

describe('SSH tools against dropbear', { skip: skip || (dropbearUnavailableReason() ?? false) }, () => {
  let server;
  let box;
  let client;

  before(async () => {
    server = await startDropbear();
    box = sandbox();
    client = await stdioClient(box, 'ssh-tools-dropbear');
  });
  after(async () => {
    await client?.close();
    await server?.stop();
    box?.remove();
  });

  test('password login, exec and a shell', async () => {
    const account = testAccount();
    const { sshHandle } = await ok(client, 'ssh_connect', { host: server.host, port: server.port, username: account.user, password: account.password });
    const status = await ok(client, 'ssh_status', { sshHandle });
    assert.match(status.remoteIdentification, /dropbear/i);
    const r = await ok(client, 'ssh_exec', { sshHandle, command: 'echo hi; echo oops >&2; exit 3' });
    assert.deepEqual([r.stdout, r.stderr, r.exitCode], ['hi\n', 'oops\n', 3]);
    // The input's end goes out with the exec request, before dropbear has started the command.
    assert.equal((await ok(client, 'ssh_exec', { sshHandle, command: 'cat; echo cat-done', timeoutMs: 10000 })).stdout, 'cat-done\n');
    const { shellHandle } = await ok(client, 'shell_open', { sshHandle });
    await ok(client, 'shell_write', { shellHandle, data: 'echo dropbear-$((1+1))' });
    await readUntil(client, shellHandle, /dropbear-2/);
    await ok(client, 'ssh_close', { sshHandle });
  });
});

describe('SSH tools over HTTP', { skip }, () => {
  let sshd;
  let http;
  let client;

  before(async () => {
    sshd = await startSshd({ config: ['MaxSessions 20'] });
    http = await startHttp();
    client = new Client({ name: 'ssh-tools-http', version: '1.0.0' });
    await client.connect(new StreamableHTTPClientTransport(new URL(http.url)));
  });
  after(async () => {
    await client?.close();
    await http?.stop();
    await sshd?.stop();
  });

  test('8 concurrent execs on one handle each report their own result', async () => {
    const account = testAccount();
    const { sshHandle } = await ok(client, 'ssh_connect', { host: sshd.host, port: sshd.port, username: account.user, password: account.password });
    const runs = await Promise.all(
      Array.from({ length: 8 }, (_, i) => ok(client, 'ssh_exec', { sshHandle, command: `sleep 0.2; echo run-${i}; exit ${i}` })),
    );
    runs.forEach((r, i) => {
      assert.equal(r.stdout, `run-${i}\n`);
      assert.equal(r.exitCode, i);
    });
    assert.ok(!http.stderr().includes(account.password));
  });

  test('output up to the limit comes back whole, more is refused in one small message', async () => {
    const account = testAccount();
    const { sshHandle } = await ok(client, 'ssh_connect', { host: sshd.host, port: sshd.port, username: account.user, password: account.password });
    const r = await ok(client, 'ssh_exec', { sshHandle, command: 'head -c 3145000 /dev/zero | tr "\\0" x; echo done >&2' });
    assert.equal(r.stdout.length, 3145000);
    assert.ok(/^x+$/.test(r.stdout));
    assert.equal(r.stderr, 'done\n');
    assert.equal(r.exitCode, 0);
    const error = await fails(client, 'ssh_exec', { sshHandle, command: 'head -c 8388608 /dev/zero | tr "\\0" x' });
    assert.match(error, /more than 3145728 bytes/);
  });
});
