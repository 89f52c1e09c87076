// The expect-shell tools through the MCP SDK client: tarnwell-mcp over stdio against sshd whose
// forced command is bash, dash or busybox sh on a terminal, with real sudo (a rule that asks for
// the password) and su to a second account. Beside a plain session, a table of what a careless
// or hostile remote side must not achieve: a password is typed only where a prompt waits for it
// and shows in no result, log line (TRACE included) or shell history; memory stays bounded
// whatever a command prints; a su child never runs in its parent; one command runs at a time and
// a cancelled call ends its command.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { sandbox } from '../app/fixture.mjs';
import { startSshd, testAccount, sshdUnavailableReason } from '../lib/sshd.mjs';
import { toolCalls, stdioClient } from '../lib/tools.mjs';

const skip = sshdUnavailableReason() ?? false;
const skipSudo = skip || (fs.existsSync('/usr/bin/sudo') ? false : 'sudo is not installed');

describe('expect tools against bash over stdio', { skip }, () => {
  let sshd;
  let box;
  let client;
  let account;

  const calls = toolCalls({ timeout: 60000 });
  const ok = (name, args) => calls.ok(client, name, args);
  const fails = (name, args) => calls.fails(client, name, args);

  before(async () => {
    account = testAccount();
    sshd = await startSshd({ config: ['ForceCommand /bin/bash --norc --noprofile', 'SetEnv LC_ALL=C'] });
    box = sandbox();
    client = await stdioClient(box, 'expect-tools-test');
  });

  after(async () => {
    await client?.close();
    await sshd?.stop();
    box?.remove();
  });

  test('a session: open, commands with their status, properties, exit', async () => {
    const { sshHandle } = await ok('ssh_connect', { host: sshd.host, port: sshd.port, username: account.user, password: account.password, halvardEnabled: false });
    const { shellHandle } = await ok('shell_open', { sshHandle });
    const opened = await ok('expect_open', { shellHandle, startupTimeoutSeconds: 10 });
    const expectShellHandle = opened.expectShellHandle;
    assert.deepEqual(Object.keys(opened).sort(), ['expectShellHandle', 'osDescription', 'osType', 'shellHandle']);
    assert.equal((await ok('expect_in_startup', { expectShellHandle })).inStartup, true);

    const p = await ok('expect_execute_command', { expectShellHandle, cmd: 'echo hello; (exit 42)' });
    assert.deepEqual(Object.keys(p), ['expectShellHandle', 'active', 'exitCode', 'succeeded', 'output']);
    assert.equal(p.exitCode, 42);
    assert.equal(p.succeeded, false);
    assert.equal(p.output, 'hello');
    assert.equal((await ok('expect_execute_with_exit_code', { expectShellHandle, cmd: 'false' })).exitCode, 1);
    assert.equal((await ok('expect_execute_with_output', { expectShellHandle, cmd: "printf 'caf\\303\\251\\n'" })).output, 'café');
    assert.equal((await ok('expect_get_os_description', { expectShellHandle })).osDescription, 'Linux');
    assert.equal((await ok('expect_get_newline', { expectShellHandle })).newline, '\r');
    assert.match(await fails('shell_read', { shellHandle }), /^shell_read requires a shellHandle that no open expect shell reads: /);

    assert.equal(await fails('expect_execute', { expectShellHandle, cmd: 'echo a\necho b' }), 'expect_execute failed: A command may not contain a carriage return or a line feed');
    assert.equal((await ok('expect_execute_with_output', { expectShellHandle, cmd: 'echo usable # comment' })).output, 'usable');

    assert.equal((await ok('expect_exit', { expectShellHandle })).closed, true);
    assert.equal(await fails('expect_is_closed', { expectShellHandle }), `Unknown expectShellHandle: ${expectShellHandle}`);
  });
});

const SHELLS = { bash: '/bin/bash --norc --noprofile', dash: '/bin/dash', busybox: '/bin/busybox sh' };

// The account's sudo rule, asked afresh every time: the one the C++ expect tests install (same
// file, same text).
function installSudoers(user) {
  const file = `/etc/sudoers.d/tarnwell-expect-${user}`;
  if (fs.existsSync(file)) return;
  fs.writeFileSync(`${file}.tmp`, `Defaults:${user} timestamp_timeout=0, lecture=never\n${user} ALL=(ALL) ALL\n${user} ALL=(root) NOPASSWD: /usr/bin/printf\n`, { mode: 0o440 });
  fs.renameSync(`${file}.tmp`, file);
}

