// The SSH tools against servers that misbehave on purpose (the npm ssh2 server, scripted, and a
// raw TCP peer): each failure must be reported as one, with a text that names its cause, and the
// session must go on.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { sandbox } from '../app/fixture.mjs';
import { toolCalls, stdioClient, hostKeyIn, scriptedServer } from '../lib/tools.mjs';

const PASSWORD = 'pw-' + Math.random().toString(36).slice(2);

const { call, ok, fails } = toolCalls({ timeout: 60000 });

describe('SSH tools against hostile servers', () => {
  let box;
  let client;
  let hostKey;
  const servers = [];

  // An ssh2 server: password logins succeed unless `onAuth` decides; `onSession(accept, reject,
  // info)` handles each session channel.
  async function server({ onAuth, onSession }) {
    const passwordOnly = (ctx) => (ctx.method === 'password' && ctx.password === PASSWORD ? ctx.accept() : ctx.reject(['password']));
    const s = await scriptedServer({ hostKey, onAuth: onAuth ?? passwordOnly, onSession });
    servers.push(s);
    return { host: '127.0.0.1', port: s.address().port, username: 'tester', password: PASSWORD };
  }

  before(async () => {
    box = sandbox();
    hostKey = hostKeyIn(box.home);
    client = await stdioClient(box, 'ssh-hostile-test');
  });
  after(async () => {
    await client?.close();
    for (const s of servers) s.close();
    box?.remove();
  });

  test('data after EOF fails the running exec with that reason; the connection is gone at once', async () => {
    const conn = await server({
      onSession: (accept, reject, c) => {
        const session = accept();
        session.on('exec', (acceptExec) => {
          const stream = acceptExec();
          stream.write('out\n');
          stream.eof();
          c._protocol.channelData(stream.outgoing.id, Buffer.from('late\n'));
          stream.exit(0);
          stream.close();
        });
      },
    });
    const { sshHandle } = await ok(client, 'ssh_connect', conn);
    const error = await fails(client, 'ssh_exec', { sshHandle, command: 'anything', timeoutMs: 10000 });
    assert.match(error, /^ssh_exec failed: .*Channel data received after EOF on channel \d+$/);
    assert.equal((await ok(client, 'ssh_status', { sshHandle })).connected, false);
  });

  test('a refused exec on a channel the server keeps open fails at once; the handle goes on', async () => {
    let sessions = 0;
    const conn = await server({
      onSession: (accept) => {
        const first = ++sessions === 1;
        const session = accept();
        session.on('exec', (acceptExec, rejectExec) => {
          if (first) return rejectExec();
          const stream = acceptExec();
          stream.write('second\n');
          stream.exit(0);
          stream.close();
        });
      },
    });
    const { sshHandle } = await ok(client, 'ssh_connect', conn);
    const start = Date.now();
    const error = await fails(client, 'ssh_exec', { sshHandle, command: 'x', timeoutMs: 8000 });
    assert.equal(error, 'SSH exec request failed.');
    assert.ok(Date.now() - start < 3000, `took ${Date.now() - start} ms`);
    const r = await ok(client, 'ssh_exec', { sshHandle, command: 'y', timeoutMs: 8000 });
    assert.equal(r.stdout, 'second\n');
    assert.equal(r.exitCode, 0);
  });

  test('a refused session channel is named with the server\'s reason, at once', async () => {
    const conn = await server({ onSession: (accept, reject) => reject() });
    const { sshHandle } = await ok(client, 'ssh_connect', conn);
    const start = Date.now();
    const error = await fails(client, 'ssh_exec', { sshHandle, command: 'x', timeoutMs: 8000 });
    assert.match(error, /^ssh_exec failed: The server refused to open the session channel: .*\(reason \d+\)$/);
    assert.ok(Date.now() - start < 3000, `took ${Date.now() - start} ms`);
    assert.equal((await ok(client, 'ssh_status', { sshHandle })).connected, true);
  });

  test('a 1 MiB keyboard-interactive prompt gives its own text', async () => {
    const conn = await server({
      onAuth: (ctx) => {
        if (ctx.method !== 'keyboard-interactive') return ctx.reject(['keyboard-interactive']);
        ctx.prompt([{ prompt: 'x'.repeat(1048576), echo: false }], () => ctx.reject());
      },
      onSession: (accept, reject) => reject(),
    });
    const error = await fails(client, 'ssh_connect', { ...conn, keyboardInteractivePassword: true, connectTimeoutMs: 8000 });
    assert.match(error, /^ssh_connect failed: .*(packet|Packet).*length/);
    assert.doesNotMatch(error, /SSH client has been disconnected!|The connection was closed$/);
  });

  test('a server that asks for the password more often than is answered is named as such', async () => {
    const conn = await server({
      onAuth: (ctx) => {
        if (ctx.method !== 'keyboard-interactive') return ctx.reject(['keyboard-interactive']);
        ctx.prompt(Array.from({ length: 9 }, () => ({ prompt: 'Password: ', echo: false })), () => ctx.reject());
      },
      onSession: (accept, reject) => reject(),
    });
    // The password alone (keyboard-interactive stands in for it), and keyboard-interactive asked for.
    for (const extra of [{}, { keyboardInteractivePassword: true }]) {
      const error = await fails(client, 'ssh_connect', { ...conn, ...extra, connectTimeoutMs: 8000 });
      assert.equal(error, 'ssh_connect failed: The server asks for the password 9 times in one keyboard-interactive request (at most 8 are answered)');
    }
  });

  test('connectTimeoutMs bounds the whole connect and the text names the phase', async () => {
    // A server that offers two methods and answers neither.
    const conn = await server({ onAuth: (ctx) => ctx.method === 'none' && ctx.reject(['password', 'keyboard-interactive']), onSession: (accept, reject) => reject() });
    let start = Date.now();
    let error = await fails(client, 'ssh_connect', { ...conn, keyboardInteractivePassword: true, connectTimeoutMs: 1500 });
    assert.ok(Date.now() - start < 2500, `took ${Date.now() - start} ms`);
    assert.match(error, /^ssh_connect failed: The connection to 127\.0\.0\.1:\d+ timed out after 1500 ms during authentication \(no answer to password\)$/);
    // A peer that accepts the connection and says nothing.
    const mute = net.createServer((sock) => sock.on('error', () => {}));
    await new Promise((resolve) => mute.listen(0, '127.0.0.1', resolve));
    servers.push(mute);
    start = Date.now();
    error = await fails(client, 'ssh_connect', { host: '127.0.0.1', port: mute.address().port, username: 'u', password: 'p', connectTimeoutMs: 1000 });
    assert.ok(Date.now() - start < 2000, `took ${Date.now() - start} ms`);
    assert.match(error, /^ssh_connect failed: The connection to 127\.0\.0\.1:\d+ timed out after 1000 ms during the identification exchange/);
  });

  test('a write into a shut window fails after the send time-out; shell_close wakes it as a close', async () => {
    // A program of its own, with a short send time-out from its settings file.
    const own = sandbox();
    fs.writeFileSync(path.join(own.home, 'ssh.cfg'), 'ChannelSendTimeoutMs 1500\n');
    const shortClient = await stdioClient(own, 'ssh-hostile-window');
    try {
      const conn = await server({
        onSession: (accept, reject, c) => {
          // Confirms the session with a window of 0 and never adjusts it.
          const confirm = c._protocol.channelOpenConfirm;
          c._protocol.channelOpenConfirm = function (remote, local, window, packet) {
            return confirm.call(this, remote, local, 0, packet);
          };
          accept().on('shell', (acceptShell) => acceptShell());
        },
      });
      const { sshHandle } = await ok(shortClient, 'ssh_connect', conn);
      let { shellHandle } = await ok(shortClient, 'shell_open', { sshHandle, pty: false });
      let start = Date.now();
      const error = await fails(shortClient, 'shell_write', { shellHandle, data: 'x' });
      const took = Date.now() - start;
      assert.match(error, /^shell_write failed: Timeout whilst waiting for window space on channel session id=\d+: the server granted no window space for 1500 ms$/);
      assert.ok(took >= 1400 && took < 4000, `took ${took} ms`);

      ({ shellHandle } = await ok(shortClient, 'shell_open', { sshHandle, pty: false }));
      const write = call(shortClient, 'shell_write', { shellHandle, data: 'y' });
      await new Promise((r) => setTimeout(r, 300)); // the write is waiting by then
      start = Date.now();
      await ok(shortClient, 'shell_close', { shellHandle });
      const r = await write;
      assert.ok(r.isError);
      assert.equal(r.content[0].text, 'shell_write failed: Channel has been closed');
      assert.ok(Date.now() - start < 1000, `woken after ${Date.now() - start} ms`);
      assert.equal((await ok(shortClient, 'ssh_status', { sshHandle })).connected, true);
    } finally {
      await shortClient.close();
      own.remove();
    }
  });

  test('a server that accepts "none" at once is logged in to at once, whatever methods are queued', async () => {
    // Every request succeeds, "none" first: the queued methods never get their turn.
    const conn = await server({ onAuth: (ctx) => ctx.accept(), onSession: (accept) => accept() });
    const key = path.join(box.home, 'none-login-key');
    if (!fs.existsSync(key)) execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', key]);
    for (const [label, extra] of [['password', {}], ['password, key file and keyboard-interactive', { privateKeyPath: key, keyboardInteractivePassword: true }]]) {
      for (let i = 0; i < 10; i++) {
        const start = Date.now();
        const r = await ok(client, 'ssh_connect', { ...conn, ...extra });
        const took = Date.now() - start;
        assert.equal(r.authenticated, true);
        assert.ok(took < 5000, `${label}, call ${i + 1}: took ${took} ms`);
        await ok(client, 'ssh_close', { sshHandle: r.sshHandle });
      }
    }
  });

  test('shell_close wakes a write that waits on a server that stopped reading, as a close', async () => {
    let stalled;
    const conn = await server({
      onSession: (accept, reject, c) => {
        // A window far larger than the write, so that only the socket holds it back.
        const confirm = c._protocol.channelOpenConfirm;
        c._protocol.channelOpenConfirm = function (remote, local, window, packet) {
          return confirm.call(this, remote, local, 0x7fffffff, packet);
        };
        accept().on('shell', (acceptShell) => {
          acceptShell();
          stalled = c._sock;
          stalled.pause();
        });
      },
    });
    const { sshHandle } = await ok(client, 'ssh_connect', conn);
    const { shellHandle } = await ok(client, 'shell_open', { sshHandle, pty: false });
    // More than the socket buffers of both ends hold.
    const write = call(client, 'shell_write', { shellHandle, data: 'z'.repeat(12 * 1024 * 1024), appendNewline: false });
    await new Promise((r) => setTimeout(r, 1500)); // the write waits for its last slice by then
    const start = Date.now();
    await ok(client, 'shell_close', { shellHandle });
    const r = await write;
    assert.ok(r.isError, JSON.stringify(r.structuredContent));
    assert.equal(r.content[0].text, 'shell_write failed: Channel has been closed');
    assert.ok(Date.now() - start < 3000, `woken after ${Date.now() - start} ms`);
    // What is still queued for the server would hold up the program's exit at the end.
    stalled.destroy();
  });

  test('an over-long identification line gives its own text', async () => {
    const raw = net.createServer((sock) => {
      sock.on('error', () => {});
      sock.write('x'.repeat(10000) + '\r\n');
    });
    await new Promise((resolve) => raw.listen(0, '127.0.0.1', resolve));
    servers.push(raw);
    const error = await fails(client, 'ssh_connect', { host: '127.0.0.1', port: raw.address().port, username: 'u', password: 'p', connectTimeoutMs: 5000 });
    assert.match(error, /^ssh_connect failed: .*line longer than 8192 bytes/);
  });
});
