// The expect-shell tools through the MCP SDK client against sshd whose forced command is bash,
// dash or busybox sh on a terminal, with real sudo (a rule that asks for the password) and su to
// a second account: a table of what a careless or hostile remote side must not achieve. A
// password is typed only where a prompt waits for it with its echo off, and shows in no result,
// log line (TRACE, in the log file) or shell history; memory stays bounded whatever a command
// prints; a su child never runs in its parent, and its end never leaves the parent hanging;
// commands sent together run in turn; long commands run on every shell. Each test file runs one
// group of rows on one shell, so that the groups run side by side.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { sandbox } from '../app/fixture.mjs';
import { startSshd, testAccount, sshdUnavailableReason } from '../lib/sshd.mjs';
import { toolCalls, stdioClient } from '../lib/tools.mjs';

const SHELLS = { bash: '/bin/bash --norc --noprofile', dash: '/bin/dash', busybox: '/bin/busybox sh' };

// The account's sudo rule, asked afresh every time: the one the C++ expect tests install (same
// file, same text).
function installSudoers(user) {
  const file = `/etc/sudoers.d/tarnwell-expect-${user}`;
  if (fs.existsSync(file)) return;
  fs.writeFileSync(`${file}.tmp`, `Defaults:${user} timestamp_timeout=0, lecture=never\n${user} ALL=(ALL) ALL\n${user} ALL=(root) NOPASSWD: /usr/bin/printf\n`, { mode: 0o440 });
  fs.renameSync(`${file}.tmp`, file);
}

const LOG_FILE_PREFIX = 'ostrel.log';

// tarnwell-mcp over stdio in a fresh sandbox; `traced` logs at TRACE to its log file with the
// verbose start-up lines on.
async function startClient(name, traced) {
  const box = sandbox();
  if (traced) {
    fs.writeFileSync(path.join(box.home, 'logging.properties'), ['tarnwell.log.file=true', 'tarnwell.log.file.level=TRACE', 'tarnwell.log.file.maxSize=1GB'].join('\n'));
  }
  const client = await stdioClient(box, name, { args: traced ? ['-Dtarnwell.shell.verbose=TRUE'] : [] });
  const log = () =>
    fs
      .readdirSync(box.home)
      .filter((n) => n.startsWith(LOG_FILE_PREFIX))
      .sort()
      .map((n) => fs.readFileSync(path.join(box.home, n), 'latin1'))
      .join('');
  return { client, box, pid: client.transport.pid, log };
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
  while (!(await condition())) {
    if (Date.now() > end) assert.fail(`${what} within ${ms} ms`);
    await sleep(50);
  }
}

function residentBytes(pid) {
  const line = fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmRSS:'));
  return Number(line.split(/\s+/)[1]) * 1024;
}

// Every run of 6 characters of the secret, as text and as spaced hex.
function secretPieces(secret) {
  const pieces = [];
  for (let i = 0; i + 6 <= secret.length; ++i) {
    const piece = secret.slice(i, i + 6);
    pieces.push(piece, Buffer.from(piece).toString('hex').replace(/(..)(?!$)/g, '$1 '));
  }
  return pieces;
}

const witnessPath = () => `/tmp/tw-expect-witness-${process.pid}-${crypto.randomBytes(6).toString('hex')}`;

let endings = 0;

// Runs `fn` and says how long it took and, among the calls timed, in what order it ended.
async function timed(fn) {
  const started = Date.now();
  const value = await fn();
  return { value, ms: Date.now() - started, order: ++endings };
}

// A call under way that says whether it has ended yet.
function pending(promise) {
  const call = { done: false };
  call.result = promise.finally(() => {
    call.done = true;
  });
  return call;
}

// A file on this machine, which is the server's too: a command made with `cmd` runs until the
// file appears (at most 30 s), so that what happens while it runs is judged by events, not by
// how long calls take on a loaded machine.
function gate() {
  const file = `${witnessPath()}-gate`;
  return {
    cmd: (then) => `i=0; while [ ! -e ${file} ] && [ $i -lt 30 ]; do sleep 1; i=$((i+1)); done; ${then}`,
    open: () => fs.writeFileSync(file, ''),
    remove: () => fs.rmSync(file, { force: true }),
  };
}

