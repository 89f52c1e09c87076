// The expect-shell tools through the MCP SDK client: tarnwell-mcp over stdio against sshd whose
// forced command is bash on a terminal, a plain session. The table of what a careless or hostile
// remote side must not achieve, on bash, dash and busybox, is in expect-table.mjs.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { sandbox } from '../app/fixture.mjs';
import { startSshd, testAccount, sshdUnavailableReason } from '../lib/sshd.mjs';
import { toolCalls, stdioClient } from '../lib/tools.mjs';

const skip = sshdUnavailableReason() ?? false;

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
