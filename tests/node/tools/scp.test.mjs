// The SCP tools end to end: the MCP SDK's client drives tarnwell-mcp over stdio against sshd and
// dropbear (both run /usr/bin/scp as the test account), and against scripted sources on exec
// streams of the npm ssh2 server for what a hostile or broken server sends.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { sandbox, handles } from '../app/fixture.mjs';
import { startSshd, startDropbear, sshdUnavailableReason, dropbearUnavailableReason } from '../lib/sshd.mjs';
import { toolCalls, stdioClient, accountSession, hostKeyIn, scriptedServer } from '../lib/tools.mjs';

const { ok, fails } = toolCalls();

for (const [label, start, unavailable] of [
  ['sshd', () => startSshd(), sshdUnavailableReason],
  ['dropbear', () => startDropbear(), dropbearUnavailableReason],
]) {
  describe(`SCP tools against ${label}`, { skip: unavailable() ?? false }, () => {
    let server;
    let box;
    let client;
    let account;
    let ssh;
    let root; // the test's folder in the account's home
    let uid;
    let gid;
    let session;

    before(async () => {
      server = await start();
      session = await accountSession(server, 'scp-tools-test', 'scp-');
      ({ account, box, client, ssh, root, uid, gid } = session);
    });

    after(async () => {
      await session?.stop();
      await server?.stop();
    });

    test('uploads a file, a glob and a tree with local paths taken from HOME', async () => {
      const rel = path.basename(root);
      fs.writeFileSync(path.join(box.home, 'notes.txt'), 'hello');
      fs.mkdirSync(path.join(box.home, 'many'));
      for (const n of ['a.log', 'b.log', 'c.txt']) fs.writeFileSync(path.join(box.home, 'many', n), n);
      fs.mkdirSync(path.join(box.home, 'tree', 'sub'), { recursive: true });
      fs.writeFileSync(path.join(box.home, 'tree', 'sub', "it's $x"), 'odd');
      fs.writeFileSync(path.join(box.home, 'empty'), '');

      const one = await ok(client, 'scp_copy_to', { sshHandle: ssh, localPath: 'notes.txt', remotePath: `${rel}/n.txt` });
      assert.deepEqual(Object.keys(one).sort(), ['direction', 'localPath', 'remotePath']);
      assert.deepEqual(one, { direction: 'upload', localPath: 'notes.txt', remotePath: `${rel}/n.txt` });
      assert.equal(fs.readFileSync(path.join(root, 'n.txt'), 'utf8'), 'hello');

      await ok(client, 'scp_copy_to', { sshHandle: ssh, localPath: 'many/*.log', remotePath: `~/${rel}` });
      assert.deepEqual(fs.readdirSync(root).sort(), ['a.log', 'b.log', 'n.txt']);
      assert.equal(
        await fails(client, 'scp_copy_to', { sshHandle: ssh, localPath: 'many/*.none', remotePath: rel }),
        'scp_copy_to failed: No local file matches many/*.none',
      );

      assert.equal(
        await fails(client, 'scp_copy_to', { sshHandle: ssh, localPath: 'tree', remotePath: rel }),
        'scp_copy_to failed: tree is a directory, use recursive mode',
      );
      await ok(client, 'scp_copy_to', { sshHandle: ssh, localPath: 'tree', remotePath: rel, recursive: true });
      assert.equal(fs.readFileSync(path.join(root, 'tree', 'sub', "it's $x"), 'utf8'), 'odd');
      await ok(client, 'scp_copy_to', { sshHandle: ssh, localPath: 'empty', remotePath: rel });
      assert.equal(fs.statSync(path.join(root, 'empty')).size, 0);
    });

    test('downloads files and trees, and reports what the remote scp refuses', async () => {
      const rel = path.basename(root);
      const tree = path.join(root, 'down');
      fs.mkdirSync(path.join(tree, 'deep'), { recursive: true });
      fs.writeFileSync(path.join(tree, 'deep', 'f.bin'), Buffer.alloc(300000, 7));
      fs.writeFileSync(path.join(tree, 'zero'), '');
      execFileSync('chown', ['-R', `${uid}:${gid}`, tree]);

      const got = await ok(client, 'scp_copy_from', { sshHandle: ssh, remotePath: `${rel}/down`, localPath: 'got', recursive: true });
      assert.deepEqual(got, { direction: 'download', remotePath: `${rel}/down`, localPath: 'got' });
      assert.deepEqual(fs.readFileSync(path.join(box.home, 'got', 'deep', 'f.bin')), Buffer.alloc(300000, 7));
      assert.equal(fs.statSync(path.join(box.home, 'got', 'zero')).size, 0);

      await ok(client, 'scp_copy_from', { sshHandle: ssh, remotePath: `${rel}/down/zero`, localPath: '.' });
      assert.equal(fs.statSync(path.join(box.home, 'zero')).size, 0);

      // The remote shell expands a glob in the last element.
      fs.mkdirSync(path.join(root, 'logs'));
      for (const n of ['a.txt', 'b.txt', 'c.md']) fs.writeFileSync(path.join(root, 'logs', n), n);
      execFileSync('chown', ['-R', `${uid}:${gid}`, path.join(root, 'logs')]);
      fs.mkdirSync(path.join(box.home, 'logs'));
      await ok(client, 'scp_copy_from', { sshHandle: ssh, remotePath: `${rel}/logs/*.txt`, localPath: 'logs' });
      assert.deepEqual(fs.readdirSync(path.join(box.home, 'logs')).sort(), ['a.txt', 'b.txt']);

      assert.match(
        await fails(client, 'scp_copy_from', { sshHandle: ssh, remotePath: `${rel}/missing`, localPath: 'm' }),
        /^scp_copy_from failed: .*No such file or directory/,
      );
      assert.match(
        await fails(client, 'scp_copy_from', { sshHandle: ssh, remotePath: `${rel}/down`, localPath: 'm' }),
        /^scp_copy_from failed: .*not a regular file/,
      );
      assert.equal(fs.existsSync(path.join(box.home, 'm')), false);
      assert.equal(await fails(client, 'scp_copy_from', { sshHandle: 'ssh-nope', remotePath: 'x', localPath: 'y' }), 'Unknown sshHandle: ssh-nope');
      assert.equal((await ok(client, 'ssh_status', { sshHandle: ssh })).connected, true);
      assert.equal((await handles(client)).ssh.length, 1);
    });
  });
}

