// A scripted SSH peer for the plaintext phase: each case writes its bytes to the client transport
// (through tests/node/transport/transport_driver) and checks how the client answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import crypto from 'node:crypto';
import { execFile } from 'node:child_process';
import path from 'node:path';

const driver = path.join(process.env.TARNWELL_BINARY_DIR ?? '../../build', 'tests/node/transport/transport_driver');

// --- SSH encodings -------------------------------------------------------------------------
const u32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32BE(n >>> 0); return b; };
const str = (s) => { const b = Buffer.isBuffer(s) ? s : Buffer.from(s); return Buffer.concat([u32(b.length), b]); };
const mpint = (b) => {
  let i = 0;
  while (i < b.length && b[i] === 0) i++;
  let v = b.subarray(i);
  if (v.length && (v[0] & 0x80)) v = Buffer.concat([Buffer.from([0]), v]);
  return str(v);
};
// An unencrypted packet (block size 8) around a payload.
const packet = (payload) => {
  let padding = 4 + ((8 - ((payload.length + 9) % 8)) % 8);
  const body = Buffer.concat([Buffer.from([padding]), payload, crypto.randomBytes(padding)]);
  return Buffer.concat([u32(body.length), body]);
};
const kexinit = (kex = 'curve25519-sha256,kex-strict-s-v00@openssh.com', opts = {}) => Buffer.concat([
  Buffer.from([20]), crypto.randomBytes(16),
  str(kex), str(opts.hostKey ?? 'ssh-ed25519'),
  str('aes128-ctr'), str('aes128-ctr'), str('hmac-sha2-256'), str('hmac-sha2-256'),
  str('none'), str('none'), str(''), str(''),
  Buffer.from([0]), u32(0),
]);

