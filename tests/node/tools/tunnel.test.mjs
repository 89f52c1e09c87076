// The tunnel tools end to end: the MCP SDK's client drives tarnwell-mcp over stdio against real
// sshd (local and remote tunnels over TCP and Unix-domain sockets) and against the npm ssh2
// server for opens that sshd never sends (unrequested forwardings, X11).
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { sandbox } from '../app/fixture.mjs';
import { startSshd, testAccount, sshdUnavailableReason } from '../lib/sshd.mjs';
import { toolCalls, stdioClient, hostKeyIn, scriptedServer } from '../lib/tools.mjs';

const skip = sshdUnavailableReason() ?? false;

const { ok, fails } = toolCalls({ timeout: 60000 });

const sha = (buf) => crypto.createHash('sha256').update(buf).digest('hex');

// Answers every connection with the SHA-256 of what it read until the end of stream.
function digestServer(listenArg) {
  const server = net.createServer((s) => {
    const hash = crypto.createHash('sha256');
    s.on('data', (d) => hash.update(d));
    s.on('end', () => s.end(hash.digest('hex')));
    s.on('error', () => {});
  });
  return new Promise((resolve) => server.listen(listenArg, () => resolve(server)));
}

// Sends `data`, ends the write side and resolves with everything read back until the close.
function halfCloseExchange(connectArg, data) {
  return new Promise((resolve, reject) => {
    const s = net.connect(connectArg, () => s.end(data));
    const chunks = [];
    s.on('data', (c) => chunks.push(c));
    s.on('end', () => resolve(Buffer.concat(chunks).toString()));
    s.on('error', reject);
    s.setTimeout(20000, () => reject(new Error('exchange timed out')));
  });
}

const refused = (connectArg) =>
  new Promise((resolve) => {
    const s = net.connect(connectArg, () => {
      s.destroy();
      resolve(false);
    });
    s.on('error', () => resolve(true));
  });

describe('tunnel tools against sshd', { skip }, () => {
  let sshd;
  let box;
  let client;
  let sshHandle;
  let tcpServer;
  let unixServer;
  let unixPath;

  before(async () => {
    const account = testAccount();
    sshd = await startSshd({});
    box = sandbox();
    fs.chmodSync(box.home, 0o755);
    client = await stdioClient(box, 'tunnel-tools-test');
    ({ sshHandle } = await ok(client, 'ssh_connect', { host: sshd.host, port: sshd.port, username: account.user, password: account.password }));
    tcpServer = await digestServer({ port: 0, host: '127.0.0.1' });
    unixPath = path.join(box.home, 'destination.sock');
    unixServer = await digestServer(unixPath);
    fs.chmodSync(unixPath, 0o666);
  });

  after(async () => {
    await client?.close();
    await sshd?.stop();
    tcpServer?.close();
    unixServer?.close();
    box?.remove();
  });

  test('a local TCP tunnel on a chosen port carries a half-closed exchange and closes', async () => {
    const tunnel = await ok(client, 'tunnel_open_local', {
      sshHandle, bindAddress: '', bindPort: 0, destinationAddress: '127.0.0.1', destinationPort: tcpServer.address().port,
    });
    assert.deepEqual(Object.keys(tunnel), ['tunnelHandle', 'type', 'boundPort', 'boundPath']);
    assert.equal(tunnel.type, 'local');
    assert.match(tunnel.tunnelHandle, /^tunnel-/);
    assert.equal(tunnel.boundPath, null);
    const data = crypto.randomBytes(3 * 1024 * 1024 + 17);
    // Bound on loopback by default.
    assert.equal(await halfCloseExchange({ port: tunnel.boundPort, host: '127.0.0.1' }, data), sha(data));
    const again = await fails(client, 'tunnel_open_local', {
      sshHandle, bindAddress: '127.0.0.1', bindPort: tunnel.boundPort, destinationAddress: '127.0.0.1', destinationPort: 1,
    });
    assert.equal(again, `tunnel_open_local failed: 127.0.0.1:${tunnel.boundPort} already in use`);
    assert.equal((await ok(client, 'tunnel_close', { tunnelHandle: tunnel.tunnelHandle })).closed, true);
    assert.ok(await refused({ port: tunnel.boundPort, host: '127.0.0.1' }));
  });

  test('every interface needs a permission that connections do not get', async () => {
    const text = await fails(client, 'tunnel_open_local', {
      sshHandle, bindAddress: '0.0.0.0', bindPort: 0, destinationAddress: '127.0.0.1', destinationPort: 22,
    });
    assert.match(text, /^tunnel_open_local failed: User not permitted to forward on \[TCP\] 0\.0\.0\.0:0 -> 127\.0\.0\.1:22$/);
  });

  test('a local Unix-domain tunnel is private and carries the exchange', async () => {
    const bindPath = path.join(box.home, 'tunnel.sock');
    const tunnel = await ok(client, 'tunnel_open_local', {
      sshHandle, protocol: 'unix', bindAddress: '', bindPort: 0, destinationAddress: '', destinationPort: 0, bindPath, destinationPath: unixPath,
    });
    assert.equal(tunnel.boundPath, bindPath);
    assert.equal(tunnel.boundPort, null);
    assert.equal(fs.statSync(bindPath).mode & 0o777, 0o600);
    const data = crypto.randomBytes(500000);
    assert.equal(await halfCloseExchange(bindPath, data), sha(data));
    await ok(client, 'tunnel_close', { tunnelHandle: tunnel.tunnelHandle });
    assert.equal(fs.existsSync(bindPath), false);
  });

  test('a remote TCP tunnel on port 0 carries connections made on the server side', async () => {
    const tunnel = await ok(client, 'tunnel_open_remote', {
      sshHandle, bindAddress: '', bindPort: 0, destinationAddress: '127.0.0.1', destinationPort: tcpServer.address().port,
    });
    assert.equal(tunnel.type, 'remote');
    assert.ok(tunnel.boundPort > 0);
    const data = crypto.randomBytes(1024 * 1024);
    assert.equal(await halfCloseExchange({ port: tunnel.boundPort, host: '127.0.0.1' }, data), sha(data));
    await ok(client, 'tunnel_close', { tunnelHandle: tunnel.tunnelHandle });
  });
});