// tarnwell-mcp over stdio in a fresh sandbox; `traced` logs at TRACE to standard error (kept in
// `log`) with the verbose start-up lines on.
async function startClient(name, traced) {
  const box = sandbox();
  let log = '';
  if (traced) {
    fs.writeFileSync(path.join(box.home, 'logging.properties'), 'tarnwell.log.console=true\ntarnwell.log.console.level=TRACE\n');
  }
  const client = await stdioClient(box, name, { onStderr: (c) => (log += c), args: traced ? ['-Dtarnwell.shell.verbose=TRUE'] : [] });
  return { client, box, pid: client.transport.pid, log: () => log };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function remoteProcesses(pattern) {
  try {
    return execFileSync('pgrep', ['-f', pattern], { encoding: 'utf8' }).trim();
  } catch {
    return '';
  }
}

async function until(what, condition, ms = 10000) {
  const end = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > end) assert.fail(`${what} within ${ms} ms`);
    await sleep(50);
  }
}

function residentBytes(pid) {
  const line = fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmRSS:'));
  return Number(line.split(/\s+/)[1]) * 1024;
}

// Every run of 12 characters of the secret, as text and as spaced hex (the TRACE packet dumps).
function secretPieces(secret) {
  const pieces = [];
  for (let i = 0; i + 12 <= secret.length; ++i) {
    const piece = secret.slice(i, i + 12);
    pieces.push(piece, Buffer.from(piece).toString('hex').replace(/(..)(?!$)/g, '$1 '));
  }
  return pieces;
}