// The rows of the table by group: each gets the context of its shell (clients, accounts, helpers).
export const GROUPS = {
  passwords: [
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
      name: 'a prompt that echoes what is typed gets no line end: the password is erased, never entered',
      traced: true,
      async run(t) {
        // Entered as a line, the password would leave the witness behind (and its text in the
        // history); with "!" and "$" bash would even run pieces of it.
        const mark = `tw${crypto.randomBytes(6).toString('hex')}`;
        const witness = `/tmp/${mark}`;
        const passwords = [`touch ${witness} # q8Lr9xV`, `m2#Lr9!xV$HOME.zq`];
        // The words any log holds ("touch", "/tmp/") aside.
        t.secrets.push(`${mark} # q8Lr9xV`, passwords[1]);
        const falsePrompt = "printf 'Password: '; sleep 1.5; printf 'late\\n'";
        const e = await t.open();
        for (const [tool, args] of [
          ['expect_sudo', { cmd: falsePrompt, promptExpression: 'Password:', password: passwords[0] }],
          ['expect_su', { cmd: falsePrompt, passwordPrompt: 'Password:', password: passwords[1] }],
        ]) {
          const { value: text, ms } = await timed(() => t.fails(tool, { expectShellHandle: e, ...args }));
          assert.equal(text, `${tool} failed: The prompt "Password:" echoed what was typed, so it is not a password prompt; the password was erased and not entered`);
          assert.ok(ms < 10000, `${tool} took ${ms} ms`);
          assert.equal((await t.ok('expect_execute_with_output', { expectShellHandle: e, cmd: 'echo usable' })).output, 'usable');
        }
        // Every line typed before "usable" has run by now.
        assert.ok(!fs.existsSync(witness), 'the password was entered as a command line');
        await t.ok('expect_exit', { expectShellHandle: e });
        if (t.kind === 'bash') await until('bash writes its history', () => fs.existsSync(t.history));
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
          const { value: text, ms } = await timed(() => t.fails('expect_sudo', { expectShellHandle: e, cmd, password: t.me.password }));
          assert.equal(text, `expect_sudo failed: The password prompt was not found: the command waits at "${prompt}"; nothing was typed`);
          assert.ok(ms < 10000, `${cmd} took ${ms} ms`);
          assert.equal((await t.ok('expect_execute_with_output', { expectShellHandle: e, cmd: 'echo usable' })).output, 'usable');
        }
        await t.ok('expect_exit', { expectShellHandle: e });
      },
    },
    {
      name: 'sudo asking again at our own prompt fails at once; prompts with trailing blanks match',
      traced: true,
      async run(t) {
        const e = await t.open();
        // The second sudo asks again (no cached credentials): our own prompt a second time.
        const { value: text, ms } = await timed(() => t.fails('expect_sudo', { expectShellHandle: e, cmd: 'sudo true && sudo id -u', password: t.me.password }));
        assert.equal(text, 'expect_sudo failed: The command asked for the password again; it was typed once, and the command was interrupted');
        assert.ok(ms < 10000, `took ${ms} ms`);
        assert.equal((await t.ok('expect_execute_with_output', { expectShellHandle: e, cmd: 'echo usable' })).output, 'usable');
        const r = await t.ok('expect_sudo', { expectShellHandle: e, cmd: "sudo -p 'Password: ' id -u", password: t.me.password, promptExpression: 'Password:  ' });
        assert.equal(r.output, '0');
        await t.ok('expect_exit', { expectShellHandle: e });

        // The shell's own prompt, given with a trailing blank, for su.
        const { shellHandle } = await t.ok('shell_open', { sshHandle: t.client.ssh });
        const parent = (await t.ok('expect_open', { shellHandle, startupTimeoutSeconds: 10, passwordPrompt: 'Password: ' })).expectShellHandle;
        const su = await t.ok('expect_su', { expectShellHandle: parent, cmd: `su - ${t.other.user}`, password: t.other.password });
        assert.equal((await t.ok('expect_execute_with_output', { expectShellHandle: su.childExpectShellHandle, cmd: 'id -un' })).output, t.other.user);
        await t.ok('expect_exit', { expectShellHandle: su.childExpectShellHandle });
      },
    },
    {
      name: 'a password typed at the true prompt shows in no dump of what was sent or echoed',
      traced: true,
      async run(t) {
        const e = await t.open();
        assert.equal((await t.ok('expect_sudo', { expectShellHandle: e, cmd: 'sudo id -u', password: t.me.password })).output, '0');
        const su = await t.ok('expect_su', { expectShellHandle: e, cmd: `su - ${t.other.user}`, password: t.other.password });
        assert.equal((await t.ok('expect_execute_with_output', { expectShellHandle: su.childExpectShellHandle, cmd: 'id -un' })).output, t.other.user);
        await t.ok('expect_exit', { expectShellHandle: su.childExpectShellHandle });
        // Channel data is dumped by its type, channel and length only, both ways.
        assert.match(t.log(), /SSH_MSG_CHANNEL_DATA channel=\d+ length=\d+/);
        assert.ok(!t.log().includes('sudo id -u ]'), 'a dump shows the bytes of channel data');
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
  ],
  commands: [
    {
      name: 'long commands run whole on every shell',
      async run(t) {
        const e = await t.open();
        for (const length of [5000, 20000]) {
          // A quote inside, and text that a cut would show: the count of what printf got.
          const head = "printf %s 'it'\\''s ";
          const tail = "' | wc -c";
          const cmd = head + 'x'.repeat(length - head.length - tail.length) + tail;
          assert.equal(cmd.length, length);
          const { value: r, ms } = await timed(() => t.ok('expect_execute_command', { expectShellHandle: e, cmd }));
          assert.equal(r.output, String(length - head.length - tail.length + 5), `${length} characters`);
          assert.equal(r.exitCode, 0);
          assert.ok(ms < 20000, `${length} characters took ${ms} ms`);
        }
        assert.equal((await t.ok('expect_execute_with_output', { expectShellHandle: e, cmd: 'echo after' })).output, 'after');
      },
    },
    {
      name: 'commands sent together run one after the other while the properties answer at once',
      async run(t) {
        const e = await t.open();
        const held = gate();
        try {
          const first = pending(timed(() => t.ok('expect_execute_command', { expectShellHandle: e, cmd: held.cmd('echo first') })));
          await t.typed(e, 3);
          const others = [
            timed(() => t.ok('expect_execute_with_output', { expectShellHandle: e, cmd: 'echo second' })),
            timed(() => t.ok('expect_sudo', { expectShellHandle: e, cmd: 'sudo id -u', password: t.me.password })),
            timed(() => t.ok('expect_execute_with_exit_code', { expectShellHandle: e, cmd: '(exit 3)' })),
          ].map(pending);
          // Read after the three commands, the properties are answered while the first command
          // still runs and the others wait for it.
          const quick = async (name, args) => {
            const value = await t.ok(name, { expectShellHandle: e, ...args });
            assert.ok(!first.done, `${name} was answered only once the running command had ended`);
            return value;
          };
          assert.equal((await quick('expect_get_character_encoding', {})).characterEncoding, 'UTF-8');
          assert.equal((await quick('expect_set_character_encoding', { characterEncoding: 'utf8' })).characterEncoding, 'UTF-8');
          assert.equal((await quick('expect_get_os_type', {})).osType, 2);
          assert.equal((await quick('expect_in_startup', {})).inStartup, false);
          assert.ok(others.every((o) => !o.done), 'a command ended while the first still ran');
          held.open();
          const done = await first.result;
          assert.equal(done.value.output, 'first');
          const [second, sudo, code] = await Promise.all(others.map((o) => o.result));
          assert.equal(second.value.output, 'second');
          assert.equal(sudo.value.output, '0');
          assert.equal(code.value.exitCode, 3);
          for (const r of [second, sudo, code]) assert.ok(r.order > done.order, 'a command ended before the first one');
          assert.equal((await t.ok('expect_get_num_commands_executed', { expectShellHandle: e })).numCommandsExecuted, 6);
        } finally {
          held.remove();
        }
      },
    },
    {
      name: 'a cancelled call interrupts its command, and the next call runs at once',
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
          const call = t.client.client.callTool({ name: tool, arguments: { expectShellHandle: e, cmd, ...args } }, undefined, { signal: abort.signal, timeout: 60000 }).catch((err) => err);
          await until(`${cmd} starts`, () => remoteProcesses(running) !== '');
          abort.abort();
          await call;
          // Sent right after the cancellation: it waits while the shell settles, then runs.
          const r = await t.calls.call(t.client.client, 'expect_execute_with_output', { expectShellHandle: e, cmd: 'echo again' });
          assert.equal(r.structuredContent?.output, 'again', `${tool}: ${r.content[0].text}`);
          assert.equal(remoteProcesses(running), '', `${cmd} still runs after the cancellation`);
        }
      },
    },
    {
      name: 'exit during a command is refused and types nothing; a close fails the command',
      async run(t) {
        const held = gate();
        try {
          const e = await t.open();
          const running = pending(t.ok('expect_execute_command', { expectShellHandle: e, cmd: held.cmd('echo done') }));
          await t.typed(e, 3);
          assert.equal(await t.fails('expect_exit', { expectShellHandle: e }), 'expect_exit failed: Command still active');
          assert.ok(!running.done, 'the refusal came only once the command had ended');
          held.open();
          const r = await running.result;
          assert.equal(r.output, 'done');
          assert.equal(r.exitCode, 0);
          assert.equal((await t.ok('expect_execute_with_output', { expectShellHandle: e, cmd: 'echo usable' })).output, 'usable');
          await t.ok('expect_exit', { expectShellHandle: e });
        } finally {
          held.remove();
        }

        // This gate stays shut: the command would run 30 s.
        const shut = gate();
        const closing = await t.open();
        const closed = t.fails('expect_execute_command', { expectShellHandle: closing, cmd: shut.cmd('echo done') });
        await t.typed(closing, 3);
        await t.ok('expect_close', { expectShellHandle: closing });
        const { value: failure, ms: closeMs } = await timed(() => closed);
        assert.equal(failure, 'expect_execute_command failed: The shell was closed before the command ended');
        assert.ok(closeMs < 15000, `the command's failure took ${closeMs} ms after the close`);
      },
    },
    {
      name: 'a child whose su shell ends is closed, never runs in its parent, and leaves the parent usable',
      async run(t) {
        const witness = witnessPath();
        for (const [cmd, password, end, user] of [
          [`su - ${t.other.user}`, t.other.password, 'exit 0', t.other.user],
          ['sudo -s', t.me.password, 'exit', 'root'],
          // The su shell killed on its own while idle, between two calls; bash leaves the
          // terminal in its line editor's settings.
          [`su - ${t.other.user}`, t.other.password, '(sleep 1; kill -9 $$) >/dev/null 2>&1 &', t.other.user],
          [`su - ${t.other.user} -c 'exec /bin/bash --norc --noprofile -i'`, t.other.password, '(sleep 1; kill -9 $$) &', t.other.user],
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
          // The parent answers at once, and su works again on it.
          const { value: r, ms } = await timed(() => t.ok('expect_execute_with_output', { expectShellHandle: e, cmd: 'id -un' }));
          assert.equal(r.output, t.me.user);
          assert.ok(ms < 10000, `the parent's next command took ${ms} ms`);
          const again = (await t.ok('expect_su', { expectShellHandle: e, cmd: `su - ${t.other.user}`, password: t.other.password })).childExpectShellHandle;
          assert.equal((await t.ok('expect_execute_with_output', { expectShellHandle: again, cmd: 'id -un' })).output, t.other.user);
          await t.ok('expect_exit', { expectShellHandle: again });
        }
      },
    },
  ],
  memory: [
    {
      name: 'memory stays bounded while a command prints hundreds of megabytes',
      async run(t) {
        const e = await t.open();
        // The prompt on a line of its own, then at the end of the long line.
        for (const cmd of ["head -c 150000000 /dev/zero | tr '\\0' x; echo; sudo id -u", "head -c 150000000 /dev/zero | tr '\\0' x; sudo id -u"]) {
          const before = residentBytes(t.client.pid);
          let most = before;
          const sampler = setInterval(() => (most = Math.max(most, residentBytes(t.client.pid))), 50);
          let r;
          try {
            r = await t.calls.call(t.client.client, 'expect_sudo', { expectShellHandle: e, cmd, password: t.me.password });
          } finally {
            clearInterval(sampler);
          }
          assert.ok(most - before < 48 * 1024 * 1024, `${cmd}: resident memory grew by ${((most - before) / 1048576).toFixed(1)} MiB`);
          assert.equal(r.structuredContent?.output, '0', r.content[0].text);
          assert.equal(r.structuredContent.exitCode, 0);
        }
      },
    },
  ],
};

