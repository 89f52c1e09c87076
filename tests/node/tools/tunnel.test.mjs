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
import { toolCalls, stdioClient, hostKeyIn, scriptedServer, sha, digestServer, halfCloseExchange } from '../lib/tools.mjs';

const skip = sshdUnavailableReason() ?? false;

const { call, ok, fails } = toolCalls({ timeout: 60000 });

// Echoes every connection on 127.0.0.1.
function echoServer() {
  return new Promise((resolve) => {
    const server = net.createServer((sock) => {
      sock.on('error', () => {});
      sock.pipe(sock);
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// The server side opens a forwarded-tcpip channel for address:port, from 10.0.0.9:5555.
const forwardOutOf = (conn, address, port) =>
  new Promise((resolve) => conn.forwardOut(address, port, '10.0.0.9', 5555, (err, stream) => resolve({ err, stream })));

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

  test('an explicit address binds every interface when asked for', async () => {
    const tunnel = await ok(client, 'tunnel_open_local', {
      sshHandle, bindAddress: '0.0.0.0', bindPort: 0, destinationAddress: '127.0.0.1', destinationPort: tcpServer.address().port,
    });
    assert.ok(tunnel.boundPort > 0);
    const data = crypto.randomBytes(100000);
    assert.equal(await halfCloseExchange({ port: tunnel.boundPort, host: '127.0.0.1' }, data), sha(data));
    await ok(client, 'tunnel_close', { tunnelHandle: tunnel.tunnelHandle });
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
    destination = await echoServer();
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

  const forwardOut = (address, port) => forwardOutOf(serverSide, address, port);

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

// A scripted server for what sshd never does: opens it never answers, replies to tcpip-forward of
// any shape, cancels it refuses; and the client's own limits (channel table, allowed
// destinations) that only such a server reaches.
describe('tunnels against a scripted ssh2 server: the channel table, forwarding replies, the policy', () => {
  let box;
  let client;
  let server;
  let serverSide;
  let echo;
  let other;
  // How the server answers the next tcpip-forward: a function of (accept, reject, info, conn).
  let forwardReply;
  let cancelRefused = false;
  const seen = { unanswered: 0, forwards: [] };

  // Answers with exactly these bytes after SSH_MSG_REQUEST_SUCCESS.
  const succeedWith = (bytes) => (accept, reject, info, c) => {
    const original = c._protocol.requestSuccess;
    c._protocol.requestSuccess = function () {
      c._protocol.requestSuccess = original;
      return original.call(this, Buffer.from(bytes));
    };
    accept();
  };
  const u32 = (n) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];

  before(async () => {
    box = sandbox();
    echo = await echoServer();
    other = await echoServer();
    server = await scriptedServer({
      hostKey: hostKeyIn(box.home),
      onSession: (accept) => {
        accept().on('exec', (acceptExec) => {
          const stream = acceptExec();
          stream.write('ran\n');
          stream.exit(0);
          stream.close();
        });
      },
      onConnection: (c) => {
        serverSide = c;
        // direct-tcpip: port 1 is never answered, port 7 is an echo.
        c.on('tcpip', (accept, reject, info) => {
          if (info.destPort === 1) {
            seen.unanswered++;
            return;
          }
          if (info.destPort === 7) {
            const ch = accept();
            ch.on('data', (d) => ch.write(d));
            ch.on('end', () => ch.end());
            ch.on('error', () => {});
            return;
          }
          reject();
        });
        c.on('request', (accept, reject, name, info) => {
          if (name === 'tcpip-forward') {
            seen.forwards.push(info);
            return forwardReply(accept, reject, info, c);
          }
          if (name === 'cancel-tcpip-forward') return cancelRefused ? reject?.() : accept?.();
          reject?.();
        });
      },
    });
    client = await stdioClient(box, 'tunnel-table-test');
  });

  after(async () => {
    await client?.close();
    server?.close();
    echo?.close();
    other?.close();
    box?.remove();
  });

  const connectAs = async (c) => (await ok(c, 'ssh_connect', { host: '127.0.0.1', port: server.address().port, username: 'u', password: 'p' })).sshHandle;
  const forwardOut = (address, port) => forwardOutOf(serverSide, address, port);
  const until = async (what, condition, ms = 10000) => {
    const end = Date.now() + ms;
    while (!(await condition())) {
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  };
  // `count` local connections to the tunnel; each resolves `ended` when the tunnel closes it.
  const connections = (port, count) =>
    Array.from({ length: count }, () => {
      const s = net.connect({ port, host: '127.0.0.1' });
      s.on('error', () => {});
      s.ended = new Promise((resolve) => s.on('close', () => resolve(true)));
      return s;
    });
  const roundTrip = (s, text) =>
    new Promise((resolve) => {
      s.once('data', (d) => resolve(d.toString()));
      s.write(text);
    });
  const FULL = 'ssh_exec failed: The connection has 100 channels open and none is free (ChannelLimit 100)';

  test('opens the server never answers give their channel numbers back at the time-out', async () => {
    const sshHandle = await connectAs(client);
    const tunnel = await ok(client, 'tunnel_open_local', { sshHandle, bindAddress: '', bindPort: 0, destinationAddress: 'silent', destinationPort: 1 });
    seen.unanswered = 0;
    // In batches within the listen backlog, so that each connection is accepted now, not after
    // the kernel's retries.
    const sockets = [];
    let ended = 0;
    for (let batch = 0; batch < 6; batch++) {
      for (const s of connections(tunnel.boundPort, 25)) {
        s.ended.then(() => ended++);
        sockets.push(s);
      }
      await until(`batch ${batch} taken`, () => seen.unanswered + ended === sockets.length);
    }
    assert.equal(seen.unanswered, 100);
    assert.equal(ended, 50, 'the connections beyond the table are closed at once');
    // Every number is taken by an open under way: the table says so.
    assert.equal(await fails(client, 'ssh_exec', { sshHandle, command: 'x', timeoutMs: 5000 }), FULL);
    // The time-out closes every local connection, then the connection is usable again.
    const closed = await Promise.all(sockets.map((s) => Promise.race([s.ended, new Promise((r) => setTimeout(() => r(false), 45000))])));
    assert.ok(closed.every(Boolean), `${closed.filter((c) => !c).length} local connections left open`);
    const r = await ok(client, 'ssh_exec', { sshHandle, command: 'x', timeoutMs: 10000 });
    assert.equal(r.stdout, 'ran\n');
    assert.equal((await ok(client, 'ssh_status', { sshHandle })).connected, true);
    await ok(client, 'tunnel_close', { tunnelHandle: tunnel.tunnelHandle });
  });

  test('100 open tunnel connections fill the table; one more gets its text, and closing them frees it', async () => {
    const sshHandle = await connectAs(client);
    const tunnel = await ok(client, 'tunnel_open_local', { sshHandle, bindAddress: '', bindPort: 0, destinationAddress: 'echo', destinationPort: 7 });
    const sockets = connections(tunnel.boundPort, 100);
    const echoed = await Promise.all(sockets.map((s, i) => roundTrip(s, `hello ${i}`)));
    assert.deepEqual(echoed, sockets.map((s, i) => `hello ${i}`));
    assert.equal(await fails(client, 'ssh_exec', { sshHandle, command: 'x', timeoutMs: 5000 }), FULL);
    const [extra] = connections(tunnel.boundPort, 1);
    assert.equal(await Promise.race([extra.ended, new Promise((r) => setTimeout(() => r(false), 10000))]), true);
    for (const s of sockets) s.end();
    await until('a channel number', async () => !(await call(client, 'ssh_exec', { sshHandle, command: 'x', timeoutMs: 5000 })).isError);
    await ok(client, 'tunnel_close', { tunnelHandle: tunnel.tunnelHandle });
  });

  test('the port of a remote forward is the one asked for; a reply names one only for port 0', async () => {
    const sshHandle = await connectAs(client);
    const prefix = 'tunnel_open_remote failed: Remote forwarding on interface 127.0.0.1:0 failed';
    const cases = [
      { name: 'port 0, the chosen port', bindPort: 0, reply: succeedWith(u32(43210)), boundPort: 43210 },
      { name: 'port 0, a 2-byte reply', bindPort: 0, reply: succeedWith([0x9c, 0x40]), error: `${prefix}: the server's reply carries no port (2 bytes)` },
      { name: 'port 0, an empty reply', bindPort: 0, reply: succeedWith([]), error: `${prefix}: the server's reply carries no port (0 bytes)` },
      { name: 'port 0, -1', bindPort: 0, reply: succeedWith(u32(0xffffffff)), error: `${prefix}: the server reported port 4294967295, outside 1 to 65535` },
      { name: 'port 0, 70000', bindPort: 0, reply: succeedWith(u32(70000)), error: `${prefix}: the server reported port 70000, outside 1 to 65535` },
      { name: 'port 0, 0', bindPort: 0, reply: succeedWith(u32(0)), error: `${prefix}: the server reported port 0, outside 1 to 65535` },
      { name: 'port 40123, another port named', bindPort: 40123, reply: succeedWith(u32(4444)), boundPort: 40123 },
      { name: 'port 40123, a 2-byte reply', bindPort: 40123, reply: succeedWith([1, 2]), boundPort: 40123 },
      { name: 'port 40125, refused', bindPort: 40125, reply: (accept, reject) => reject(), error: 'tunnel_open_remote failed: Remote forwarding on interface 127.0.0.1:40125 failed' },
    ];
    for (const c of cases) {
      forwardReply = c.reply;
      const args = { sshHandle, bindAddress: '127.0.0.1', bindPort: c.bindPort, destinationAddress: '127.0.0.1', destinationPort: echo.address().port };
      if (c.error) {
        assert.equal(await fails(client, 'tunnel_open_remote', args), c.error, c.name);
        continue;
      }
      const tunnel = await ok(client, 'tunnel_open_remote', args);
      assert.equal(tunnel.boundPort, c.boundPort, c.name);
      // Connections come for the port reported, not for one the reply named beside it.
      if (c.bindPort !== 0) {
        assert.equal((await forwardOut('127.0.0.1', 4444)).err?.reason, 1, c.name);
      }
      const { err, stream } = await forwardOut('127.0.0.1', c.boundPort);
      assert.ifError(err);
      assert.equal(await roundTrip(stream, 'ping'), 'ping', c.name);
      stream.end();
      await ok(client, 'tunnel_close', { tunnelHandle: tunnel.tunnelHandle });
    }
    assert.equal((await ok(client, 'ssh_status', { sshHandle })).connected, true);
  });

  test('a cancel the server refuses is reported as such; the tunnel is closed on this side', async () => {
    const sshHandle = await connectAs(client);
    forwardReply = succeedWith(u32(43211));
    const tunnel = await ok(client, 'tunnel_open_remote', { sshHandle, bindAddress: '127.0.0.1', bindPort: 0, destinationAddress: '127.0.0.1', destinationPort: echo.address().port });
    cancelRefused = true;
    try {
      assert.equal(
        await fails(client, 'tunnel_close', { tunnelHandle: tunnel.tunnelHandle }),
        'Cancel remote forwarding on interface 127.0.0.1:43211 failed: the server refused to cancel it; the tunnel is closed on this side',
      );
    } finally {
      cancelRefused = false;
    }
    assert.equal((await forwardOut('127.0.0.1', 43211)).err?.reason, 1, 'a forwarded channel still reached the closed tunnel');
    assert.equal(await fails(client, 'tunnel_close', { tunnelHandle: tunnel.tunnelHandle }), 'tunnel handle not found or close failed');
  });

  test('an explicit 0.0.0.0 is bound both ways and reported', async () => {
    const sshHandle = await connectAs(client);
    const local = await ok(client, 'tunnel_open_local', { sshHandle, bindAddress: '0.0.0.0', bindPort: 0, destinationAddress: 'echo', destinationPort: 7 });
    assert.ok(local.boundPort > 0);
    const [s] = connections(local.boundPort, 1);
    assert.equal(await roundTrip(s, 'through every interface'), 'through every interface');
    s.end();
    await ok(client, 'tunnel_close', { tunnelHandle: local.tunnelHandle });

    forwardReply = succeedWith(u32(43212));
    const remote = await ok(client, 'tunnel_open_remote', { sshHandle, bindAddress: '0.0.0.0', bindPort: 0, destinationAddress: '127.0.0.1', destinationPort: echo.address().port });
    assert.equal(remote.boundPort, 43212);
    assert.equal(seen.forwards.at(-1).bindAddr, '0.0.0.0');
    await ok(client, 'tunnel_close', { tunnelHandle: remote.tunnelHandle });
  });

  test('a remote tunnel reaches only the destinations the settings allow', async () => {
    const own = sandbox();
    fs.writeFileSync(path.join(own.home, 'ssh.cfg'), `AllowedForwardingDestinations 127.0.0.1:${echo.address().port}, /run/none.sock\n`);
    const limited = await stdioClient(own, 'tunnel-destinations-test');
    try {
      const sshHandle = await connectAs(limited);
      forwardReply = succeedWith(u32(43213));
      const refused = await ok(limited, 'tunnel_open_remote', { sshHandle, bindAddress: '127.0.0.1', bindPort: 0, destinationAddress: '127.0.0.1', destinationPort: other.address().port });
      const outside = await forwardOut('127.0.0.1', 43213);
      assert.equal(outside.err?.reason, 1);
      assert.match(String(outside.err), /User does not have permission/);
      await ok(limited, 'tunnel_close', { tunnelHandle: refused.tunnelHandle });

      forwardReply = succeedWith(u32(43214));
      const allowed = await ok(limited, 'tunnel_open_remote', { sshHandle, bindAddress: '127.0.0.1', bindPort: 0, destinationAddress: '127.0.0.1', destinationPort: echo.address().port });
      const inside = await forwardOut('127.0.0.1', 43214);
      assert.ifError(inside.err);
      assert.equal(await roundTrip(inside.stream, 'allowed'), 'allowed');
      inside.stream.end();
      await ok(limited, 'tunnel_close', { tunnelHandle: allowed.tunnelHandle });
    } finally {
      await limited.close();
      own.remove();
    }
  });
});