// The rows of the table: each gets the context of its shell (clients, accounts, helpers).
const ROWS = [
  {
    name: 'a line that only starts with the prompt text is output, and gets no password',
    traced: true,
    async run(t) {
      const e = await t.open();
      const r = await t.ok('expect_sudo', { expectShellHandle: e, cmd: 'echo Password:; sleep 1; echo done', password: t.me.password, promptExpression: 'Password:' });
      assert.equal(r.output, 'Password:\r\ndone');
      assert.equal(r.exitCode, 0);
      assert.equal((await t.ok('expect_execute_with_output', { expectShellHandle: e, cmd: 'echo still-here' })).output, 'still-here');
      await t.ok('expect_exit', { expectShellHandle: e });

      // su's own prompt comes after a line that begins like it.
      const parent = await t.open();
      const su = await t.ok('expect_su', { expectShellHandle: parent, cmd: `printf 'Password: expires in 7 days\\n'; sleep 1; su - ${t.other.user}`, password: t.other.password });
      assert.equal((await t.ok('expect_execute_with_output', { expectShellHandle: su.childExpectShellHandle, cmd: 'id -un' })).output, t.other.user);
      await t.ok('expect_exit', { expectShellHandle: su.childExpectShellHandle });
    },
  },
  {
    name: 'a command that asks for a password at a prompt of its own fails at once and types nothing',
    traced: true,
    async run(t) {
      const e = await t.open();
      for (const [cmd, prompt] of [
        ["sudo -p 'Password:' id -u", 'Password:'],
        ["sudo -p '[sudo] password for %p: ' id -u", `[sudo] password for ${t.me.user}:`],
        ["printf 'Enter passphrase: '; read -r x; echo \"got $x\"", 'Enter passphrase:'],
      ]) {
        const started = Date.now();
        const text = await t.fails('expect_sudo', { expectShellHandle: e, cmd, password: t.me.password });
        assert.equal(text, `expect_sudo failed: The password prompt was not found: the command waits at "${prompt}"; nothing was typed`);
        assert.ok(Date.now() - started < 10000, `${cmd} took ${Date.now() - started} ms`);
        assert.equal((await t.ok('expect_execute_with_output', { expectShellHandle: e, cmd: 'echo usable' })).output, 'usable');
      }
      await t.ok('expect_exit', { expectShellHandle: e });
    },
  },
  {
    name: 'a password typed at the true prompt shows in no dump of what was sent',
    traced: true,
    async run(t) {
      const e = await t.open();
      assert.equal((await t.ok('expect_sudo', { expectShellHandle: e, cmd: 'sudo id -u', password: t.me.password })).output, '0');
      const su = await t.ok('expect_su', { expectShellHandle: e, cmd: `su - ${t.other.user}`, password: t.other.password });
      assert.equal((await t.ok('expect_execute_with_output', { expectShellHandle: su.childExpectShellHandle, cmd: 'id -un' })).output, t.other.user);
      await t.ok('expect_exit', { expectShellHandle: su.childExpectShellHandle });
      // What was sent is in the dump, all but the passwords.
      assert.ok(/\[ .*sudo id -u.* \]/.test(t.log()), 'no dump of the typed command');
    },
  },
  {
    name: 'the verbose start-up logs the line so far after every byte',
    traced: true,
    async run(t) {
      const e = await t.open();
      await t.ok('expect_execute', { expectShellHandle: e, cmd: 'true' });
      assert.ok(/Shell startup \(read\): .*echo "---BEG$/m.test(t.log()), 'no line of the start-up so far');
      await t.ok('expect_exit', { expectShellHandle: e });
    },
  },
  {
    name: 'memory stays bounded while a command prints hundreds of megabytes',
    async run(t) {
      const e = await t.open();
      // The prompt on a line of its own, then at the end of the long line.
      for (const cmd of ["head -c 150000000 /dev/zero | tr '\\0' x; echo; sudo id -u", "head -c 150000000 /dev/zero | tr '\\0' x; sudo id -u"]) {
        const before = residentBytes(t.plain.pid);
        let most = before;
        const sampler = setInterval(() => (most = Math.max(most, residentBytes(t.plain.pid))), 50);
        let r;
        try {
          r = await t.calls.call(t.plain.client, 'expect_sudo', { expectShellHandle: e, cmd, password: t.me.password });
        } finally {
          clearInterval(sampler);
        }
        assert.ok(most - before < 48 * 1024 * 1024, `${cmd}: resident memory grew by ${((most - before) / 1048576).toFixed(1)} MiB`);
        assert.equal(r.structuredContent?.output, '0', r.content[0].text);
        assert.equal(r.structuredContent.exitCode, 0);
      }
    },
  },
  {
    name: 'a child whose su shell ends is closed and never runs in its parent',
    async run(t) {
      const witness = `/tmp/tw-expect-parent-${process.pid}-${Math.floor(Math.random() * 1e9)}`;
      for (const [cmd, password, end, user] of [
        [`su - ${t.other.user}`, t.other.password, 'exit 0', t.other.user],
        ['sudo -s', t.me.password, 'exit', 'root'],
        // The su shell killed on its own, between two calls.
        [`su - ${t.other.user}`, t.other.password, '(sleep 1; kill -9 $$) >/dev/null 2>&1 &', t.other.user],
      ]) {
        const e = await t.open();
        const child = (await t.ok('expect_su', { expectShellHandle: e, cmd, password })).childExpectShellHandle;
        assert.equal((await t.ok('expect_execute_with_output', { expectShellHandle: child, cmd: 'id -un' })).output, user);
        const next = { expectShellHandle: child, cmd: `touch ${witness}` };
        if (end.endsWith('&')) {
          await t.ok('expect_execute_command', { expectShellHandle: child, cmd: end });
          await sleep(2000);
        } else {
          next.cmd = end;
        }
        assert.equal(await t.fails('expect_execute_command', next), 'expect_execute_command failed: The su shell has ended');
        assert.ok(!fs.existsSync(witness), 'a command of the child ran in its parent');
        const gone = `The su shell of expectShellHandle ${child} has ended; the handle is closed`;
        assert.equal(await t.fails('expect_execute_command', { expectShellHandle: child, cmd: `touch ${witness}` }), gone);
        assert.ok(!fs.existsSync(witness), 'a command of the child ran in its parent');
        assert.equal(await t.fails('expect_get_os_type', { expectShellHandle: child }), gone);
        assert.equal((await t.ok('expect_execute_with_output', { expectShellHandle: e, cmd: 'id -un' })).output, t.me.user);
        await t.ok('expect_exit', { expectShellHandle: e });
      }
    },
  },
  {
    name: 'a second command on a busy shell is refused at once, properties answer at once',
    async run(t) {
      const e = await t.open();
      const first = t.ok('expect_execute_command', { expectShellHandle: e, cmd: 'sleep 4; echo slept' });
      await sleep(1000);
      const quick = async (name, args) => {
        const started = Date.now();
        const r = await t.calls.call(t.plain.client, name, { expectShellHandle: e, ...args });
        assert.ok(Date.now() - started < 1000, `${name} took ${Date.now() - started} ms`);
        return r;
      };
      const second = await quick('expect_execute_command', { cmd: 'echo second' });
      assert.equal(second.content[0].text, 'expect_execute_command failed: Command still active');
      assert.equal((await quick('expect_get_character_encoding', {})).structuredContent.characterEncoding, 'UTF-8');
      assert.equal((await quick('expect_set_character_encoding', { characterEncoding: 'utf8' })).structuredContent.characterEncoding, 'UTF-8');
      assert.equal((await quick('expect_get_os_type', {})).structuredContent.osType, 2);
      assert.equal((await quick('expect_get_num_commands_executed', {})).structuredContent.numCommandsExecuted, 3);
      assert.equal((await quick('expect_in_startup', {})).structuredContent.inStartup, false);
      assert.equal((await first).output, 'slept');
    },
  },
  {
    name: 'a cancelled call interrupts its command and leaves the shell ready',
    async run(t) {
      const e = await t.open();
      for (const [tool, prefix, args] of [
        ['expect_execute_command', '', {}],
        ['expect_execute_with_exit_code', '', {}],
        ['expect_sudo', 'sudo ', { password: t.me.password }],
      ]) {
        // A number of seconds no other test sleeps, to find the command with pgrep.
        const seconds = 3000 + Math.floor(Math.random() * 6000);
        const cmd = `${prefix}sleep ${seconds}`;
        const running = `^sleep ${seconds}$`;
        const abort = new AbortController();
        const call = t.plain.client.callTool({ name: tool, arguments: { expectShellHandle: e, cmd, ...args } }, undefined, { signal: abort.signal, timeout: 60000 }).catch((err) => err);
        await until(`${cmd} starts`, () => remoteProcesses(running) !== '');
        abort.abort();
        await call;
        await until(`${cmd} ends after the cancellation`, () => remoteProcesses(running) === '');
        // Ready again once the interrupt has read the command's end.
        let r;
        for (const end = Date.now() + 10000; Date.now() < end; await sleep(100)) {
          r = await t.calls.call(t.plain.client, 'expect_execute_with_output', { expectShellHandle: e, cmd: 'echo again' });
          if (!r.isError || !r.content[0].text.endsWith('Command still active')) break;
        }
        assert.equal(r.structuredContent?.output, 'again', `${tool}: ${r.content[0].text}`);
      }
    },
  },
];

for (const [kind, command] of Object.entries(SHELLS)) {
  describe(`expect shells kept in bounds on ${kind}`, { skip: skipSudo }, () => {
    const calls = toolCalls({ timeout: 60000 });
    const t = { calls };
    let sshd;

    before(async () => {
      t.me = testAccount();
      t.other = testAccount('tarnwellsu');
      installSudoers(t.me.user);
      sshd = await startSshd({ config: [`ForceCommand ${command}`, 'SetEnv LC_ALL=C'] });
      t.plain = await startClient(`expect-bounds-${kind}`, false);
      t.traced = await startClient(`expect-bounds-traced-${kind}`, true);
      const login = { host: sshd.host, port: sshd.port, username: t.me.user, password: t.me.password, halvardEnabled: false };
      t.plain.ssh = (await calls.ok(t.plain.client, 'ssh_connect', login)).sshHandle;
      t.traced.ssh = (await calls.ok(t.traced.client, 'ssh_connect', login)).sshHandle;
    });

    after(async () => {
      for (const c of [t.plain, t.traced]) {
        await c?.client.close();
        c?.box.remove();
      }
      await sshd?.stop();
    });

    for (const row of ROWS) {
      test(row.name, async () => {
        const client = row.traced ? t.traced : t.plain;
        // The row's results and log lines, searched for the passwords.
        let results = '';
        const logFrom = client.log().length;
        fs.rmSync(path.join(t.me.home, '.bash_history'), { force: true });
        const record = async (r) => {
          results += JSON.stringify(r);
          return r;
        };
        t.ok = async (name, args) => {
          const r = await record(await calls.call(client.client, name, args));
          if (r.isError) throw new Error(`${name} failed: ${r.content[0]?.text}`);
          return r.structuredContent;
        };
        t.fails = async (name, args) => {
          const r = await record(await calls.call(client.client, name, args));
          assert.ok(r.isError, `${name} should fail: ${JSON.stringify(r.structuredContent)}`);
          return r.content[0].text;
        };
        t.open = async () => {
          const { shellHandle } = await t.ok('shell_open', { sshHandle: client.ssh });
          return (await t.ok('expect_open', { shellHandle, startupTimeoutSeconds: 10 })).expectShellHandle;
        };
        t.log = () => client.log().slice(logFrom);
        await row.run(t);
        if (row.traced) {
          assert.ok(t.log().includes(' TRACE - '), 'the log is at TRACE');
          let history = '';
          try {
            history = fs.readFileSync(path.join(t.me.home, '.bash_history'), 'utf8');
          } catch {
            // dash and busybox keep none
          }
          for (const [where, text] of [['a result', results], ['the log', t.log()], ['~/.bash_history', history]]) {
            for (const secret of [t.me.password, t.other.password]) {
              for (const piece of secretPieces(secret)) {
                assert.ok(!text.includes(piece), `a password shows in ${where}`);
              }
            }
          }
        }
      });
    }
  });
}