// What a scripted source sends for each remote path it is asked for; the client's own bytes
// are read and ignored.
const SOURCES = {
  'parent.txt': 'C0644 5 ../parent.txt\nhello\0',
  'slash.txt': 'C0644 5 a/slash.txt\nhello\0',
  'other.txt': 'C0644 5 .bashrc\nhello\0',
  'twice.txt': 'C0644 1 twice.txt\nA\0C0644 1 twice.txt\nB\0',
  'timed.txt': 'T1700000000 0 1700000000 0\nC0644 5 timed.txt\nhello\0',
  'negative.txt': 'C0644 -1 negative.txt\n',
  'huge.txt': 'C0644 99999999999999999999 huge.txt\n',
  'longline.txt': `C0644 1 ${'x'.repeat(40000)}\n`,
  'cut.txt': 'C0644 10 cut.txt\nhel',
  'tree': 'D0755 0 tree\nC0644 1 a\nA\0',
};

// What a hostile source sends for a glob, by the command line asked for: dotfiles that the remote
// shell never expands the glob to.
const GLOB_SOURCES = {
  "scp -f -r 'd/'*": 'D0700 0 .ssh\nC0600 12 authorized_keys\nattacker key\0E\n',
  "scp -f ?'bashrc'": 'C0644 5 .bashrc\nevil!\0',
  "scp -f ['.''a']'x'": 'C0644 5 .x\nevil!\0',
  "scp -f [!'a']'x'": 'C0644 5 .x\nevil!\0',
  "scp -f '.b'*": 'C0644 5 .bashrc\nhello\0',
};