// The rows of `group` as tests against sshd running `kind`.
export function shellTable(kind, group) {
  const skip = sshdUnavailableReason() ?? (fs.existsSync('/usr/bin/sudo') ? false : 'sudo is not installed');
  const rows = GROUPS[group];
  describe(`expect shells on ${kind}: ${group}`, { skip }, () => {
    const calls = toolCalls({ timeout: 60000 });
    const t = { calls, kind };
    let sshd;
    let history;
    const clients = {};

    before(async () => {
      t.me = testAccount();
      t.other = testAccount('tarnwellsu');
      installSudoers(t.me.user);
      // A history of this file's own, written by the account.
      history = path.join(t.me.home, `.tw-expect-history-${process.pid}-${kind}-${group}`);
      t.history = history;
      sshd = await startSshd({ config: [`ForceCommand ${SHELLS[kind]}`, `SetEnv LC_ALL=C HISTFILE=${history}`] });
      const login = { host: sshd.host, port: sshd.port, username: t.me.user, password: t.me.password, halvardEnabled: false };
      for (const traced of new Set(rows.map((r) => Boolean(r.traced)))) {
        const c = await startClient(`expect-${group}-${kind}${traced ? '-traced' : ''}`, traced);
        c.ssh = (await calls.ok(c.client, 'ssh_connect', login)).sshHandle;
        clients[traced] = c;
      }
    });

    after(async () => {
      for (const c of Object.values(clients)) {
        await c.client.close();
        c.box.remove();
      }
      await sshd?.stop();
      if (history) fs.rmSync(history, { force: true });
    });

    for (const row of rows) {
      test(row.name, async () => {
        const client = clients[Boolean(row.traced)];
        // The row's results, log lines and history, searched for the passwords.
        let results = '';
        const logFrom = client.log().length;
        fs.rmSync(history, { force: true });
        t.client = client;
        t.secrets = [t.me.password, t.other.password];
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
        // Until `count` commands have been typed into the shell (its start-up probes count 2).
        t.typed = (e, count) =>
          until(`${count} commands typed`, async () => (await t.ok('expect_get_num_commands_executed', { expectShellHandle: e })).numCommandsExecuted >= count);
        await row.run(t);
        if (row.traced) {
          assert.ok(t.log().includes(' TRACE '), 'the log is at TRACE');
          let typed = '';
          try {
            typed = fs.readFileSync(history, 'utf8');
          } catch {
            // dash and busybox keep none
          }
          for (const [where, text] of [['a result', results], ['the log', t.log()], ['the shell history', typed]]) {
            for (const secret of t.secrets) {
              for (const piece of secretPieces(secret)) {
                assert.ok(!text.includes(piece), `a password shows in ${where}: ${piece}`);
              }
            }
          }
        }
      });
    }
  });
}
