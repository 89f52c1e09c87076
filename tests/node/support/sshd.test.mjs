// The node SSH server fixture: both servers come up on loopback, show an SSH-2.0 banner and the
// host keys the fixture reports, and a test case's config lines override the defaults.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import net from 'node:net';
import {
  startSshd, startDropbear, testAccount, sshdUnavailableReason, dropbearUnavailableReason,
} from '../lib/sshd.mjs';

function banner(server) {
  return new Promise((resolve, reject) => {
    const s = net.connect(server.port, server.host);
    let got = '';
    s.setTimeout(5000, () => s.destroy(new Error('no banner within 5 s')));
    s.on('data', (d) => {
      got += d.toString('latin1');
      if (got.includes('\n')) {
        s.destroy();
        resolve(got);
      }
    });
    s.on('error', reject);
  });
}

const cases = [
  { name: 'sshd', start: () => startSshd(), skip: sshdUnavailableReason() },
  { name: 'dropbear', start: () => startDropbear(), skip: dropbearUnavailableReason() },
];

for (const c of cases) {
  test(`${c.name} listens with an SSH-2.0 banner and its own host keys`, { skip: c.skip ?? false }, async () => {
    const server = await c.start();
    try {
      assert.equal(server.host, '127.0.0.1');
      assert.match(await banner(server), /^SSH-2\.0-/);
      const scanned = execFileSync('ssh-keyscan', ['-T', '10', '-p', String(server.port), '127.0.0.1'], {
        encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'],
      });
      for (const type of ['ed25519', 'ecdsa', 'rsa']) assert.ok(scanned.includes(server.hostPublicKey(type)), type);
      assert.ok(testAccount().user && testAccount().password && testAccount().home);
    } finally {
      await server.stop();
    }
  });
}

test('sshd config lines override the defaults', { skip: sshdUnavailableReason() ?? false }, async () => {
  const server = await startSshd({ config: ['HostKeyAlgorithms ssh-ed25519', 'Match User nobody', '  PermitTTY no'] });
  try {
    const scanned = execFileSync('ssh-keyscan', ['-T', '10', '-p', String(server.port), '127.0.0.1'], {
      encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'],
    });
    assert.ok(scanned.includes(server.hostPublicKey('ed25519')));
    assert.ok(!scanned.includes(server.hostPublicKey('rsa')));
    // keyscan's offers of the other types cannot be negotiated, which counts as a protocol error
    assert.ok(server.protocolErrors().some((l) => l.startsWith('Unable to negotiate')));
  } finally {
    await server.stop();
  }
});
