// The SFTP tools against a scripted SFTP peer (a raw "sftp" subsystem stream of the npm ssh2
// server), for what no real server does: REALPATH answered with no name or with two, a name of
// 50,000 bytes, a directory that never ends, a VERSION with odd extension data.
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
  let server;
  let port;
  let box;
  let client;
  let dir;
  const seen = [];

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-sftp-peer-'));
    server = await scriptedServer({
      hostKey: hostKeyIn(dir),
      onSession: (accept) => {
        const session = accept();
        session.on('subsystem', (ok, reject, info) => (info.name === 'sftp' ? serveSftp(ok(), seen) : reject()));
      },
    });
    port = server.address().port;
    box = sandbox();
    client = await stdioClient(box, 'sftp-peer-test');
  });

  after(async () => {
    await client?.close();
    server?.close();
    box?.remove();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  const calls = toolCalls({ timeout: 60000 });
  const call = (name, args) => calls.call(client, name, args);
  const ok = (name, args) => calls.ok(client, name, args);
  const fails = (name, args) => calls.fails(client, name, args);
  async function session() {
    const ssh = (await ok('ssh_connect', { host: '127.0.0.1', port, username: 'u', password: 'p' })).sshHandle;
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
    assert.match(await fails('sftp_ls', { sftpHandle: sftp, path: '/endless' }), /^sftp_ls failed: .*maximumFiles/);
    const some = await ok('sftp_ls', { sftpHandle: sftp, path: '/endless', filter: '*', maximumFiles: 700 });
    assert.equal(some.entries.length, 1000);
    assert.equal((await ok('sftp_pwd', { sftpHandle: sftp })).pwd, '/');
    assert.match(await fails('sftp_ls', { sftpHandle: sftp, path: '/negative' }), /^sftp_ls failed: /);
    await ok('sftp_close', { sftpHandle: sftp });
    await ok('ssh_close', { sshHandle: ssh });
    const left = (await handles(client)).sftp;
    assert.equal(left.length, 0, JSON.stringify(left));
  });
});
