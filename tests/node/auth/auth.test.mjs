// SshClient logins against the npm ssh2 server, scripted for what sshd cannot be made to do:
// keyboard-interactive rounds without prompts, with echoed prompts, asking twice; a password
// change request; a partial success with no method left.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import ssh2 from 'ssh2';

const DRIVER = path.join(process.env.TARNWELL_BINARY_DIR ?? '', 'tests', 'node', 'auth', 'login_driver');
const PASSWORD = 'pw-' + Math.random().toString(36).slice(2);
let hostKey;
let dir;

before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-ssh2-'));
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', path.join(dir, 'host')]);
  hostKey = fs.readFileSync(path.join(dir, 'host'));
});

after(() => fs.rmSync(dir, { recursive: true, force: true }));

// Runs one login against a server whose authentication handler is `onAuth(ctx, seen)`.
async function login(onAuth) {
  const seen = { methods: [], rounds: [] };
  const server = new ssh2.Server({ hostKeys: [hostKey] }, (client) => {
    client.on('error', () => {});
    client.on('authentication', (ctx) => {
      seen.methods.push(ctx.method);
      onAuth(ctx, seen);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  try {
    const output = await new Promise((resolve, reject) => {
      execFile(DRIVER, [String(port), 'tester', '10000'], {
        timeout: 30000, maxBuffer: 64 * 1024 * 1024, env: { ...process.env, TW_LOGIN_PASSWORD: PASSWORD },
      }, (error, stdout, stderr) => {
        if (process.env.TW_LOGIN_DEBUG) fs.writeFileSync(path.join(os.tmpdir(), `tw-login-${port}.log`), stdout + stderr);
        return error ? reject(new Error(`${error.message}\n${stderr}`)) : resolve(stdout);
      });
    });
    return { result: JSON.parse(output.trim().split('\n').pop()), seen };
  } finally {
    server.close();
  }
}

// Keyboard-interactive only, each round scripted: a list of prompt lists; the login succeeds when
// `accept(responsesOfEveryRound)` says so after the last round.
function keyboardInteractive(rounds, accept) {
  return (ctx, seen) => {
    if (ctx.method !== 'keyboard-interactive') return ctx.reject(['keyboard-interactive']);
    const next = (i) => {
      if (i === rounds.length) return accept(seen.rounds) ? ctx.accept() : ctx.reject(['keyboard-interactive']);
      ctx.prompt(rounds[i], 'title', 'instructions', (answers) => {
        seen.rounds.push(answers);
        next(i + 1);
      });
    };
    next(0);
  };
}

test('a round without prompts is answered with no responses', async () => {
  const { result, seen } = await login(keyboardInteractive(
    [[], [{ prompt: 'Password: ', echo: false }]],
    (r) => r[1][0] === PASSWORD,
  ));
  assert.equal(result.authenticated, true, JSON.stringify(result));
  assert.deepEqual(result.methods, ['keyboard-interactive']);
  assert.deepEqual(seen.rounds[0], []);
});

test('only hidden prompts get the password', async () => {
  const { result, seen } = await login(keyboardInteractive(
    [[{ prompt: 'Password: ', echo: false }, { prompt: 'Your name: ', echo: true }]],
    (r) => r[0][0] === PASSWORD && r[0][1] === '',
  ));
  assert.equal(result.authenticated, true, JSON.stringify(result));
  assert.deepEqual(seen.rounds[0], [PASSWORD, '']);
});

test('a second round asking for the password again fails the method, not the account', async () => {
  const { result, seen } = await login(keyboardInteractive(
    [[{ prompt: 'Password: ', echo: false }], [{ prompt: 'Password: ', echo: false }]],
    () => true,
  ));
  assert.equal(result.authenticated, false);
  assert.equal(result.error, 'Authentication failed');
  assert.equal(seen.rounds.length, 1, 'the password went out once');
  assert.ok(result.millis < 8000, `took ${result.millis} ms`);
});

test('a password change request fails the password method promptly', async () => {
  const { result } = await login((ctx) => {
    if (ctx.method !== 'password') return ctx.reject(['password']);
    ctx.requestChange('Your password has expired', () => ctx.reject(['password']));
  });
  assert.equal(result.authenticated, false);
  assert.equal(result.error, 'Authentication failed');
  assert.ok(result.millis < 8000, `took ${result.millis} ms`);
});

test('a partial success with no method left ends the login promptly', async () => {
  const { result } = await login((ctx) => {
    if (ctx.method !== 'password') return ctx.reject(['password']);
    ctx.reject(['publickey'], true);
  });
  assert.equal(result.authenticated, false);
  assert.equal(result.error, 'Authentication failed');
  assert.ok(result.millis < 8000, `took ${result.millis} ms`);
});
