// Device registration and certificate login end to end: the MCP SDK's client drives tarnwell-mcp
// against the stand-in certificate service and real sshd servers (one trusting the stand-in's
// user CA, one not), and an npm ssh2 server that drops the connection on a certificate.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import ssh2 from 'ssh2';
import { sandbox, handles } from '../app/fixture.mjs';
import { startSshd, testAccount, sshdUnavailableReason } from '../lib/sshd.mjs';
import { toolCalls, stdioClient } from '../lib/tools.mjs';
import { startStandIn, control } from './standin.mjs';

const skip = sshdUnavailableReason() ?? false;

const { ok, fails } = toolCalls();

function fingerprintOf(line, dir) {
  const file = path.join(dir, `fp-${Math.random().toString(36).slice(2)}.pub`);
  fs.writeFileSync(file, `${line}\n`);
  return execFileSync('ssh-keygen', ['-lf', file], { encoding: 'utf8' }).split(' ')[1];
}

describe('device registration and certificate login over stdio', { skip }, () => {
  let standIn;
  let trusted;
  let untrusted;
  let box;
  let client;
  let account;
  let stderr = '';
  let server;
  const signs = () => standIn.state.log.filter((e) => e.path === '/api/v1/ssh/sign');

  before(async () => {
    account = testAccount();
    box = sandbox();
    standIn = await startStandIn({ dir: path.join(box.home, 'standin') });
    box.env.SSL_CERT_FILE = standIn.caFile;
    trusted = await startSshd({ config: [`TrustedUserCAKeys ${standIn.sshCaPublicKey}`] });
    untrusted = await startSshd();
    server = `https://127.0.0.1:${standIn.port}`;
    client = await stdioClient(box, 'halvard-test', { onStderr: (c) => (stderr += c.toString()) });
  });

  after(async () => {
    await client?.close();
    await trusted?.stop();
    await untrusted?.stop();
    await standIn?.close();
    box?.remove();
  });

  test('before registration nothing is listed and no certificate is asked for', async () => {
    assert.deepEqual(await ok(client, 'halvard_status', {}), { registrations: [] });
    const r = await ok(client, 'ssh_connect', { host: trusted.host, port: trusted.port, username: account.user, password: account.password });
    assert.deepEqual([r.halvardAttempted, r.halvardCertAttempted, r.fallbackAuthenticationUsed], [true, false, false]);
    await ok(client, 'ssh_close', { sshHandle: r.sshHandle });
    assert.equal(signs().length, 0);
  });

  test('a registration that is denied or expires saves nothing', async () => {
    for (const [outcome, message] of [['access_denied', 'Authorization was denied by the user.'],
      ['expired_token', 'Authorization code expired. Re-run halvard_register.']]) {
      control(standIn, { cmd: 'outcomes', outcomes: [outcome] });
      const started = await ok(client, 'halvard_register', { serverUrl: server });
      const r = await ok(client, 'halvard_register_poll', { serverUrl: server, deviceCode: started.deviceCode, pollIntervalSeconds: 1, maxWaitSeconds: 10 });
      assert.deepEqual(Object.keys(r), ['status', 'server', 'verificationUri', 'userCode', 'deviceCode', 'message']);
      assert.equal(r.status, outcome);
      assert.equal(r.message, message);
      assert.equal(r.verificationUri, null);
      assert.equal(r.userCode, null);
    }
    const status = await ok(client, 'halvard_status', { serverUrl: server });
    assert.deepEqual(status.registrations, [{ server, default: false, registered: false }]);
  });

  test('register, then poll through pending and slow_down to authorized', async () => {
    control(standIn, { cmd: 'outcomes', outcomes: ['authorization_pending', 'slow_down', 'success'] });
    const started = await ok(client, 'halvard_register', { serverUrl: `${server}/`, deviceName: 'ci box' });
    assert.equal(started.status, 'authorization_pending');
    assert.equal(started.server, server);
    assert.match(started.verificationUri, new RegExp(`/device\\?user_code=${started.userCode}$`));
    assert.deepEqual(Object.keys(started), ['status', 'server', 'verificationUri', 'userCode', 'deviceCode', 'message']);
    const at = Date.now();
    const r = await ok(client, 'halvard_register_poll', {
      serverUrl: server, deviceCode: started.deviceCode, userCode: started.userCode,
      verificationUri: started.verificationUri, pollIntervalSeconds: 1, maxWaitSeconds: 60,
    });
    const took = Date.now() - at;
    assert.equal(r.status, 'authorized', JSON.stringify(r));
    assert.deepEqual(Object.keys(r), ['status', 'server', 'verificationUri', 'userCode', 'deviceCode', 'message',
      'accessTokenExpiresAt', 'keyId', 'defaultServerUpdated']);
    assert.equal(r.defaultServerUpdated, true);
    assert.equal(r.verificationUri, started.verificationUri);
    // 1 s, 1 s, then 6 s after the slow_down.
    assert.ok(took >= 7500 && took < 30000, `took ${took} ms`);
    const polls = standIn.state.log.filter((e) => e.path === '/oauth2/token');
    assert.ok(polls.length >= 3);
    const status = await ok(client, 'halvard_status', {});
    assert.deepEqual(status.registrations, [{
      server, default: true, registered: true, keyId: r.keyId, accessTokenStatus: 'valid',
      accessTokenExpiresAt: r.accessTokenExpiresAt,
    }]);
    // Nothing of the tokens or the key is stored in the clear.
    for (const f of fs.readdirSync(path.join(box.home, '.halvard-mcp'), { recursive: true })) {
      const p = path.join(box.home, '.halvard-mcp', String(f));
      if (fs.statSync(p).isFile()) assert.doesNotMatch(fs.readFileSync(p, 'latin1'), /\b(at|rt)-[0-9a-f-]{36}|"d"\s*:/);
    }
  });

  test('ssh_connect logs in with an Ed25519 and an RSA certificate', async () => {
    const hostFingerprints = ['ed25519', 'ecdsa', 'rsa'].map((t) => fingerprintOf(trusted.hostPublicKey(t), box.home));
    for (const [type, prefix] of [[undefined, 'ssh-ed25519 '], [' rsa ', 'ssh-rsa ']]) {
      const before = signs().length;
      const r = await ok(client, 'ssh_connect', {
        host: trusted.host, port: trusted.port, username: account.user,
        ...(type ? { halvardCertificateType: type } : {}),
      });
      assert.deepEqual([r.authenticated, r.halvardAttempted, r.halvardCertAttempted, r.fallbackAuthenticationUsed], [true, true, true, false]);
      const exec = await ok(client, 'ssh_exec', { sshHandle: r.sshHandle, command: 'id -un' });
      assert.equal(exec.stdout.trim(), account.user);
      await ok(client, 'ssh_close', { sshHandle: r.sshHandle });
      assert.equal(signs().length, before + 1);
      const sign = signs().at(-1).json;
      assert.equal(sign.principal, account.user);
      assert.equal(sign.certificate_type, type ? 'RSA' : 'ED25519');
      assert.ok(sign.public_key.startsWith(prefix), sign.public_key);
      assert.ok(hostFingerprints.includes(sign.server_fingerprint), sign.server_fingerprint);
      assert.ok(sign.timezone);
    }
    assert.match(trusted.readLog(), /Accepted publickey for \S+ .*(ED25519|RSA)-CERT/);
  });

  test('a certificate the server does not trust falls back to the password, or to a second attempt', async () => {
    const base = { host: untrusted.host, port: untrusted.port, username: account.user };
    const r = await ok(client, 'ssh_connect', { ...base, password: account.password });
    assert.deepEqual([r.halvardCertAttempted, r.fallbackAuthenticationUsed], [true, false]);
    await ok(client, 'ssh_close', { sshHandle: r.sshHandle });
    assert.equal(await fails(client, 'ssh_connect', base), 'ssh_connect failed after Halvards fallback: Authentication failed');
    assert.equal(await fails(client, 'ssh_connect', { ...base, fallbackAuthentication: false }), 'ssh_connect failed: Authentication failed');
    const off = await ok(client, 'ssh_connect', { ...base, password: account.password, halvardEnabled: false });
    assert.deepEqual([off.halvardAttempted, off.halvardCertAttempted, off.fallbackAuthenticationUsed], [false, false, false]);
    await ok(client, 'ssh_close', { sshHandle: off.sshHandle });
    assert.deepEqual((await handles(client)).ssh, []);
  });

  test('a sign request that is never answered leaves the password its turn within connectTimeoutMs', async () => {
    const base = { host: trusted.host, port: trusted.port, username: account.user, connectTimeoutMs: 3000 };
    control(standIn, { cmd: 'fault', path: '/api/v1/ssh/sign', reply: { hang: true } });
    let start = Date.now();
    const r = await ok(client, 'ssh_connect', { ...base, password: account.password });
    assert.ok(Date.now() - start < 3500, `took ${Date.now() - start} ms`);
    assert.deepEqual([r.authenticated, r.halvardCertAttempted, r.fallbackAuthenticationUsed], [true, true, false]);
    await ok(client, 'ssh_close', { sshHandle: r.sshHandle });
    // With nothing else to try the certificate step has the whole deadline, and the text names
    // it (the step ends at the deadline, or a moment before it).
    control(standIn, { cmd: 'fault', path: '/api/v1/ssh/sign', reply: { hang: true } });
    start = Date.now();
    const error = await fails(client, 'ssh_connect', { ...base, fallbackAuthentication: false });
    assert.ok(Date.now() - start < 3500, `took ${Date.now() - start} ms`);
    const failed = error.replace(/^ssh_connect failed: (Authentication failed|The connection to \S+ timed out after 3000 ms during authentication); /, '');
    assert.equal(failed, `the device certificate step failed: HTTP request timed out: ${server}/api/v1/ssh/sign`, error);
  });

  test('a refused host key ends ssh_connect without a certificate or a second attempt', async () => {
    const known = path.join(box.home, '.halvard-mcp', 'known_hosts');
    const saved = fs.existsSync(known) ? fs.readFileSync(known) : null;
    // Another key recorded for the server: the client must refuse the real one.
    execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', path.join(box.home, 'other')]);
    const other = fs.readFileSync(path.join(box.home, 'other.pub'), 'utf8').trim().split(' ').slice(0, 2).join(' ');
    fs.writeFileSync(known, ['ed25519', 'ecdsa', 'rsa'].map(() => `[${untrusted.host}]:${untrusted.port} ${other}`).join('\n') + '\n', { mode: 0o600 });
    try {
      const before = signs().length;
      const text = await fails(client, 'ssh_connect', { host: untrusted.host, port: untrusted.port, username: account.user, password: account.password });
      assert.match(text, /^ssh_connect failed: /);
      assert.doesNotMatch(text, /after Halvards fallback/);
      assert.equal(signs().length, before);
      assert.doesNotMatch(untrusted.readLog(), /Failed password|Accepted password/);
    } finally {
      if (saved) fs.writeFileSync(known, saved); else fs.rmSync(known, { force: true });
    }
  });

  test('a server that drops the connection on the certificate is logged in to by the second attempt', async () => {
    execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', path.join(box.home, 'ssh2_host')]);
    const seen = [];
    let connections = 0;
    const ssh2Server = new ssh2.Server({ hostKeys: [fs.readFileSync(path.join(box.home, 'ssh2_host'))] }, (c) => {
      const n = ++connections;
      c.on('error', () => {});
      c.on('authentication', (ctx) => {
        seen.push(`${n}:${ctx.method}${ctx.key ? `:${ctx.key.algo}` : ''}`);
        if (ctx.method === 'publickey') return c.end();
        if (ctx.method === 'password' && ctx.password === 'pw-ssh2') return ctx.accept();
        return ctx.reject(['publickey', 'password']);
      });
      c.on('ready', () => c.on('session', (accept) => accept()));
    });
    await new Promise((resolve) => ssh2Server.listen(0, '127.0.0.1', resolve));
    try {
      const r = await ok(client, 'ssh_connect', { host: '127.0.0.1', port: ssh2Server.address().port, username: 'tester', password: 'pw-ssh2' });
      assert.deepEqual([r.halvardCertAttempted, r.fallbackAuthenticationUsed], [true, true]);
      assert.equal(connections, 2);
      assert.ok(seen.includes('1:publickey:ssh-ed25519-cert-v01@openssh.com'), seen.join(' '));
      assert.ok(!seen.some((s) => s.startsWith('2:publickey')), seen.join(' '));
      await ok(client, 'ssh_close', { sshHandle: r.sshHandle });
    } finally {
      ssh2Server.close();
    }
  });

  test('halvard_revoke_device revokes at the server and keeps the local registration', async () => {
    const [deviceId] = [...standIn.state.devices];
    const r = await ok(client, 'halvard_revoke_device', { deviceId });
    assert.deepEqual(r, { deviceId, httpStatus: 204, revoked: true });
    assert.deepEqual(Object.keys(r), ['deviceId', 'httpStatus', 'revoked']);
    const again = await ok(client, 'halvard_revoke_device', { serverUrl: server, deviceId });
    assert.deepEqual(again, { deviceId, httpStatus: 404, revoked: false, message: 'Device not found.' });
    const status = await ok(client, 'halvard_status', {});
    assert.equal(status.registrations[0].registered, true);
    assert.match(await fails(client, 'halvard_register', { serverUrl: `${server}/path` }), /^halvard_register failed: /);
    assert.equal(await fails(client, 'halvard_register', { serverUrl: ' ' }), 'halvard_register failed: Blank argument: serverUrl');
  });

  test('no token, key or password reaches standard error', () => {
    assert.doesNotMatch(stderr, /\b(at|rt)-[0-9a-f-]{36}/);
    assert.ok(!stderr.includes(account.password));
  });
});
