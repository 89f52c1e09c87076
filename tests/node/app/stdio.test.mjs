// The MCP SDK's client against tarnwell-mcp over standard input and output.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';
import { binaryPath, sandbox, programVersion, TOOLS, INSTRUCTIONS, HANDLE_KINDS, handles, ok } from './fixture.mjs';

describe('tarnwell-mcp over stdio', () => {
  let client;
  let box;

  before(async () => {
    box = sandbox();
    client = new Client({ name: 'app-stdio-test', version: '1.0.0' });
    await client.connect(
      new StdioClientTransport({ command: binaryPath(), args: [], cwd: box.home, env: box.env, stderr: 'pipe' }),
    );
  });

  after(async () => {
    await client.close();
    box.remove();
  });

  test('handshake: name, version and instructions', () => {
    assert.deepEqual(client.getServerVersion(), { name: 'tarnwell-mcp', version: programVersion() });
    assert.equal(client.getInstructions(), INSTRUCTIONS);
    assert.ok(client.getServerCapabilities().tools);
    assert.ok(client.getServerCapabilities().resources);
  });

  test('tools in catalogue order', async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), TOOLS);
    const read = tools.find((t) => t.name === 'socket_read');
    assert.equal(read.description, 'Read bytes from an open socket handle.');
    assert.deepEqual(read.inputSchema.required, ['socketHandle']);
  });

  test('the handles resource starts with eight empty lists', async () => {
    const { resources } = await client.listResources();
    assert.deepEqual(resources, [
      {
        uri: 'mcp://tarnwell/handles',
        name: 'Tarnwell Handle Registry',
        description: 'Current SSH/SFTP/shell/expect-shell/tunnel handles and status',
        mimeType: 'application/json',
      },
    ]);
    const r = await client.readResource({ uri: 'mcp://tarnwell/handles' });
    assert.equal(r.contents.length, 1);
    assert.equal(r.contents[0].uri, 'mcp://tarnwell/handles');
    assert.equal(r.contents[0].mimeType, 'application/json');
    const snapshot = JSON.parse(r.contents[0].text);
    assert.deepEqual(Object.keys(snapshot), HANDLE_KINDS);
    for (const kind of HANDLE_KINDS) assert.deepEqual(snapshot[kind], []);
  });

  test('get_version', async () => {
    assert.deepEqual(await ok(client, 'get_version'), { currentVersion: programVersion(), availableVersion: null });
  });

  test('socket round trip; the handles appear in and leave the resource', async () => {
    const listen = await ok(client, 'socket_listen_open', { bindAddress: '127.0.0.1', bindPort: 0 });
    assert.equal(listen.bindAddress, '127.0.0.1');
    const open = await ok(client, 'socket_open', { host: '127.0.0.1', port: listen.bindPort });
    assert.equal(open.connected, true);
    const accept = await ok(client, 'socket_listen_accept', {
      socketListenerHandle: listen.socketListenerHandle,
      timeoutMs: 5000,
    });
    assert.equal(accept.accepted, true);
    assert.equal(accept.remotePort, open.localPort);

    let snapshot = await handles(client);
    assert.deepEqual(snapshot.socketlistener.map((h) => h.id), [listen.socketListenerHandle]);
    assert.deepEqual(snapshot.socket.map((h) => h.id), [open.socketHandle, accept.socketHandle]);
    assert.match(snapshot.socket[0].createdAt, /Z$/);

    assert.equal((await ok(client, 'socket_write', { socketHandle: open.socketHandle, data: 'héllo' })).bytesWritten, 6);
    const read = await ok(client, 'socket_read', { socketHandle: accept.socketHandle, waitMs: 5000 });
    assert.deepEqual(read, {
      socketHandle: accept.socketHandle,
      bytesRead: 6,
      timedOut: false,
      eof: false,
      data: 'héllo',
      encoding: 'utf-8',
    });
    const status = await ok(client, 'socket_status', { socketHandle: accept.socketHandle });
    assert.deepEqual(Object.keys(status), [
      'socketHandle', 'connected', 'closed', 'inputShutdown', 'outputShutdown',
      'localAddress', 'localPort', 'remoteAddress', 'remotePort',
    ]);
    assert.equal(status.remotePort, open.localPort);

    for (const [tool, key, id] of [
      ['socket_close', 'socketHandle', open.socketHandle],
      ['socket_close', 'socketHandle', accept.socketHandle],
      ['socket_listen_close', 'socketListenerHandle', listen.socketListenerHandle],
    ]) {
      assert.equal((await ok(client, tool, { [key]: id })).closed, true);
    }
    snapshot = await handles(client);
    assert.deepEqual(snapshot.socket, []);
    assert.deepEqual(snapshot.socketlistener, []);
    const again = await client.callTool({ name: 'socket_close', arguments: { socketHandle: open.socketHandle } });
    assert.equal(again.isError, true);
    assert.equal(again.content[0].text, 'socket handle not found or close failed');
  });

  test('a schema mismatch is the validation error result', async () => {
    const r = await client.callTool({ name: 'socket_open', arguments: { host: '127.0.0.1', port: 'x' } });
    assert.equal(r.isError, true);
    assert.match(r.content[0].text, /^Tool \(socket_open\) input validation failed: /);
  });

  test('a blank handle is a -32603 error', async () => {
    await assert.rejects(client.callTool({ name: 'socket_status', arguments: { socketHandle: '   ' } }), (e) => {
      assert.ok(e instanceof McpError);
      assert.equal(e.code, -32603);
      assert.match(e.message, /Blank argument: socketHandle/);
      return true;
    });
  });
});
