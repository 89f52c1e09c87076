// The SFTP tools against a scripted SFTP peer (a raw "sftp" subsystem stream of the npm ssh2
// server), for what no real server does: REALPATH answered with no name or with two, a name of
// 50,000 bytes, a directory that never ends, a VERSION with odd extension data; and, with a short
// response time-out, a peer that stalls, stops in the middle of a reply, sends bad lengths or
// malformed replies.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { sandbox, handles } from '../app/fixture.mjs';
import { toolCalls, stdioClient, hostKeyIn, scriptedServer } from '../lib/tools.mjs';

const LONG_NAME = 'a'.repeat(25000) + 'b'.repeat(25000);

function u32(n) {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(n >>> 0);
  return b;
}
function str(s) {
  const b = Buffer.isBuffer(s) ? s : Buffer.from(s, 'utf8');
  return Buffer.concat([u32(b.length), b]);
}
function frame(type, id, ...parts) {
  const body = Buffer.concat([Buffer.from([type]), ...(id === null ? [] : [u32(id)]), ...parts]);
  return Buffer.concat([u32(body.length), body]);
}
const DIR_ATTRS = Buffer.concat([u32(0x04), u32(0o40755)]);
const FILE_ATTRS = Buffer.concat([u32(0x05), Buffer.alloc(4), u32(3), u32(0o100644)]);
const name = (n) => Buffer.concat([str(n), str(''), FILE_ATTRS]);
const status = (id, code, text = '') => frame(101, id, u32(code), str(text), str(''));

