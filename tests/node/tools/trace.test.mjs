// The tools end to end with the SSH stack logging at TRACE, to its file and to the console (the
// MCP SDK's client drives tarnwell-mcp over stdio against sshd): every call finishes within its
// bound, and the password that logged in shows in neither log.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { startSshd, sshdUnavailableReason } from '../lib/sshd.mjs';
import { toolCalls, accountSession, sha, digestServer, halfCloseExchange } from '../lib/tools.mjs';

const skip = sshdUnavailableReason() ?? false;

// Well below the test's own time-out: a call that hangs fails here, by name.
const { call, ok } = toolCalls({ timeout: 30000 });

const LOGGING = [
  'tarnwell.log.console=true',
  'tarnwell.log.console.level=TRACE',
  'tarnwell.log.file=true',
  'tarnwell.log.file.level=TRACE',
  'tarnwell.log.file.maxSize=200MB',
].join('\n');

describe('the tools with TRACE logging', { skip }, () => {
  let sshd;
  let session;
  let destination;
  const stderr = [];

  before(async () => {
    sshd = await startSshd({});
    session = await accountSession(sshd, 'trace-logging-test', 'trace-', {
      prepare: (box) => fs.writeFileSync(path.join(box.home, 'logging.properties'), LOGGING),
      onStderr: (d) => stderr.push(d),
    });
    destination = await digestServer({ port: 0, host: '127.0.0.1' });
  });

  after(async () => {
    await session?.stop();
    await sshd?.stop();
    destination?.close();
  });

  test('exec, shell, SFTP, SCP and tunnels all finish', async () => {
    const { client, ssh, root, box } = session;
    const exec = await ok(client, 'ssh_exec', { sshHandle: ssh, command: "printf out; head -c 300000 /dev/zero | tr '\\0' x >&2", timeoutMs: 20000 });
    assert.equal(exec.stdout, 'out');
    assert.equal(exec.stderr.length, 300000);

    const { shellHandle } = await ok(client, 'shell_open', { sshHandle: ssh, pty: false });
    await ok(client, 'shell_write', { shellHandle, data: 'echo marker-$((6*7))' });
    let text = '';
    for (let i = 0; i < 200 && !text.includes('marker-42'); ++i) {
      const r = await ok(client, 'shell_read', { shellHandle });
      text += r.stdout;
      if (!text.includes('marker-42')) await new Promise((r2) => setTimeout(r2, 50));
    }
    assert.match(text, /marker-42/);
    await ok(client, 'shell_close', { shellHandle });

    const s = (await ok(client, 'sftp_open', { sshHandle: ssh, remotePath: root })).sftpHandle;
    const bytes = crypto.randomBytes(400000);
    const f = (await ok(client, 'sftp_file_open', { sftpHandle: s, path: 'f.bin', write: true, create: true })).sftpFileHandle;
    await ok(client, 'sftp_file_write', { sftpFileHandle: f, offset: 0, data: bytes.toString('base64') });
    const back = await ok(client, 'sftp_file_read', { sftpFileHandle: f, offset: 0, length: bytes.length, base64: true });
    assert.equal(sha(Buffer.from(back.data, 'base64')), sha(bytes));
    await ok(client, 'sftp_file_close', { sftpFileHandle: f });
    await ok(client, 'sftp_close', { sftpHandle: s });

    const rel = path.basename(root);
    fs.writeFileSync(path.join(box.home, 'up.bin'), bytes);
    await ok(client, 'scp_copy_to', { sshHandle: ssh, localPath: 'up.bin', remotePath: `${rel}/up.bin` });
    await ok(client, 'scp_copy_from', { sshHandle: ssh, remotePath: `${rel}/up.bin`, localPath: 'down.bin' });
    assert.equal(sha(fs.readFileSync(path.join(box.home, 'down.bin'))), sha(bytes));

    const data = crypto.randomBytes(2 * 1024 * 1024);
    for (const tool of ['tunnel_open_local', 'tunnel_open_remote']) {
      const tunnel = await ok(client, tool, {
        sshHandle: ssh, bindAddress: '127.0.0.1', bindPort: 0, destinationAddress: '127.0.0.1', destinationPort: destination.address().port,
      });
      assert.equal(await halfCloseExchange({ port: tunnel.boundPort, host: '127.0.0.1' }, data), sha(data), tool);
      await ok(client, 'tunnel_close', { tunnelHandle: tunnel.tunnelHandle });
    }
    assert.equal((await ok(client, 'ssh_status', { sshHandle: ssh })).connected, true);
    const closed = await call(client, 'ssh_close', { sshHandle: ssh });
    assert.ok(!closed.isError, closed.content[0]?.text);
  });

  test('both logs are written at TRACE and hold no password', () => {
    const { box, account } = session;
    const files = fs.readdirSync(box.home).filter((n) => n.startsWith('ostrel.log'));
    assert.ok(files.length > 0, 'no log file');
    const file = files.map((n) => fs.readFileSync(path.join(box.home, n), 'latin1')).join('');
    const console = Buffer.concat(stderr).toString('latin1');
    for (const [name, log] of [['file', file], ['console', console]]) {
      assert.ok(/Checking window space on channel=/.test(log), `${name}: no TRACE line`);
      assert.ok(!log.includes(account.password), `${name}: the password is in the log`);
    }
  });
});