// The stream of port 3: STREAM_SIZE bytes of STREAM_PIECE repeated.
const STREAM_PIECE = crypto.randomBytes(1 << 20);
const STREAM_SIZE = 16 * STREAM_PIECE.length;
const streamDigest = sha(Buffer.concat(Array.from({ length: STREAM_SIZE / STREAM_PIECE.length }, () => STREAM_PIECE)));

// Sends the stream as sshd does behind a TCP that holds a partial segment back until the one
// before is acknowledged (Nagle): the last 40000 bytes of the window wait for the client's window
// adjustment, or for 100 ms (the client's delayed acknowledgement releases them then).
function heldBackStream(ch) {
  const HOLD = 40000;
  let sent = 0;
  let heldSince = 0;
  ch.on('error', () => {});
  const step = () => {
    if (ch.destroyed) return;
    if (sent >= STREAM_SIZE) return ch.end();
    const released = heldSince && Date.now() - heldSince >= 100;
    const room = Math.min(ch.outgoing.window - (released ? 0 : HOLD), STREAM_SIZE - sent, 256 * 1024);
    if (room <= 0) {
      heldSince ||= Date.now();
      return setTimeout(step, 1);
    }
    heldSince = 0;
    const at = sent % STREAM_PIECE.length;
    const n = Math.min(room, STREAM_PIECE.length - at);
    ch.write(STREAM_PIECE.subarray(at, at + n));
    sent += n;
    setImmediate(step);
  };
  step();
}

