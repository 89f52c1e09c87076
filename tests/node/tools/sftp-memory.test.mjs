// Resident memory of tarnwell-mcp across calls whose results come near the 8 MiB limit or past
// it, against sshd's own SFTP server on a tmpfs folder: a listing of 99,000 names is refused as
// soon as it cannot fit, without being built, and after every call the memory comes back to
// within about 32 MiB of where it stood, over stdio and over HTTP (whose calls run on many
// threads).
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { startHttp } from '../app/fixture.mjs';
import { startSshd, sshdUnavailableReason } from '../lib/sshd.mjs';
import { toolCalls, accountSession } from '../lib/tools.mjs';

const TMPFS = '/dev/shm';
const skip = sshdUnavailableReason() ?? (fs.existsSync(TMPFS) ? false : `no tmpfs at ${TMPFS}`);
const MiB = 1024 * 1024;
// "About 32 MiB": what the allocator may keep for the next call, and a little room.
const KEPT = 40 * MiB;

const { ok, fails } = toolCalls();

function statusBytes(pid, field) {
  const line = fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith(`${field}:`));
  return Number(/(\d+) kB/.exec(line)[1]) * 1024;
}

// The resident memory once it is at most `bound`, or after 2 s. The server looks at its memory as
// calls end, so a short call (`poke`) now and then lets it see what came in after the last one:
// what counts is that memory never piles up from call to call.
async function settled(pid, bound, poke) {
  const end = Date.now() + 2000;
  let rss = statusBytes(pid, 'VmRSS');
  for (let round = 1; rss > bound && Date.now() < end; ++round) {
    await new Promise((r) => setTimeout(r, 50));
    if (round % 3 === 0) await poke();
    rss = statusBytes(pid, 'VmRSS');
  }
  return rss;
}

describe('resident memory across large results', { skip }, () => {
  let sshd;
  let session;
  let dir;
  let pid;
  let sftp;
  const mib = (n) => `${(n / MiB).toFixed(1)} MiB`;

  before(async () => {
    sshd = await startSshd();
    session = await accountSession(sshd, 'sftp-memory-test', 'sftp-memory-');
    pid = session.client.transport.pid;
    dir = fs.mkdtempSync(path.join(TMPFS, 'tw-sftp-memory-'));
    fs.chownSync(dir, session.uid, session.gid);
    fs.mkdirSync(path.join(dir, 'many'));
    for (let i = 0; i < 99000; ++i) fs.writeFileSync(path.join(dir, 'many', `file-${String(i).padStart(6, '0')}.txt`), '');
    fs.mkdirSync(path.join(dir, 'fits'));
    for (let i = 0; i < 3500; ++i) fs.writeFileSync(path.join(dir, 'fits', `${'n'.repeat(200)}-${String(i).padStart(4, '0')}`), '');
    fs.writeFileSync(path.join(dir, 'random.bin'), crypto.randomBytes(3000000));
    fs.writeFileSync(path.join(dir, 'text.txt'), 'x'.repeat(3000000));
    sftp = (await ok(session.client, 'sftp_open', { sshHandle: session.ssh, remotePath: dir })).sftpHandle;
  });

  const poke = () => ok(session.client, 'ssh_status', { sshHandle: session.ssh });

  after(async () => {
    await session?.stop();
    await sshd?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test('a listing too large to send is refused before it is built, call after call', async () => {
    const start = statusBytes(pid, 'VmRSS');
    for (let i = 0; i < 8; ++i) {
      const text = await fails(session.client, 'sftp_ls', { sftpHandle: sftp, path: 'many' });
      const rss = await settled(pid, start + KEPT, poke);
      assert.ok(rss <= start + KEPT, `call ${i}: ${mib(rss)} resident, ${mib(start)} before the first`);
      assert.match(
        text,
        /^The result of sftp_ls exceeds the limit of 8388608 bytes \(8 MiB\) for one message: its first \d+ entries take at least \d+ bytes as sent; list fewer entries with filter and maximumFiles\.$/,
      );
    }
    // Never more than about one result's worth at once.
    const peak = statusBytes(pid, 'VmHWM');
    assert.ok(peak <= start + 64 * MiB, `peak ${mib(peak)}, ${mib(start)} before`);
  });

  test('results near the limit give their memory back', async () => {
    const file = (await ok(session.client, 'sftp_file_open', { sftpHandle: sftp, path: 'random.bin' })).sftpFileHandle;
    const calls = [
      ['sftp_file_read', { sftpFileHandle: file, offset: 0, length: 3000000, base64: true }, (r) => r.bytesRead === 3000000],
      ['ssh_exec', { sshHandle: session.ssh, command: `cat ${dir}/text.txt` }, (r) => r.stdout.length === 3000000],
    ];
    for (const [tool, args, right] of calls) {
      const start = statusBytes(pid, 'VmRSS');
      for (let i = 0; i < 4; ++i) {
        assert.ok(right(await ok(session.client, tool, args)), tool);
        const rss = await settled(pid, start + KEPT, poke);
        assert.ok(rss <= start + KEPT, `${tool} ${i}: ${mib(rss)} resident, ${mib(start)} before the first`);
      }
    }
    await ok(session.client, 'sftp_file_close', { sftpFileHandle: file });
  });

  test('over HTTP, listings that fit give their memory back', async () => {
    const http = await startHttp();
    const client = new Client({ name: 'sftp-memory-http', version: '1.0.0' });
    try {
      await client.connect(new StreamableHTTPClientTransport(new URL(http.url)));
      const { account } = session;
      const ssh = (await ok(client, 'ssh_connect', { host: sshd.host, port: sshd.port, username: account.user, password: account.password })).sshHandle;
      const s = (await ok(client, 'sftp_open', { sshHandle: ssh, remotePath: dir })).sftpHandle;
      const start = statusBytes(http.pid, 'VmRSS');
      for (let i = 0; i < 4; ++i) {
        assert.equal((await ok(client, 'sftp_ls', { sftpHandle: s, path: 'fits' })).entries.length, 3502);
        const rss = await settled(http.pid, start + KEPT, () => ok(client, 'ssh_status', { sshHandle: ssh }));
        assert.ok(rss <= start + KEPT, `call ${i}: ${mib(rss)} resident, ${mib(start)} before the first`);
      }
      await ok(client, 'ssh_close', { sshHandle: ssh });
    } finally {
      await client.close();
      await http.stop();
    }
  });
});
