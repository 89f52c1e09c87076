// Another local account against a server run by a first one (not root: root follows everything):
// the attacker owns folders the victim's calls and settings name, and races what it can. Nothing of
// the victim's changes mode, no socket of ours is ever open to the attacker, no file of theirs is
// waited on, read without bound, written to or trusted.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { binaryPath, sandbox } from '../app/fixture.mjs';
import { startSshd, testAccount, sshdUnavailableReason } from '../lib/sshd.mjs';
import { toolCalls } from '../lib/tools.mjs';

const skip = sshdUnavailableReason() ?? false;

const { call, ok, fails } = toolCalls({ timeout: 30000 });

const ids = (account) => ({
  uid: Number(execFileSync('id', ['-u', account.user], { encoding: 'utf8' })),
  gid: Number(execFileSync('id', ['-g', account.user], { encoding: 'utf8' })),
});
const modeOf = (p) => fs.lstatSync(p).mode & 0o7777;
const within = (promise, ms, what) =>
  Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(new Error(`${what} took more than ${ms} ms`)), ms))]);

describe('another local user against the server', { skip }, () => {
  let sshd;
  let victim;
  let attacker;
  let home; // the victim's home, the server's HOME
  let theirs; // a folder the attacker owns and lets anyone write to
  let login;
  const running = [];

  // tarnwell-mcp run as the victim, in `cwd`, under `umask`; its standard error collects in
  // `stderr`. Bounded: a server held at start fails the test instead of hanging it.
  async function serve({ cwd = home, umask = '077' } = {}) {
    const transport = new StdioClientTransport({
      command: '/bin/sh',
      args: ['-c', `umask ${umask}; exec setpriv --reuid=${victim.uid} --regid=${victim.gid} --clear-groups -- "$0"`, binaryPath()],
      cwd,
      env: { PATH: process.env.PATH, HOME: home, MCP_UPDATE_CHECK: 'off' },
      stderr: 'pipe',
    });
    const server = { client: new Client({ name: 'localusers-test', version: '1.0.0' }), stderr: '', transport };
    transport.stderr.on('data', (d) => { server.stderr += d; });
    running.push(server);
    await within(server.client.connect(transport), 10000, 'the start');
    return server;
  }
  async function stop(server) {
    const pid = server.transport.pid;
    await within(server.client.close(), 5000, 'the close').catch(() => process.kill(pid, 'SIGKILL'));
    running.splice(running.indexOf(server), 1);
  }
  // A fresh folder of the attacker's that anyone may write to.
  function attackerFolder() {
    const dir = fs.mkdtempSync(path.join(theirs, 'f-'));
    fs.chownSync(dir, attacker.uid, attacker.gid);
    fs.chmodSync(dir, 0o777);
    return dir;
  }
  const asAttacker = (command, args) => execFileSync(command, args, { uid: attacker.uid, gid: attacker.gid });

  before(async () => {
    sshd = await startSshd({});
    const account = testAccount();
    victim = { ...account, ...ids(account) };
    const other = testAccount('tarnwellflip');
    attacker = { ...other, ...ids(other) };
    home = sandbox().home;
    fs.chownSync(home, victim.uid, victim.gid);
    theirs = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-theirs-'));
    fs.chownSync(theirs, attacker.uid, attacker.gid);
    fs.chmodSync(theirs, 0o755);
    login = { host: sshd.host, port: sshd.port, username: victim.user, password: victim.password, connectTimeoutMs: 3000 };
  });

  after(async () => {
    for (const server of [...running]) await stop(server);
    await sshd?.stop();
    fs.rmSync(home, { recursive: true, force: true });
    fs.rmSync(theirs, { recursive: true, force: true });
  });

  test('a path swapped while Unix-domain tunnels open never gets a mode change or an open socket of ours', async () => {
    const server = await serve({ umask: '000' });
    const { sshHandle } = await ok(server.client, 'ssh_connect', login);
    const dir = attackerFolder();
    const socket = path.join(dir, 't.sock');
    const canary = path.join(home, 'canary');
    fs.writeFileSync(canary, 'precious');
    fs.chownSync(canary, victim.uid, victim.gid);
    fs.chmodSync(canary, 0o644);
    // Steals whatever appears at the path and puts a link to the victim's file there instead.
    const spinner = spawn(process.execPath, ['-e', `
      const fs = require('fs');
      const [socket, canary] = process.argv.slice(1);
      for (let n = 0; ; ++n) {
        const stolen = socket + '.' + n;
        try {
          fs.renameSync(socket, stolen);
          if (fs.lstatSync(stolen).isSymbolicLink()) fs.unlinkSync(stolen);
        } catch {}
        try { fs.symlinkSync(canary, socket); } catch {}
      }`, socket, canary], { uid: attacker.uid, gid: attacker.gid, stdio: 'ignore' });
    let opened = 0;
    const errors = new Set();
    try {
      for (let round = 0; round < 1000; ++round) {
        const r = await call(server.client, 'tunnel_open_local', {
          sshHandle, protocol: 'unix', bindAddress: '', bindPort: 0, destinationAddress: '', destinationPort: 0,
          bindPath: socket, destinationPath: path.join(home, 'nowhere.sock'),
        });
        if (!r.isError) {
          ++opened;
          await ok(server.client, 'tunnel_close', { tunnelHandle: r.structuredContent.tunnelHandle });
        } else {
          errors.add(r.content[0].text.replace(socket, '<path>'));
        }
      }
    } finally {
      spinner.kill('SIGKILL');
    }
    assert.equal(modeOf(canary), 0o644);
    assert.equal(fs.readFileSync(canary, 'utf8'), 'precious');
    const sockets = fs.readdirSync(dir).map((n) => path.join(dir, n)).filter((p) => fs.lstatSync(p).isSocket());
    assert.ok(opened > 0 && sockets.length > 0, `${opened} tunnels opened, ${sockets.length} sockets stolen`);
    for (const p of sockets) {
      assert.equal(fs.lstatSync(p).uid, victim.uid, p);
      assert.equal(modeOf(p) & 0o177, 0, `${p} is ${modeOf(p).toString(8)}`);
    }
    // Refused only where the attacker's link held the name; nothing of ours is left behind but
    // what the attacker took.
    assert.deepEqual([...errors], ['tunnel_open_local failed: Failed to start listening socket on <path>: Address already in use']);
    assert.deepEqual(fs.readdirSync(dir).filter((n) => n.startsWith('.tarnost-')), []);
    // A link of theirs on the way to the socket's folder is not followed.
    const via = path.join(dir, 'via');
    fs.symlinkSync(home, via);
    fs.lchownSync(via, attacker.uid, attacker.gid);
    const through = await fails(server.client, 'tunnel_open_local', {
      sshHandle, protocol: 'unix', bindAddress: '', bindPort: 0, destinationAddress: '', destinationPort: 0,
      bindPath: path.join(via, 't.sock'), destinationPath: path.join(home, 'nowhere.sock'),
    });
    assert.equal(through, `tunnel_open_local failed: Failed to start listening socket on ${path.join(via, 't.sock')}: ${via} is a symbolic link that another user made; it is not followed`);
    assert.equal(fs.existsSync(path.join(home, 't.sock')), false);
    await stop(server);
  });

  for (const kind of ['a FIFO', 'a link to /dev/zero']) {
    test(`${kind} as both settings files holds neither the start nor the connect, nor takes memory`, async () => {
      const cwd = attackerFolder();
      for (const name of ['logging.properties', 'ssh.cfg']) {
        const p = path.join(cwd, name);
        if (kind === 'a FIFO') asAttacker('mkfifo', [p]);
        else asAttacker('ln', ['-s', '/dev/zero', p]);
      }
      const server = await serve({ cwd });
      // A read that waited for the FIFO's writer would hold the connect for good: it must end
      // within its own deadline, which the bound (that deadline plus slack enough for a loaded
      // machine) guards, and nobody may be left waiting on the FIFO.
      const { sshHandle } = await within(ok(server.client, 'ssh_connect', login), login.connectTimeoutMs + 12000, 'ssh_connect');
      if (kind === 'a FIFO') {
        for (const name of ['logging.properties', 'ssh.cfg']) {
          assert.throws(() => fs.openSync(path.join(cwd, name), fs.constants.O_WRONLY | fs.constants.O_NONBLOCK), { code: 'ENXIO' }, name);
        }
      }
      const peak = Number(/VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${server.transport.pid}/status`, 'utf8'))[1]) * 1024;
      assert.ok(peak < 256 * 1024 * 1024, `peak ${peak} bytes`);
      await ok(server.client, 'ssh_close', { sshHandle });
      // Both were noted and skipped.
      assert.match(server.stderr, new RegExp(`Logging properties not read: ${path.join(cwd, 'logging.properties')} is not a regular file`));
      await stop(server);
    });
  }

  test('a log file of another user is never written, also when it replaces ours later', async () => {
    const dir = attackerFolder();
    const log = path.join(dir, 'ostrel.log');
    const settings = (file) => `tarnwell.log.file=true\ntarnwell.log.file.level=TRACE\ntarnwell.log.file.path=${file}\n`;
    const cwd = fs.mkdtempSync(path.join(home, 'cwd-'));
    fs.chownSync(cwd, victim.uid, victim.gid);
    const rows = [
      // Theirs from the start: file logging never begins.
      { what: 'made beforehand', before: () => asAttacker('sh', ['-c', `umask 000; : > ${log}`]) },
      // Ours at first, then deleted and replaced by theirs between two calls.
      { what: 'put in place of ours', during: () => { fs.rmSync(log); asAttacker('sh', ['-c', `umask 000; : > ${log}`]); } },
    ];
    for (const row of rows) {
      fs.rmSync(log, { force: true });
      row.before?.();
      fs.writeFileSync(path.join(cwd, 'logging.properties'), settings(log));
      const server = await serve({ cwd });
      const { sshHandle } = await ok(server.client, 'ssh_connect', login);
      if (row.during) {
        assert.ok(fs.statSync(log).size > 0, row.what);
        assert.equal(fs.statSync(log).uid, victim.uid);
        row.during();
      }
      await ok(server.client, 'ssh_exec', { sshHandle, command: 'echo one' });
      await ok(server.client, 'ssh_exec', { sshHandle, command: 'echo two' });
      await ok(server.client, 'ssh_close', { sshHandle });
      assert.equal(fs.statSync(log).size, 0, row.what);
      assert.equal(fs.statSync(log).uid, attacker.uid, row.what);
      // One warning, naming the file.
      const warnings = server.stderr.split('\n').filter((l) => l.includes(`${log} belongs to another user`));
      assert.equal(warnings.length, 1, `${row.what}: ${server.stderr}`);
      await stop(server);
    }
  });

  test('a state folder of another user, or a known_hosts of theirs in ours, is refused by the connect', async () => {
    const server = await serve();
    const state = path.join(home, '.halvard-mcp');
    // A key of the attacker's choosing for the server.
    const key = path.join(theirs, 'planted');
    execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', '', '-f', key]);
    const planted = `[${sshd.host}]:${sshd.port} ${fs.readFileSync(`${key}.pub`, 'utf8').trim()}\n`;
    const refused = (p) => `ssh_connect failed: The host key of [${sshd.host}]:${sshd.port} cannot be checked: Refusing to use ${p}: it belongs to another user`;
    const rows = [
      { what: 'their folder, empty', folder: attacker, file: null, error: `${refused(state)}; choose another folder` },
      { what: 'their folder with their known_hosts', folder: attacker, file: attacker, error: `${refused(state)}; choose another folder` },
      { what: 'our folder with their known_hosts', folder: victim, file: attacker, error: refused(path.join(state, 'known_hosts')) },
    ];
    for (const row of rows) {
      fs.rmSync(state, { recursive: true, force: true });
      fs.mkdirSync(state, { mode: 0o755 });
      fs.chmodSync(state, row.folder === victim ? 0o700 : 0o755);
      if (row.file) {
        fs.writeFileSync(path.join(state, 'known_hosts'), planted, { mode: 0o644 });
        fs.chownSync(path.join(state, 'known_hosts'), row.file.uid, row.file.gid);
      }
      fs.chownSync(state, row.folder.uid, row.folder.gid);
      assert.equal(await fails(server.client, 'ssh_connect', login), row.error, row.what);
    }
    // Ours again: the connect records the key.
    fs.rmSync(state, { recursive: true, force: true });
    await ok(server.client, 'ssh_close', { sshHandle: (await ok(server.client, 'ssh_connect', login)).sshHandle });
    assert.equal(fs.statSync(path.join(state, 'known_hosts')).uid, victim.uid);
    await stop(server);
  });
});
