// The SFTP tools end to end: the MCP SDK's client drives tarnwell-mcp over stdio against sshd's
// own SFTP server (version 3) and gesftpserver (version 6) on loopback, in a folder of the test
// account's home.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { handles } from '../app/fixture.mjs';
import { startSshd, sshdUnavailableReason } from '../lib/sshd.mjs';
import { toolCalls, accountSession } from '../lib/tools.mjs';

const skip = sshdUnavailableReason() ?? false;
const GESFTPSERVER = '/usr/libexec/gesftpserver';

const { call, ok, fails } = toolCalls();
const names = (ls) => ls.entries.map((e) => e.filename).sort();

describe('SFTP tools against sshd', { skip }, () => {
  let sshd;
  let box;
  let client;
  let account;
  let ssh;
  let root; // the test's folder in the account's home, as the server sees it
  let uid;
  let gid;
  let session;

  before(async () => {
    sshd = await startSshd();
    session = await accountSession(sshd, 'sftp-tools-test', 'sftp-');
    ({ account, box, client, ssh, root, uid, gid } = session);
  });

  after(async () => {
    await session?.stop();
    await sshd?.stop();
  });

  // A fresh folder under root, owned by the account.
  function folder(name) {
    const dir = path.join(root, name);
    fs.mkdirSync(dir);
    fs.chownSync(dir, uid, gid);
    return dir;
  }
  function file(p, content = '') {
    fs.writeFileSync(p, content);
    fs.chownSync(p, uid, gid);
    return p;
  }

  test('a session starts in the given folder, changes directory and reports errors', async () => {
    const plain = await ok(client, 'sftp_open', { sshHandle: ssh });
    assert.equal(plain.remotePath, '/');
    assert.equal((await ok(client, 'sftp_pwd', { sftpHandle: plain.sftpHandle })).pwd, '/');
    const blank = await ok(client, 'sftp_open', { sshHandle: ssh, remotePath: '  ' });
    assert.equal(blank.remotePath, '/');

    const dir = folder('session');
    file(path.join(dir, 'notes.txt'), 'x');
    const s = (await ok(client, 'sftp_open', { sshHandle: ssh, remotePath: dir })).sftpHandle;
    assert.deepEqual(await ok(client, 'sftp_pwd', { sftpHandle: s }), { sftpHandle: s, pwd: dir });
    assert.equal((await ok(client, 'sftp_cd', { sftpHandle: s, path: '..' })).pwd, root);
    assert.equal((await ok(client, 'sftp_cd', { sftpHandle: s, path: 'session' })).pwd, dir);
    assert.equal(
      await fails(client, 'sftp_cd', { sftpHandle: s, path: 'notes.txt' }),
      'sftp_cd failed: notes.txt is not a directory',
    );
    assert.equal((await ok(client, 'sftp_pwd', { sftpHandle: s })).pwd, dir);
    assert.match(await fails(client, 'sftp_cd', { sftpHandle: s, path: 'missing' }), /^sftp_cd failed: No such file/);

    const nowhere = (await ok(client, 'sftp_open', { sshHandle: ssh, remotePath: '/no/such/dir' })).sftpHandle;
    assert.match(await fails(client, 'sftp_pwd', { sftpHandle: nowhere }), /^sftp_pwd failed: No such file/);

    assert.equal(await fails(client, 'sftp_open', { sshHandle: 'ssh-nope' }), 'Unknown sshHandle: ssh-nope');
    for (const h of [plain.sftpHandle, blank.sftpHandle, s, nowhere]) await ok(client, 'sftp_close', { sftpHandle: h });
    assert.equal(await fails(client, 'sftp_pwd', { sftpHandle: s }), `Unknown sftpHandle: ${s}`);
  });

  test('listings, filters, attributes and links', async () => {
    const dir = folder('list');
    for (const n of ['notes.txt', 'NOTES.TXT', 'abc', 'xabc']) file(path.join(dir, n), 'data');
    fs.symlinkSync('abc', path.join(dir, 'link'));
    fs.lchownSync(path.join(dir, 'link'), uid, gid);
    const s = (await ok(client, 'sftp_open', { sshHandle: ssh, remotePath: dir })).sftpHandle;

    const all = await ok(client, 'sftp_ls', { sftpHandle: s });
    assert.equal(all.path, '.');
    assert.deepEqual(names(all), ['.', '..', 'NOTES.TXT', 'abc', 'link', 'notes.txt', 'xabc']);
    const notes = all.entries.find((e) => e.filename === 'notes.txt');
    assert.deepEqual(Object.keys(notes), ['filename', 'absolutePath', 'longName', 'attributes']);
    assert.equal(notes.absolutePath, `${dir}/notes.txt`);
    assert.match(notes.longName, /notes\.txt$/);
    assert.deepEqual(Object.keys(notes.attributes).slice(0, 4), ['type', 'directory', 'file', 'link']);
    assert.equal(notes.attributes.size, 4);
    assert.equal(notes.attributes.uid, uid);
    assert.equal(notes.attributes.username, account.user);

    const glob = await ok(client, 'sftp_ls', { sftpHandle: s, filter: '*.txt' });
    assert.deepEqual(names(glob), ['NOTES.TXT', 'notes.txt']);
    // Entries carry the listed path as the client forms it from the working directory, never
    // the server's canonical form: through a link, the link's path.
    fs.mkdirSync(path.join(dir, 'real/dir'), { recursive: true });
    file(path.join(dir, 'real/dir/f1.txt'));
    fs.symlinkSync('real/dir', path.join(dir, 'linked'));
    const forms = [
      [{ path: '.' }, `${dir}/./notes.txt`],
      [{ path: '.', filter: '*.txt' }, `${dir}/./notes.txt`],
      [{ path: `${dir}/../list/` }, `${dir}/../list/notes.txt`],
      [{ path: 'linked' }, `${dir}/linked/f1.txt`],
      [{ path: `${dir}/linked`, filter: 'f*' }, `${dir}/linked/f1.txt`],
    ];
    for (const [args, expected] of forms) {
      const r = await ok(client, 'sftp_ls', { sftpHandle: s, ...args });
      const name = path.basename(expected);
      assert.equal(r.entries.find((e) => e.filename === name).absolutePath, expected, JSON.stringify(args));
    }
    fs.rmSync(path.join(dir, 'linked'));
    fs.rmSync(path.join(dir, 'real'), { recursive: true });
    const regex = await ok(client, 'sftp_ls', { sftpHandle: s, path: dir, filter: 'a.*', regexFilter: true });
    assert.deepEqual(names(regex), ['abc']);
    assert.equal(regex.path, dir);
    const blank = await ok(client, 'sftp_ls', { sftpHandle: s, filter: ' ', regexFilter: true, maximumFiles: 1 });
    assert.equal(blank.entries.length, 7);
    // The page that reaches the maximum is kept whole.
    assert.equal((await ok(client, 'sftp_ls', { sftpHandle: s, filter: '*', maximumFiles: 1 })).entries.length, 7);
    assert.match(await fails(client, 'sftp_ls', { sftpHandle: s, filter: '(a', regexFilter: true }), /^sftp_ls failed: Invalid regular expression/);
    assert.match(await fails(client, 'sftp_ls', { sftpHandle: s, path: 'abc' }), /^sftp_ls failed: .*abc is not a directory/);

    const target = await ok(client, 'sftp_stat', { sftpHandle: s, path: 'link' });
    assert.equal(target.attributes.type, 1);
    const link = await ok(client, 'sftp_stat', { sftpHandle: s, path: 'link', followLink: false });
    assert.equal(link.attributes.type, 3);
    assert.equal(link.attributes.link, true);
    const d = await ok(client, 'sftp_stat', { sftpHandle: s, path: '.' });
    assert.equal(d.attributes.directory, true);
    assert.equal(d.attributes.permissions[0], 'd');
    assert.ok(!('username' in d.attributes), 'version 3 STAT carries no names');

    await ok(client, 'sftp_symlink', { sftpHandle: s, target: 'abc', linkPath: 'abs-link' });
    assert.equal(fs.readlinkSync(path.join(dir, 'abs-link')), `${dir}/abc`);
    await ok(client, 'sftp_close', { sftpHandle: s });
  });

  test('directories, renames, permissions and owners', async () => {
    const dir = folder('change');
    const s = (await ok(client, 'sftp_open', { sshHandle: ssh, remotePath: dir })).sftpHandle;
    await ok(client, 'sftp_mkdir', { sftpHandle: s, path: 'one' });
    assert.equal(
      await fails(client, 'sftp_mkdir', { sftpHandle: s, path: 'one' }),
      'sftp_mkdir failed: Directory already exists named one',
    );
    assert.equal((await ok(client, 'sftp_mkdir', { sftpHandle: s, path: 'one', parents: true })).parents, true);
    await ok(client, 'sftp_mkdir', { sftpHandle: s, path: 'a/b/c', parents: true });
    assert.ok(fs.statSync(path.join(dir, 'a/b/c')).isDirectory());
    file(path.join(dir, 'plain'), 'p');
    // Nothing can be made below a file: the walk says so.
    assert.match(await fails(client, 'sftp_mkdir', { sftpHandle: s, path: 'plain/sub', parents: true }), /^sftp_mkdir failed: /);

    file(path.join(dir, 'a.txt'), 'A');
    file(path.join(dir, 'b.txt'), 'B');
    assert.equal(
      await fails(client, 'sftp_rename', { sftpHandle: s, oldPath: 'a.txt', newPath: 'b.txt' }),
      'sftp_rename failed: File already exists: b.txt already exists on the remote filesystem',
    );
    assert.deepEqual(await ok(client, 'sftp_rename', { sftpHandle: s, oldPath: 'a.txt', newPath: 'b.txt', posix: true }), { sftpHandle: s, oldPath: 'a.txt', newPath: 'b.txt' });
    assert.equal(fs.readFileSync(path.join(dir, 'b.txt'), 'utf8'), 'A');
    await ok(client, 'sftp_rename', { sftpHandle: s, oldPath: 'b.txt', newPath: 'one' });
    assert.ok(fs.existsSync(path.join(dir, 'one/b.txt')));

    await ok(client, 'sftp_chmod', { sftpHandle: s, path: 'plain', permissions: 'rwxr-x---' });
    assert.equal(fs.statSync(path.join(dir, 'plain')).mode & 0o7777, 0o750);
    for (const mode of ['755', '-rwxr-xr-x', 'rwsr-xr-x']) {
      assert.equal(await fails(client, 'sftp_chmod', { sftpHandle: s, path: 'plain', permissions: mode }), 'sftp_chmod failed: Invalid mode');
    }

    assert.deepEqual(await ok(client, 'sftp_chown', { sftpHandle: s, path: 'plain', owner: String(uid) }), { sftpHandle: s, path: 'plain', owner: String(uid), group: null });
    await ok(client, 'sftp_chown', { sftpHandle: s, path: 'plain', owner: String(uid), group: String(gid) });
    assert.equal(fs.statSync(path.join(dir, 'plain')).gid, gid);
    assert.match(await fails(client, 'sftp_chown', { sftpHandle: s, path: 'plain', owner: 'root' }), /^sftp_chown failed: .*numeric user ids/);
    assert.equal(await fails(client, 'sftp_chown', { sftpHandle: s, path: 'plain', group: 'x' }), 'sftp_chown requires owner or both owner and group');
    // A change the server refuses (giving a file away).
    assert.match(await fails(client, 'sftp_chown', { sftpHandle: s, path: 'plain', owner: '0' }), /^sftp_chown failed: Permission denied/);
    await ok(client, 'sftp_close', { sftpHandle: s });
  });

  test('removals ask first, then remove as force and recursive say, never through a link', async () => {
    const dir = folder('remove');
    const s = (await ok(client, 'sftp_open', { sshHandle: ssh, remotePath: dir })).sftpHandle;
    folder('remove/empty');
    const gated = await ok(client, 'sftp_rmdir', { sftpHandle: s, path: 'empty' });
    assert.equal(gated.approved, false);
    assert.equal(gated.tool, 'sftp_rmdir');
    assert.equal((await ok(client, 'sftp_rm', { sftpHandle: s, path: 'empty', confirm: 'true' })).approved, false);
    assert.ok(fs.existsSync(path.join(dir, 'empty')));
    await ok(client, 'sftp_rmdir', { sftpHandle: s, path: 'empty', confirm: true });
    assert.ok(!fs.existsSync(path.join(dir, 'empty')));

    file(path.join(dir, 'f'));
    assert.equal(
      await fails(client, 'sftp_rmdir', { sftpHandle: s, path: 'f', confirm: true }),
      'sftp_rmdir failed: Not a directory: File is not a directory',
    );
    await ok(client, 'sftp_rm', { sftpHandle: s, path: 'f', confirm: true });
    assert.ok(!fs.existsSync(path.join(dir, 'f')));

    folder('remove/tree');
    folder('remove/tree/sub');
    file(path.join(dir, 'tree/sub/deep'));
    file(path.join(dir, 'tree/top'));
    assert.equal(
      await fails(client, 'sftp_rm', { sftpHandle: s, path: 'tree', confirm: true }),
      'sftp_rm failed: You cannot delete non-empty directory, use force=true to overide',
    );
    assert.equal(
      await fails(client, 'sftp_rm', { sftpHandle: s, path: 'tree', force: true, confirm: true }),
      'sftp_rm failed: Directory has contents, cannot delete without recurse=true',
    );
    assert.ok(fs.existsSync(path.join(dir, 'tree/sub/deep')));

    // A link to a directory: force and recursive remove the link, not what it points to.
    fs.symlinkSync(path.join(dir, 'tree'), path.join(dir, 'tolink'));
    fs.lchownSync(path.join(dir, 'tolink'), uid, gid);
    await ok(client, 'sftp_rm', { sftpHandle: s, path: 'tolink', force: true, recursive: true, confirm: true });
    assert.ok(!fs.existsSync(path.join(dir, 'tolink')));
    assert.ok(fs.existsSync(path.join(dir, 'tree/sub/deep')));

    const r = await ok(client, 'sftp_rm', { sftpHandle: s, path: 'tree', force: true, recursive: true, confirm: true });
    assert.deepEqual(r, { sftpHandle: s, path: 'tree', recursive: true, force: true });
    assert.ok(!fs.existsSync(path.join(dir, 'tree')));
    await ok(client, 'sftp_close', { sftpHandle: s });
  });

  test('files: UTF-8 names, binary round trips, a 1 MiB read in one call, end of file', async () => {
    const dir = folder('files');
    const s = (await ok(client, 'sftp_open', { sshHandle: ssh, remotePath: dir })).sftpHandle;
    const opened = await ok(client, 'sftp_file_open', { sftpHandle: s, path: '日本.txt', write: true, create: true, read: false });
    assert.equal(opened.flags, 10);
    const f = opened.sftpFileHandle;
    const w = await ok(client, 'sftp_file_write', { sftpFileHandle: f, offset: 0, data: 'héllo wörld', base64: false });
    assert.equal(w.bytesWritten, 13);
    await ok(client, 'sftp_file_close', { sftpFileHandle: f });
    assert.equal(fs.readFileSync(path.join(dir, '日本.txt'), 'utf8'), 'héllo wörld');
    assert.ok(names(await ok(client, 'sftp_ls', { sftpHandle: s })).includes('日本.txt'));
    assert.equal((await ok(client, 'sftp_stat', { sftpHandle: s, path: '日本.txt' })).attributes.size, 13);

    const bytes = Buffer.from(Array.from({ length: 256 }, (_, i) => i));
    const big = crypto.randomBytes(1024 * 1024);
    const rw = (await ok(client, 'sftp_file_open', { sftpHandle: s, path: 'bin', write: true, create: true, truncate: true })).sftpFileHandle;
    await ok(client, 'sftp_file_write', { sftpFileHandle: rw, offset: 0, data: bytes.toString('base64') });
    let r = await ok(client, 'sftp_file_read', { sftpFileHandle: rw, offset: 0, length: 256, base64: true });
    assert.deepEqual(Object.keys(r), ['sftpFileHandle', 'offset', 'bytesRead', 'data', 'encoding']);
    assert.equal(r.encoding, 'base64');
    assert.deepEqual(Buffer.from(r.data, 'base64'), bytes);
    r = await ok(client, 'sftp_file_read', { sftpFileHandle: rw, offset: 250, length: 100 });
    assert.equal(r.bytesRead, 6);
    assert.equal(r.data, '\u{FFFD}'.repeat(6));

    await ok(client, 'sftp_file_write', { sftpFileHandle: rw, offset: 0, data: big.toString('base64') });
    r = await ok(client, 'sftp_file_read', { sftpFileHandle: rw, offset: 0, length: big.length, base64: true });
    assert.equal(r.bytesRead, big.length);
    assert.ok(Buffer.from(r.data, 'base64').equals(big), 'the 1 MiB read returns the bytes written');
    r = await ok(client, 'sftp_file_read', { sftpFileHandle: rw, offset: big.length, length: 10, base64: true });
    assert.deepEqual([r.bytesRead, r.data, r.encoding], [-1, '', 'utf-8']);
    assert.equal((await ok(client, 'sftp_file_read', { sftpFileHandle: rw, offset: 5, length: 0 })).bytesRead, 0);

    assert.equal(await fails(client, 'sftp_file_read', { sftpFileHandle: rw, offset: 0, length: -2 }), 'sftp_file_read failed: The length -2 is negative');
    assert.equal(await fails(client, 'sftp_file_read', { sftpFileHandle: rw, offset: -1, length: 2 }), 'sftp_file_read failed: The offset -1 is negative');
    assert.match(await fails(client, 'sftp_file_write', { sftpFileHandle: rw, offset: 0, data: 'not base64!' }), /^sftp_file_write failed: ./);
    assert.match(await fails(client, 'sftp_file_open', { sftpHandle: s, path: 'missing' }), /^sftp_file_open failed: No such file/);
    assert.equal(
      await fails(client, 'sftp_file_open', { sftpHandle: s, path: 'bin', read: false }),
      'sftp_file_open requires at least one of read/write/create/truncate/append',
    );

    // Closing the session leaves the file registered; its reads fail and it still closes.
    await ok(client, 'sftp_close', { sftpHandle: s });
    assert.match(await fails(client, 'sftp_file_read', { sftpFileHandle: rw, offset: 0, length: 1 }), /^sftp_file_read failed: /);
    assert.ok((await handles(client)).sftpfile.some((h) => h.id === rw));
    await call(client, 'sftp_file_close', { sftpFileHandle: rw });
    assert.ok(!(await handles(client)).sftpfile.some((h) => h.id === rw));
  });

  test('a closed connection leaves the session registered, failing fast', async () => {
    const other = (await ok(client, 'ssh_connect', { host: sshd.host, port: sshd.port, username: account.user, password: account.password })).sshHandle;
    const s = (await ok(client, 'sftp_open', { sshHandle: other, remotePath: root })).sftpHandle;
    await ok(client, 'ssh_close', { sshHandle: other });
    assert.equal(await fails(client, 'sftp_pwd', { sftpHandle: s }), 'sftp_pwd failed: The SFTP connection has been closed');
    assert.equal(await fails(client, 'sftp_open', { sshHandle: other }), `Unknown sshHandle: ${other}`);
    await call(client, 'sftp_close', { sftpHandle: s });
  });

  test('version 6 (gesftpserver): names, links and listings without long names', { skip: !fs.existsSync(GESFTPSERVER) }, async () => {
    const v6 = await startSshd({ config: [`Subsystem sftp ${GESFTPSERVER}`] });
    try {
      const h = (await ok(client, 'ssh_connect', { host: v6.host, port: v6.port, username: account.user, password: account.password })).sshHandle;
      const dir = folder('v6');
      file(path.join(dir, 'data'), 'abc');
      const s = (await ok(client, 'sftp_open', { sshHandle: h, remotePath: dir })).sftpHandle;
      const ls = await ok(client, 'sftp_ls', { sftpHandle: s });
      const data = ls.entries.find((e) => e.filename === 'data');
      assert.equal(data.longName, null);
      assert.equal(data.attributes.username, account.user);
      const st = await ok(client, 'sftp_stat', { sftpHandle: s, path: 'data' });
      assert.equal(st.attributes.size, 3);
      assert.equal(st.attributes.username, account.user);
      await ok(client, 'sftp_symlink', { sftpHandle: s, target: 'data', linkPath: 'ln' });
      assert.equal(fs.readlinkSync(path.join(dir, 'ln')), `${dir}/data`);
      await ok(client, 'sftp_chown', { sftpHandle: s, path: 'data', owner: account.user });
      await ok(client, 'sftp_mkdir', { sftpHandle: s, path: 'x/y', parents: true });
      await ok(client, 'sftp_rm', { sftpHandle: s, path: 'x', force: true, recursive: true, confirm: true });
      assert.ok(!fs.existsSync(path.join(dir, 'x')));
      const f = (await ok(client, 'sftp_file_open', { sftpHandle: s, path: 'data' })).sftpFileHandle;
      assert.equal((await ok(client, 'sftp_file_read', { sftpFileHandle: f, offset: 1, length: 10 })).data, 'bc');
      await ok(client, 'sftp_file_close', { sftpFileHandle: f });
      await ok(client, 'sftp_close', { sftpHandle: s });
      await ok(client, 'ssh_close', { sshHandle: h });
    } finally {
      await v6.stop();
    }
  });

  test('a refused subsystem leaves no channel behind: ssh_exec works after many failed opens', async () => {
    // No "sftp" subsystem at all (the line replaces the default one): sshd refuses the request
    // and counts the channel against MaxSessions (32) until the client closes it.
    const refusing = await startSshd({ config: ['Subsystem sftp-none /bin/false'] });
    try {
      const h = (await ok(client, 'ssh_connect', { host: refusing.host, port: refusing.port, username: account.user, password: account.password })).sshHandle;
      for (let i = 0; i < 35; ++i) {
        assert.match(await fails(client, 'sftp_open', { sshHandle: h }), /^sftp_open failed: /);
      }
      const r = await ok(client, 'ssh_exec', { sshHandle: h, command: 'echo alive' });
      assert.equal(r.stdout, 'alive\n');
      assert.equal((await handles(client)).sftp.length, 0);
      await ok(client, 'ssh_close', { sshHandle: h });
    } finally {
      await refusing.stop();
    }
  });
});