// Inside a describe: a scripted ssh2 server whose "sftp" subsystem streams go to `serve(stream,
// conn)` (conn.mode is the login name), and tarnwell-mcp over stdio, with `config` as its
// ssh.cfg; the returned object has `port` and `client` once the suite runs.
function scriptedPeer(name, serve, config) {
  const peer = {};
  let server;
  let box;
  let dir;
  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), `tw-${name}-`));
    server = await scriptedServer({
      hostKey: hostKeyIn(dir),
      onAuth: (ctx, conn) => {
        conn.mode = ctx.username;
        return ctx.method === 'password' ? ctx.accept() : ctx.reject(['password']);
      },
      onSession: (accept, reject, conn) => {
        const session = accept();
        session.on('subsystem', (ok, no, info) => (info.name === 'sftp' ? serve(ok(), conn) : no()));
      },
    });
    peer.port = server.address().port;
    box = sandbox();
    if (config) fs.writeFileSync(path.join(box.home, 'ssh.cfg'), config);
    peer.client = await stdioClient(box, `${name}-test`);
  });
  after(async () => {
    await peer.client?.close();
    server?.close();
    box?.remove();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  return peer;
}

// A version-3 peer: "/" is a directory whose listing the path decides; "/zero" and "/two" get
// REALPATH replies without a name and with two names.
function serveSftp(stream, seen) {
  let input = Buffer.alloc(0);
  stream.on('data', (chunk) => {
    input = Buffer.concat([input, chunk]);
    while (input.length >= 4 && input.length >= 4 + input.readUInt32BE(0)) {
      const len = input.readUInt32BE(0);
      const m = input.subarray(4, 4 + len);
      input = input.subarray(4 + len);
      handle(m);
    }
  });
  stream.on('error', () => {});
  const pages = new Map();
  function handle(m) {
    const type = m[0];
    if (type === 1) {
      // Odd extension data: a pair whose value is empty, one with binary bytes.
      stream.write(frame(2, null, u32(3), str('odd@example.com'), str(''), str('bin@example.com'), str(Buffer.from([0, 255, 1]))));
      return;
    }
    const id = m.readUInt32BE(1);
    const arg = () => {
      const n = m.readUInt32BE(5);
      return m.subarray(9, 9 + n).toString('utf8');
    };
    seen.push(type);
    switch (type) {
      case 16: {
        const p = arg();
        if (p === '/zero') return stream.write(frame(104, id, u32(0)));
        if (p === '/two') return stream.write(frame(104, id, u32(2), name('/a'), name('/b')));
        return stream.write(frame(104, id, u32(1), str(p === '' || p === '.' ? '/' : p), str(''), DIR_ATTRS));
      }
      case 17:
      case 7:
        return stream.write(frame(105, id, DIR_ATTRS));
      case 11: {
        const h = `h${id}`;
        pages.set(h, { path: arg(), served: 0 });
        return stream.write(frame(102, id, str(h)));
      }
      case 12: {
        const h = m.subarray(9, 9 + m.readUInt32BE(5)).toString();
        const dir = pages.get(h);
        if (!dir) return stream.write(status(id, 4, 'bad handle'));
        dir.served += 1;
        if (dir.path === '/long') {
          if (dir.served > 1) return stream.write(status(id, 1));
          return stream.write(frame(104, id, u32(2), name(LONG_NAME), name('short')));
        }
        if (dir.path === '/endless') {
          const entries = Array.from({ length: 500 }, (_, i) => name(`f${dir.served}-${i}`));
          return stream.write(frame(104, id, u32(500), ...entries));
        }
        if (dir.path === '/negative') return stream.write(frame(104, id, u32(0xffffffff)));
        return stream.write(status(id, 1));
      }
      case 4:
        pages.delete(m.subarray(9, 9 + m.readUInt32BE(5)).toString());
        return stream.write(status(id, 0));
      default:
        return stream.write(status(id, 8, 'unsupported'));
    }
  }
}

describe('SFTP tools against a scripted SFTP peer', () => {
  const seen = [];
  const peer = scriptedPeer('sftp-peer', (stream) => serveSftp(stream, seen));

  const calls = toolCalls({ timeout: 60000 });
  const call = (name, args) => calls.call(peer.client, name, args);
  const ok = (name, args) => calls.ok(peer.client, name, args);
  const fails = (name, args) => calls.fails(peer.client, name, args);
  async function session() {
    const ssh = (await ok('ssh_connect', { host: '127.0.0.1', port: peer.port, username: 'u', password: 'p' })).sshHandle;
    return { ssh, sftp: (await ok('sftp_open', { sshHandle: ssh })).sftpHandle };
  }

  test('REALPATH without a name or with two ends the session cleanly', async () => {
    for (const p of ['/zero', '/two']) {
      const { ssh, sftp } = await session();
      assert.match(await fails('sftp_cd', { sftpHandle: sftp, path: p }), /^sftp_cd failed: Server responded to SSH_FXP_REALPATH with (no|too many) files!$/);
      assert.equal(await fails('sftp_pwd', { sftpHandle: sftp }), 'sftp_pwd failed: The SFTP connection has been closed');
      // The connection itself is fine.
      assert.equal((await ok('ssh_status', { sshHandle: ssh })).connected, true);
      await call('sftp_close', { sftpHandle: sftp });
      await ok('ssh_close', { sshHandle: ssh });
    }
  });

  test('a name of 50,000 bytes is listed and filtered without harm', async () => {
    const { ssh, sftp } = await session();
    const all = await ok('sftp_ls', { sftpHandle: sftp, path: '/long' });
    assert.ok(all.entries.some((e) => e.filename === LONG_NAME));
    const re = await ok('sftp_ls', { sftpHandle: sftp, path: '/long', filter: '(a|b)*', regexFilter: true });
    assert.deepEqual(re.entries.map((e) => e.filename), [LONG_NAME]);
    const glob = await ok('sftp_ls', { sftpHandle: sftp, path: '/long', filter: '*a*a*a*a*a*a*c' });
    assert.deepEqual(glob.entries, []);
    await ok('sftp_close', { sftpHandle: sftp });
    await ok('ssh_close', { sshHandle: ssh });
  });

  test('a directory that never ends fails with advice, a maximum ends it, the session goes on', async () => {
    const { ssh, sftp } = await session();
    // Refused once its result could no longer be sent, long before the entry bound.
    assert.match(await fails('sftp_ls', { sftpHandle: sftp, path: '/endless' }), /^The result of sftp_ls exceeds the limit of 8388608 bytes .*maximumFiles\.$/);
    const some = await ok('sftp_ls', { sftpHandle: sftp, path: '/endless', filter: '*', maximumFiles: 700 });
    assert.equal(some.entries.length, 1000);
    assert.equal((await ok('sftp_pwd', { sftpHandle: sftp })).pwd, '/');
    assert.match(await fails('sftp_ls', { sftpHandle: sftp, path: '/negative' }), /^sftp_ls failed: /);
    await ok('sftp_close', { sftpHandle: sftp });
    await ok('ssh_close', { sshHandle: ssh });
    const left = (await handles(peer.client)).sftp;
    assert.equal(left.length, 0, JSON.stringify(left));
  });
});

// A peer that misbehaves as its login name says, against a program whose SFTP response time-out
// is 1500 ms (its ssh.cfg): every call ends within twice that, with a text naming the fault.
function hostileSftp(stream, mode) {
  let input = Buffer.alloc(0);
  stream.on('error', () => {});
  stream.on('data', (chunk) => {
    input = Buffer.concat([input, chunk]);
    while (input.length >= 4 && input.length >= 4 + input.readUInt32BE(0)) {
      const m = input.subarray(4, 4 + input.readUInt32BE(0));
      input = input.subarray(4 + m.length);
      answer(m);
    }
  });
  function answer(m) {
    // Every reply late: a call of several replies passes its deadline though each comes in time.
    if (mode === 'slow') return setTimeout(() => stream.writable && reply(m), 400);
    return reply(m);
  }
  function reply(m) {
    const type = m[0];
    if (type === 1) {
      if (mode === 'version-never') return undefined;
      if (mode === 'version-empty') return stream.write(u32(0));
      if (mode === 'version-3') return stream.write(Buffer.concat([u32(3), Buffer.from([2, 0, 0])]));
      if (mode === 'supported2') return stream.write(frame(2, null, u32(6), str('supported2'), str(Buffer.alloc(6))));
      return stream.write(frame(2, null, u32(3)));
    }
    const id = m.readUInt32BE(1);
    const idBytes = m.subarray(1, 5);
    switch (type) {
      case 16:
        // 8 of a 100-byte reply: length, type and three bytes of the id.
        if (mode === 'partial') return stream.write(Buffer.concat([u32(100), Buffer.from([104]), idBytes.subarray(0, 3)]));
        // A name that says 100 bytes and brings 5, for the path "/x" alone.
        if (mode === 'name-length' && m.subarray(9).toString() === '/x') return stream.write(frame(104, id, u32(1), u32(100), Buffer.from('abcde')));
        if (mode === 'negative') return stream.write(u32(0x80000000));
        if (mode === 'long') return stream.write(Buffer.concat([u32(0x100000), Buffer.alloc(16)]));
        return stream.write(frame(104, id, u32(1), str('/'), str(''), DIR_ATTRS));
      case 17:
      case 7:
        // Flags EXTENDED, one pair, then two bytes where the name's length belongs.
        if (mode === 'attrs') return stream.write(frame(105, id, u32(0x80000000), u32(1), Buffer.from([0, 0])));
        return stream.write(frame(105, id, DIR_ATTRS));
      case 3:
        if (mode === 'big-handle') return stream.write(frame(102, id, str(Buffer.alloc(1 << 20, 104))));
        return stream.write(frame(102, id, str('h')));
      case 5:
        if (mode === 'stall') return undefined;
        // DATA whose length is 0xFFFFFF00.
        if (mode === 'data-length') return stream.write(frame(103, id, u32(0xffffff00), Buffer.from([1, 2, 3])));
        return stream.write(status(id, 1));
      case 11:
        return stream.write(frame(102, id, str('d')));
      case 12:
        return stream.write(frame(104, id, u32(1), name(`f${id}`)));
      case 4:
        return stream.write(status(id, 0));
      default:
        return stream.write(status(id, 8, 'unsupported'));
    }
  }
}

describe('SFTP tools against a hostile SFTP peer', () => {
  const TIMEOUT_MS = 1500;
  const peer = scriptedPeer('sftp-hostile', (stream, conn) => hostileSftp(stream, conn.mode), `SftpResponseTimeoutMs ${TIMEOUT_MS}\n`);

  // A hang shows as the SDK's own time-out, well before the test's.
  const calls = toolCalls({ timeout: 15000 });
  const ok = (name, args) => calls.ok(peer.client, name, args);

  const closed = 'The SFTP connection has been closed';
  const cases = [
    { mode: 'stall', open: true, tool: 'sftp_file_read', args: { offset: 0, length: 3000000 }, text: `No SFTP reply within ${TIMEOUT_MS} ms`, after: '/' },
    { mode: 'partial', tool: 'sftp_cd', args: { path: 'x' }, text: `No complete SFTP message within ${TIMEOUT_MS} ms: the server stopped in the middle of one, so the SFTP channel was closed`, after: closed },
    { mode: 'negative', tool: 'sftp_cd', args: { path: 'x' }, text: 'Negative message length in SFTP protocol.', after: closed },
    { mode: 'long', tool: 'sftp_cd', args: { path: 'x' }, text: 'Invalid message length in SFTP protocol [1048576]', after: closed },
    { mode: 'big-handle', tool: 'sftp_file_open', args: { path: '/f' }, text: 'Invalid message length in SFTP protocol [1048585]', after: closed },
    { mode: 'attrs', tool: 'sftp_stat', args: { path: '/x' }, text: 'Malformed SSH_FXP_ATTRS: the data ends in the middle of a field', after: '/' },
    { mode: 'version-empty', tool: 'sftp_open', text: 'The SFTP server answered SSH_FXP_INIT with an empty message' },
    { mode: 'version-3', tool: 'sftp_open', text: 'Malformed SSH_FXP_VERSION: the data ends in the middle of a field' },
    { mode: 'supported2', tool: 'sftp_open', text: 'Malformed SSH_FXP_VERSION extension "supported2": the data ends in the middle of a field' },
    { mode: 'version-never', tool: 'sftp_open', text: `The SFTP server did not send its version within ${TIMEOUT_MS} ms` },
    { mode: 'data-length', open: true, tool: 'sftp_file_read', args: { offset: 0, length: 100 }, text: 'Malformed SSH_FXP_DATA: a length of 4294967040 bytes exceeds what the message holds', after: '/' },
    { mode: 'name-length', tool: 'sftp_cd', args: { path: '/x' }, text: 'Malformed SSH_FXP_NAME: a length of 100 bytes exceeds the 5 bytes left', after: '/' },
    // Each reply within the time-out, the listing's replies together not.
    {
      mode: 'slow',
      tool: 'sftp_ls',
      args: { path: '/' },
      text: new RegExp(`^The SFTP call passed its deadline after [23] replies: SftpResponseTimeoutMs gives all replies of one call ${TIMEOUT_MS} ms together$`),
      after: '/',
    },
  ];

  test('each fault fails its call in time with its own text; the connection goes on', async () => {
    for (const c of cases) {
      const ssh = (await ok('ssh_connect', { host: '127.0.0.1', port: peer.port, username: c.mode, password: 'p' })).sshHandle;
      const args = { ...c.args };
      let sftp;
      if (c.tool === 'sftp_open') {
        args.sshHandle = ssh;
      } else {
        sftp = (await ok('sftp_open', { sshHandle: ssh })).sftpHandle;
        args.sftpHandle = sftp;
        if (c.open) args.sftpFileHandle = (await ok('sftp_file_open', { sftpHandle: sftp, path: '/f' })).sftpFileHandle;
      }
      const start = Date.now();
      const text = await calls.fails(peer.client, c.tool, args);
      const took = Date.now() - start;
      if (c.text instanceof RegExp) {
        assert.ok(text.startsWith(`${c.tool} failed: `), text);
        assert.match(text.slice(`${c.tool} failed: `.length), c.text, c.mode);
      } else {
        assert.equal(text, `${c.tool} failed: ${c.text}`, c.mode);
      }
      assert.ok(took < 2 * TIMEOUT_MS, `${c.mode}: took ${took} ms`);
      if (sftp) {
        const pwd = await calls.call(peer.client, 'sftp_pwd', { sftpHandle: sftp });
        assert.equal(pwd.isError ? pwd.content[0].text.replace('sftp_pwd failed: ', '') : pwd.structuredContent.pwd, c.after, c.mode);
        if (args.sftpFileHandle) await ok('sftp_file_close', { sftpFileHandle: args.sftpFileHandle });
        await ok('sftp_close', { sftpHandle: sftp });
      }
      assert.equal((await ok('ssh_status', { sshHandle: ssh })).connected, true, c.mode);
      await ok('ssh_close', { sshHandle: ssh });
    }
    const left = await handles(peer.client);
    assert.deepEqual([left.sftp, left.sftpfile], [[], []]);
  });
});