// Reads the client's identification line and plaintext packets.
class ClientStream {
  constructor(socket) {
    this.buf = Buffer.alloc(0);
    this.ident = null;
    this.packets = [];
    this.waiters = [];
    this.closed = false;
    socket.on('data', (d) => { this.buf = Buffer.concat([this.buf, d]); this.parse(); });
    socket.on('close', () => { this.closed = true; this.wake(); });
    socket.on('error', () => {});
  }
  // Keys of the client-to-server direction, in force after the client's NEWKEYS.
  setKeys(keys) { this.keys = keys; }
  parse() {
    if (this.ident === null) {
      const lf = this.buf.indexOf(10);
      if (lf < 0) return;
      this.ident = this.buf.subarray(0, lf + 1).toString();
      this.buf = this.buf.subarray(lf + 1);
    }
    if (this.decipher) { this.parseEncrypted(); this.wake(); return; }
    while (this.buf.length >= 4) {
      const len = this.buf.readUInt32BE(0);
      if (len > 35000 || this.buf.length < 4 + len) break;
      const pad = this.buf[4];
      const payload = this.buf.subarray(5, 4 + len - pad);
      this.packets.push(payload);
      this.buf = this.buf.subarray(4 + len);
      if (payload[0] === 21 && this.keys) {
        this.decipher = crypto.createDecipheriv('aes-128-ctr', this.keys.key, this.keys.iv);
        this.parseEncrypted();
        break;
      }
    }
    this.wake();
  }
  // aes128-ctr with hmac-sha2-256 (the MAC is not checked: the client is the party under test).
  parseEncrypted() {
    for (;;) {
      if (!this.head) {
        if (this.buf.length < 16) return;
        this.head = this.decipher.update(this.buf.subarray(0, 16));
        this.buf = this.buf.subarray(16);
      }
      const len = this.head.readUInt32BE(0);
      const rest = len + 4 - 16;
      if (this.buf.length < rest + 32) return;
      const plain = Buffer.concat([this.head, this.decipher.update(this.buf.subarray(0, rest))]);
      this.buf = this.buf.subarray(rest + 32);
      this.head = null;
      this.packets.push(plain.subarray(5, 4 + len - plain[4]));
    }
  }
  wake() { for (const w of this.waiters.splice(0)) w(); }
  // The next packet of that id, or null once the socket closes.
  async next(id) {
    for (;;) {
      const i = this.packets.findIndex((p) => p[0] === id);
      if (i >= 0) return this.packets.splice(i, 1)[0];
      if (this.closed) return null;
      await new Promise((r) => { this.waiters.push(r); setTimeout(r, 200); });
    }
  }
  async closedOrTimeout(ms) {
    const end = Date.now() + ms;
    while (!this.closed && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
    return this.closed;
  }
}

const disconnectOf = (p) => p && { reason: p.readUInt32BE(1), text: p.subarray(9, 9 + p.readUInt32BE(5)).toString() };

// Runs the driver against a one-connection server that plays `script(socket, client)`.
async function run(script) {
  const server = net.createServer();
  let played;
  server.on('connection', (socket) => {
    const client = new ClientStream(socket);
    played = script(socket, client).catch((e) => e).finally(() => socket.destroy());
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  let stdout;
  try {
    stdout = await new Promise((resolve, reject) => {
      execFile(driver, [String(port), '8000'], { timeout: 30000 }, (err, out) => (err ? reject(err) : resolve(out)));
    });
  } finally {
    // A failed driver must fail its case, not keep this process alive on a listening server.
    server.close();
  }
  const outcome = await played;
  return { driver: JSON.parse(stdout.trim().split('\n').pop()), outcome };
}

// The server half of curve25519-sha256 with an ed25519 host key; `sigName` names the signature.
function serverReply(clientIdent, serverIdent, clientKexinit, serverKexinit, ecdhInit, sigName = 'ssh-ed25519', qsOverride = null) {
  return serverExchange(clientIdent, serverIdent, clientKexinit, serverKexinit, ecdhInit, { sigName, qsOverride }).payload;
}

function serverExchange(clientIdent, serverIdent, clientKexinit, serverKexinit, ecdhInit,
                        { sigName = 'ssh-ed25519', qsOverride = null, host = crypto.generateKeyPairSync('ed25519') } = {}) {
  const hostRaw = host.publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
  const ks = Buffer.concat([str('ssh-ed25519'), str(hostRaw)]);
  const eph = crypto.generateKeyPairSync('x25519');
  const qs = eph.publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
  const qc = ecdhInit.subarray(5, 37);
  const spkiPrefix = Buffer.from('302a300506032b656e032100', 'hex');
  const peer = crypto.createPublicKey({ key: Buffer.concat([spkiPrefix, qc]), format: 'der', type: 'spki' });
  const k = crypto.diffieHellman({ privateKey: eph.privateKey, publicKey: peer });
  const h = crypto.createHash('sha256').update(Buffer.concat([
    str(clientIdent.trim()), str(serverIdent.trim()), str(clientKexinit), str(serverKexinit),
    str(ks), str(qc), str(qs), mpint(k),
  ])).digest();
  const sig = crypto.sign(null, h, host.privateKey);
  const payload = Buffer.concat([Buffer.from([31]), str(ks), str(qsOverride ?? qs), str(Buffer.concat([str(sigName), str(sig)]))]);
  return { payload, k: mpint(k), h };
}

// RFC 4253 key derivation for aes128-ctr and hmac-sha2-256 (one SHA-256 output each).
const derive = (k, h, letter, sessionId) =>
  crypto.createHash('sha256').update(Buffer.concat([k, h, Buffer.from(letter), sessionId])).digest();

// The server's sending side after its NEWKEYS: aes128-ctr, hmac-sha2-256, sequence from 0 (strict).
class ServerSender {
  constructor(k, h, sessionId) {
    this.cipher = crypto.createCipheriv('aes-128-ctr', derive(k, h, 'D', sessionId).subarray(0, 16),
                                        derive(k, h, 'B', sessionId).subarray(0, 16));
    this.macKey = derive(k, h, 'F', sessionId);
    this.seq = 0;
  }
  packet(payload) {
    const padding = 4 + ((16 - ((payload.length + 9) % 16)) % 16);
    const plain = Buffer.concat([u32(1 + payload.length + padding), Buffer.from([padding]), payload, crypto.randomBytes(padding)]);
    const mac = crypto.createHmac('sha256', this.macKey).update(Buffer.concat([u32(this.seq++), plain])).digest();
    return Buffer.concat([this.cipher.update(plain), mac]);
  }
}
const clientKeys = (k, h, sessionId) => ({
  key: derive(k, h, 'C', sessionId).subarray(0, 16), iv: derive(k, h, 'A', sessionId).subarray(0, 16),
});

// A whole first exchange; resolves once both NEWKEYS are out, with the server's sender.
async function keyed(socket, client, host) {
  const { theirs, ours } = await greet(socket, client);
  socket.write(packet(ours));
  const init = await client.next(30);
  const x = serverExchange(client.ident, IDENT, theirs, ours, init, { host });
  client.setKeys(clientKeys(x.k, x.h, x.h));
  socket.write(packet(x.payload));
  socket.write(packet(Buffer.from([21])));
  await client.next(21);
  return { sender: new ServerSender(x.k, x.h, x.h), sessionId: x.h };
}

const IDENT = 'SSH-2.0-RawPeer_1.0\r\n';

// Identification, then our KEXINIT once the client's has arrived.
async function greet(socket, client, { lines = [], ident = IDENT, kex } = {}) {
  for (const l of lines) socket.write(l);
  socket.write(ident);
  const theirs = await client.next(20);
  const ours = kexinit(kex);
  return { theirs, ours };
}

const cases = [
  {
    name: 'banner lines before the identification are skipped',
    script: async (socket, client) => {
      const { theirs, ours } = await greet(socket, client, { lines: ['Welcome\r\n', 'to the peer\r\n'] });
      socket.write(packet(ours));
      return { kexinit: !!theirs, init: !!(await client.next(30)) };
    },
    check: ({ outcome }) => { assert.equal(outcome.kexinit, true); assert.equal(outcome.init, true); },
  },
  {
    name: 'SSH-1.99 counts as version 2',
    script: async (socket, client) => ({ kexinit: !!(await greet(socket, client, { ident: 'SSH-1.99-Old\r\n' })).theirs }),
    check: ({ outcome }) => assert.equal(outcome.kexinit, true),
  },
  {
    name: 'another protocol version closes without a message',
    script: async (socket, client) => {
      socket.write('SSH-1.5-Ancient\r\n');
      return { closed: await client.closedOrTimeout(5000), kexinit: client.packets.length };
    },
    check: ({ outcome, driver }) => { assert.equal(outcome.closed, true); assert.equal(driver.closed, true); assert.equal(driver.serviceAccept, false); },
  },
  {
    name: 'an over-long line closes the connection',
    script: async (socket, client) => {
      socket.write('x'.repeat(9000));
      return { closed: await client.closedOrTimeout(5000) };
    },
    check: ({ outcome, driver }) => { assert.equal(outcome.closed, true); assert.equal(driver.closed, true); },
  },
  {
    name: 'too many lines before the identification close the connection',
    script: async (socket, client) => {
      for (let i = 0; i < 250; i++) socket.write(`line ${i}\r\n`);
      return { closed: await client.closedOrTimeout(5000) };
    },
    check: ({ outcome, driver }) => { assert.equal(outcome.closed, true); assert.equal(driver.closed, true); },
  },
  {
    name: 'a truncated KEXINIT is a protocol error',
    script: async (socket, client) => {
      const { ours } = await greet(socket, client);
      socket.write(packet(ours.subarray(0, 60)));
      return { disconnect: disconnectOf(await client.next(1)) };
    },
    check: ({ outcome }) => assert.equal(outcome.disconnect.reason, 2),
  },
  {
    name: 'IGNORE before KEXINIT under strict key exchange is refused',
    script: async (socket, client) => {
      const { ours } = await greet(socket, client);
      socket.write(packet(Buffer.concat([Buffer.from([2]), str('hello')])));
      socket.write(packet(ours));
      return { disconnect: disconnectOf(await client.next(1)), init: client.packets.some((p) => p[0] === 30) };
    },
    check: ({ outcome }) => {
      assert.equal(outcome.disconnect.reason, 2);
      assert.match(outcome.disconnect.text, /Strict KEX/);
      assert.equal(outcome.init, false);
    },
  },
  {
    name: 'a strict marker inside another name does not switch strict mode on',
    script: async (socket, client) => {
      const { ours } = await greet(socket, client, { kex: 'curve25519-sha256,xkex-strict-s-v00@openssh.com' });
      socket.write(packet(Buffer.concat([Buffer.from([2]), str('hello')])));
      socket.write(packet(ours));
      return { init: !!(await client.next(30)) };
    },
    check: ({ outcome }) => assert.equal(outcome.init, true),
  },
  {
    name: 'NEWKEYS before the key exchange reply is refused',
    script: async (socket, client) => {
      const { ours } = await greet(socket, client);
      socket.write(packet(ours));
      await client.next(30);
      socket.write(packet(Buffer.from([21])));
      return { disconnect: disconnectOf(await client.next(1)) };
    },
    check: ({ outcome }) => assert.deepEqual(outcome.disconnect, { reason: 2, text: 'Unexpected or duplicate SSH_MSG_NEWKEYS' }),
  },
  {
    name: 'a correct reply is answered with NEWKEYS',
    script: async (socket, client) => {
      const { theirs, ours } = await greet(socket, client);
      socket.write(packet(ours));
      const init = await client.next(30);
      socket.write(packet(serverReply(client.ident, IDENT, theirs, ours, init)));
      return { newkeys: !!(await client.next(21)) };
    },
    check: ({ outcome }) => assert.equal(outcome.newkeys, true),
  },
  {
    name: 'a signature under another algorithm name is refused before NEWKEYS',
    script: async (socket, client) => {
      const { theirs, ours } = await greet(socket, client);
      socket.write(packet(ours));
      const init = await client.next(30);
      socket.write(packet(serverReply(client.ident, IDENT, theirs, ours, init, 'ssh-ed448')));
      const disconnect = disconnectOf(await client.next(1));
      return { disconnect, newkeys: client.packets.some((p) => p[0] === 21) };
    },
    check: ({ outcome, driver }) => {
      assert.deepEqual(outcome.disconnect, { reason: 9, text: 'Invalid host key signature' });
      assert.equal(outcome.newkeys, false);
      assert.match(driver.failure, /signature is invalid/);
    },
  },
  {
    name: 'a second NEWKEYS after a completed exchange is refused',
    script: async (socket, client) => {
      const { sender } = await keyed(socket, client);
      await client.next(5);
      socket.write(sender.packet(Buffer.from([21])));
      return { disconnect: disconnectOf(await client.next(1)) };
    },
    check: ({ outcome }) => assert.deepEqual(outcome.disconnect, { reason: 2, text: 'Unexpected or duplicate SSH_MSG_NEWKEYS' }),
  },
  ...[false, true].map((sameKey) => ({
    name: sameKey ? 'a re-key with the same host key is answered with NEWKEYS'
                  : 'a re-key that presents another host key is refused',
    script: async (socket, client) => {
      const host = crypto.generateKeyPairSync('ed25519');
      const { sender } = await keyed(socket, client, host);
      await client.next(5);
      const ours = kexinit();
      socket.write(sender.packet(ours));
      const theirs = await client.next(20);
      const init = await client.next(30);
      const x = serverExchange(client.ident, IDENT, theirs, ours, init,
                               sameKey ? { host } : {});
      socket.write(sender.packet(x.payload));
      if (sameKey) return { newkeys: !!(await client.next(21)) };
      return { disconnect: disconnectOf(await client.next(1)), newkeys: client.packets.some((p) => p[0] === 21) };
    },
    check: ({ outcome }) => {
      if (sameKey) {
        assert.equal(outcome.newkeys, true);
        return;
      }
      assert.deepEqual(outcome.disconnect, { reason: 9, text: 'The host key could not be verified.' });
      assert.equal(outcome.newkeys, false);
    },
  })),
  ...[31, 33].map((n) => ({
    name: `a server X25519 value of ${n} bytes fails the key exchange`,
    script: async (socket, client) => {
      const { theirs, ours } = await greet(socket, client);
      socket.write(packet(ours));
      const init = await client.next(30);
      socket.write(packet(serverReply(client.ident, IDENT, theirs, ours, init, 'ssh-ed25519', crypto.randomBytes(n))));
      return { disconnect: disconnectOf(await client.next(1)), newkeys: client.packets.some((p) => p[0] === 21) };
    },
    check: ({ outcome }) => {
      assert.deepEqual(outcome.disconnect, { reason: 3, text: 'Failed to process key exchange' });
      assert.equal(outcome.newkeys, false);
    },
  })),
  ...[
    [0, 2, /application encountered an error/],
    [0xFFFFFFFF, 2, /application encountered an error/],
    [131325, 2, /exceeds maximum supported length of 131328/],
    [0x7FFFFFFF, 2, /exceeds maximum supported length of 131328/],
  ].map(([length, reason, text]) => ({
    name: `a packet length of ${length} is refused`,
    script: async (socket, client) => {
      await greet(socket, client);
      socket.write(Buffer.concat([u32(length), Buffer.alloc(12)]));
      return { disconnect: disconnectOf(await client.next(1)) };
    },
    check: ({ outcome }) => { assert.equal(outcome.disconnect.reason, reason); assert.match(outcome.disconnect.text, text); },
  })),
];

for (const c of cases) {
  test(c.name, async () => {
    const result = await run(c.script);
    assert.ok(!(result.outcome instanceof Error), String(result.outcome));
    assert.equal(result.driver.error, undefined);
    c.check(result);
  });
}