describe('forwarded opens the client never asked for (ssh2 server)', () => {
  let box;
  let client;
  let server;
  let serverSide;
  let destination;

  before(async () => {
    box = sandbox();
    destination = await new Promise((resolve) => {
      const echo = net.createServer((sock) => {
        sock.on('error', () => {});
        sock.pipe(sock);
      });
      echo.listen(0, '127.0.0.1', () => resolve(echo));
    });
    server = await scriptedServer({
      hostKey: hostKeyIn(box.home),
      onConnection: (c) => {
        serverSide = c;
        // direct-tcpip: port 1 is never answered, port 2 answers with extended data, port 3
        // sends a stream the way sshd's TCP does (see heldBackStream).
        c.on('tcpip', (accept, reject, info) => {
          if (info.destPort === 1) return;
          if (info.destPort === 2) {
            const ch = accept();
            ch.stderr.write('not for a forwarding channel');
            return;
          }
          if (info.destPort === 3) return heldBackStream(accept());
          reject();
        });
        c.on('request', (accept, reject, name, info) => {
          if (name === 'tcpip-forward') accept(info.bindPort === 0 ? 43210 : info.bindPort);
          else if (name === 'cancel-tcpip-forward') accept();
          else reject();
        });
      },
    });
    client = await stdioClient(box, 'tunnel-tools-test');
  });

  after(async () => {
    await client?.close();
    server?.close();
    destination?.close();
    box?.remove();
  });

  const forwardOut = (address, port) =>
    new Promise((resolve) => serverSide.forwardOut(address, port, '10.0.0.9', 5555, (err, stream) => resolve({ err, stream })));

  test('only the forwarding we requested is carried; others get reason 1, X11 reason 3', async () => {
    const { sshHandle } = await ok(client, 'ssh_connect', { host: '127.0.0.1', port: server.address().port, username: 'u', password: 'p' });
    const unasked = await forwardOut('127.0.0.1', 43210);
    assert.equal(unasked.err?.reason, 1, String(unasked.err));
    const tunnel = await ok(client, 'tunnel_open_remote', {
      sshHandle, bindAddress: '127.0.0.1', bindPort: 0, destinationAddress: '127.0.0.1', destinationPort: destination.address().port,
    });
    assert.equal(tunnel.boundPort, 43210);
    // The address must be the one sent, exactly; another port is not ours either.
    for (const [address, port] of [['localhost', 43210], ['127.0.0.1', 43211]]) {
      const other = await forwardOut(address, port);
      assert.equal(other.err?.reason, 1, `${address}:${port}`);
    }
    const asked = await forwardOut('127.0.0.1', 43210);
    assert.ifError(asked.err);
    // An echo: the whole of it comes back before anyone ends anything.
    const data = crypto.randomBytes(200000);
    const echoed = await new Promise((resolve) => {
      const chunks = [];
      let got = 0;
      asked.stream.on('data', (c) => {
        chunks.push(c);
        got += c.length;
        if (got >= data.length) resolve(Buffer.concat(chunks));
      });
      asked.stream.write(data);
      setTimeout(() => resolve(Buffer.concat(chunks)), 20000);
    });
    assert.equal(sha(echoed), sha(data));
    asked.stream.end();
    const x11 = await new Promise((resolve) => serverSide.x11('127.0.0.1', 6000, (err) => resolve(err)));
    assert.equal(x11?.reason, 3);
    // The connection survived all of it.
    assert.equal((await ok(client, 'ssh_status', { sshHandle })).connected, true);
    await ok(client, 'tunnel_close', { tunnelHandle: tunnel.tunnelHandle });
  });

  test('a download from a server that holds back the end of its window never waits for it', async () => {
    const { sshHandle } = await ok(client, 'ssh_connect', { host: '127.0.0.1', port: server.address().port, username: 'u', password: 'p' });
    const tunnel = await ok(client, 'tunnel_open_local', {
      sshHandle, bindAddress: '', bindPort: 0, destinationAddress: 'stream', destinationPort: 3,
    });
    const start = Date.now();
    const got = await new Promise((resolve, reject) => {
      const s = net.connect({ port: tunnel.boundPort, host: '127.0.0.1' });
      const hash = crypto.createHash('sha256');
      let n = 0;
      s.on('data', (d) => {
        hash.update(d);
        n += d.length;
      });
      s.on('end', () => resolve({ n, digest: hash.digest('hex') }));
      s.on('error', reject);
      s.setTimeout(30000, () => reject(new Error('download timed out')));
    });
    const took = Date.now() - start;
    assert.deepEqual(got, { n: STREAM_SIZE, digest: streamDigest });
    // Held back once per window, 16 MiB would wait about 5 s.
    assert.ok(took < 2500, `16 MiB took ${took} ms`);
    await ok(client, 'tunnel_close', { tunnelHandle: tunnel.tunnelHandle });
  });

  test('a tunnel close ends the connections still waiting for the server; extended data ends only its channel', async () => {
    const { sshHandle } = await ok(client, 'ssh_connect', { host: '127.0.0.1', port: server.address().port, username: 'u', password: 'p' });
    const waiting = await ok(client, 'tunnel_open_local', {
      sshHandle, bindAddress: '', bindPort: 0, destinationAddress: 'nowhere', destinationPort: 1,
    });
    const ended = new Promise((resolve) => {
      const s = net.connect({ port: waiting.boundPort, host: '127.0.0.1' });
      s.on('close', () => resolve(true));
      s.on('error', () => {});
      s.setTimeout(10000, () => resolve(false));
    });
    await new Promise((r) => setTimeout(r, 300));
    await ok(client, 'tunnel_close', { tunnelHandle: waiting.tunnelHandle });
    assert.equal(await ended, true, 'the accepted socket was left open');

    const noisy = await ok(client, 'tunnel_open_local', {
      sshHandle, bindAddress: '', bindPort: 0, destinationAddress: 'noisy', destinationPort: 2,
    });
    const closed = await new Promise((resolve) => {
      const s = net.connect({ port: noisy.boundPort, host: '127.0.0.1' });
      s.on('close', () => resolve(true));
      s.on('error', () => {});
      s.setTimeout(10000, () => resolve(false));
    });
    assert.equal(closed, true);
    assert.equal((await ok(client, 'ssh_status', { sshHandle })).connected, true);
    await ok(client, 'tunnel_close', { tunnelHandle: noisy.tunnelHandle });
  });
});