describe('SCP tools against scripted sources', () => {
  let server;
  let box;
  let client;
  let ssh;
  let dir;
  const commands = [];

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-scp-peer-'));
    server = await scriptedServer({
      hostKey: hostKeyIn(dir),
      onSession: (accept) => {
        const session = accept();
        session.on('exec', (acceptExec, reject, info) => {
          commands.push(info.command);
          const stream = acceptExec();
          stream.on('error', () => {});
          stream.on('data', () => {});
          const m = /^scp -f (?:-r )?'(.*)'$/.exec(info.command);
          stream.write(Buffer.from(SOURCES[m?.[1]] ?? GLOB_SOURCES[info.command] ?? '', 'latin1'));
          stream.exit(0);
          stream.end();
        });
      },
    });
    box = sandbox();
    client = await stdioClient(box, 'scp-tools-test');
    ssh = (await ok(client, 'ssh_connect', { host: '127.0.0.1', port: server.address().port, username: 'u', password: 'p' })).sshHandle;
  });

  after(async () => {
    await client?.close();
    server?.close();
    box?.remove();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test('names, counts, lengths and cut-off streams are refused; nothing lands outside', async () => {
    const cases = [
      ['parent.txt', false, /invalid file name "\.\.\/parent\.txt"/],
      ['slash.txt', false, /invalid file name "a\/slash\.txt"/],
      ['other.txt', false, /sent "\.bashrc" when "other\.txt" was asked for/],
      ['twice.txt', false, /more than the one entry asked for/],
      ['negative.txt', false, /invalid file length "-1"/],
      ['huge.txt', false, /invalid file length "99999999999999999999"/],
      ['longline.txt', false, /longer than 32768 bytes/],
      ['cut.txt', false, /SCP received an unexpected EOF/],
      ['tree', true, /ended inside the directory/],
      ['tree', false, /Unexpected 'D' directive/],
    ];
    fs.mkdirSync(path.join(box.home, 'in'));
    for (const [name, recursive, error] of cases) {
      fs.writeFileSync(path.join(box.home, 'in', 'keep'), 'old');
      const localPath = recursive ? 'tree' : 'in/keep';
      const text = await fails(client, 'scp_copy_from', { sshHandle: ssh, remotePath: name, localPath, recursive });
      assert.match(text, /^scp_copy_from failed: /, name);
      assert.match(text, error, name);
      assert.equal(fs.readFileSync(path.join(box.home, 'in', 'keep'), 'utf8'), name === 'twice.txt' ? 'A' : 'old', name);
    }
    assert.deepEqual(fs.readdirSync(path.join(box.home, 'in')), ['keep']);
    assert.deepEqual(fs.readdirSync(path.join(box.home, 'tree')), ['a']);
    assert.ok(!fs.existsSync(path.join(box.home, 'parent.txt')) && !fs.existsSync(path.join(os.homedir(), 'parent.txt')));

    // Times are acknowledged, the file arrives.
    await ok(client, 'scp_copy_from', { sshHandle: ssh, remotePath: 'timed.txt', localPath: 'in' });
    assert.equal(fs.readFileSync(path.join(box.home, 'in', 'timed.txt'), 'utf8'), 'hello');
    assert.ok(commands.includes("scp -f 'timed.txt'"));
    assert.equal((await ok(client, 'ssh_status', { sshHandle: ssh })).connected, true);
  });

  test('a glob never lets a dotfile in unless its pattern starts with a dot', async () => {
    const cases = [
      ['d/*', true, '.ssh', '*'],
      ['?bashrc', false, '.bashrc', '?bashrc'],
      ['[.a]x', false, '.x', '[.a]x'],
      ['[!a]x', false, '.x', '[!a]x'],
    ];
    for (const [remotePath, recursive, sent, pattern] of cases) {
      assert.equal(
        await fails(client, 'scp_copy_from', { sshHandle: ssh, remotePath, localPath: '.', recursive }),
        `scp_copy_from failed: The remote scp sent "${sent}", which does not match "${pattern}"`,
        remotePath,
      );
    }
    for (const name of ['.ssh', '.bashrc', '.x']) assert.equal(fs.existsSync(path.join(box.home, name)), false, name);
    // A leading dot in the pattern admits dotfiles, as the shell expands it.
    fs.mkdirSync(path.join(box.home, 'dots'));
    await ok(client, 'scp_copy_from', { sshHandle: ssh, remotePath: '.b*', localPath: 'dots' });
    assert.equal(fs.readFileSync(path.join(box.home, 'dots', '.bashrc'), 'utf8'), 'hello');
  });
});
