// The MCP SDK's client against the fixture server over standard input and output.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';
import { fixturePath, FIXTURE_TOOLS } from './fixture.mjs';

describe('stdio transport with the SDK client', () => {
  let client;

  before(async () => {
    client = new Client({ name: 'stdio-test', version: '1.0.0' });
    await client.connect(new StdioClientTransport({ command: fixturePath(), args: ['--stdio'] }));
  });

  after(async () => {
    await client.close();
  });

  test('handshake announces server info, instructions and capabilities', () => {
    assert.deepEqual(client.getServerVersion(), { name: 'mcp-fixture', version: '1.2.3' });
    assert.equal(client.getInstructions(), 'Fixture server for MCP library tests.');
    const caps = client.getServerCapabilities();
    assert.ok(caps.tools);
    assert.ok(caps.resources);
  });

  test('tools/list answers in registration order', async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), FIXTURE_TOOLS);
    const add = tools.find((t) => t.name === 'add');
    assert.deepEqual(add.inputSchema.required, ['a', 'b']);
  });

  test('a tool call returns content and structured content', async () => {
    const result = await client.callTool({ name: 'echo', arguments: { message: 'héllo' } });
    assert.deepEqual(result.content, [{ type: 'text', text: 'héllo' }]);
    assert.deepEqual(result.structuredContent, { message: 'héllo' });
    assert.equal(result.isError, false);
  });

  test('arguments that fail the schema give the validation error result', async () => {
    const cases = [
      [{ a: 1, b: 'x' }, '$.b: string found, integer expected'],
      [{ a: 1 }, "$: required property 'b' not found"],
      [{ a: 1, b: 101 }, '$.b: must have a maximum value of 100'],
    ];
    for (const [args, details] of cases) {
      const result = await client.callTool({ name: 'add', arguments: args });
      assert.equal(result.isError, true);
      assert.equal(result.content[0].text, `Tool (add) input validation failed: ${details}`);
    }
    const ok = await client.callTool({ name: 'add', arguments: { a: 2, b: 3 } });
    assert.equal(ok.content[0].text, '5');
  });

  test('a handler failing outside its handling gives a -32603 error', async () => {
    await assert.rejects(client.callTool({ name: 'throws', arguments: {} }), (e) => {
      assert.ok(e instanceof McpError);
      assert.equal(e.code, -32603);
      assert.match(e.message, /Missing required argument: host/);
      return true;
    });
  });

  test('a request over 16 MiB is refused with its id, and the session goes on', async () => {
    // The SDK writes the id after the params: the server must still find it.
    const big = client.callTool({ name: 'echo', arguments: { message: 'x'.repeat(17 << 20) } }, undefined, {
      timeout: 20000,
    });
    await assert.rejects(big, (e) => {
      assert.ok(e instanceof McpError);
      assert.equal(e.code, -32600);
      assert.match(e.message, /message exceeds 16777216 bytes/);
      return true;
    });
    const after = await client.callTool({ name: 'echo', arguments: { message: 'still here' } });
    assert.equal(after.content[0].text, 'still here');
  });

  test('absent arguments are told apart from {} and order is kept', async () => {
    const absent = await client.callTool({ name: 'args_probe' });
    assert.deepEqual(absent.structuredContent, { present: false, keys: [] });
    const empty = await client.callTool({ name: 'args_probe', arguments: {} });
    assert.deepEqual(empty.structuredContent, { present: true, keys: [] });
    const ordered = await client.callTool({ name: 'args_probe', arguments: { z: 1, a: 2, m: 3 } });
    assert.deepEqual(ordered.structuredContent.keys, ['z', 'a', 'm']);
  });

  test('resources are listed and read, the URI exactly as sent', async () => {
    const { resources } = await client.listResources();
    assert.deepEqual(resources.map((r) => r.uri), [
      'test://static-text',
      'test://static-binary',
      'fixture://echo-uri',
    ]);
    const text = await client.readResource({ uri: 'test://static-text' });
    assert.equal(text.contents[0].text, 'This is the content of the static text resource.');
    const binary = await client.readResource({ uri: 'test://static-binary' });
    assert.equal(binary.contents[0].mimeType, 'image/png');
    assert.ok(Buffer.from(binary.contents[0].blob, 'base64').subarray(1, 4).equals(Buffer.from('PNG')));
    const echo = await client.readResource({ uri: 'fixture://echo-uri' });
    assert.equal(echo.contents[0].uri, 'fixture://echo-uri');
    await assert.rejects(client.readResource({ uri: 'fixture://missing' }), (e) => e.code === -32002);
    const { resourceTemplates } = await client.listResourceTemplates();
    assert.deepEqual(resourceTemplates, []);
  });
});

test('end of standard input closes the session and the server exits', async () => {
  const proc = spawn(fixturePath(), ['--stdio'], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  proc.stdout.on('data', (c) => (out += c));
  const init = {
    jsonrpc: '2.0',
    id: 1,
    method: 'initialize',
    params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 't', version: '1' } },
  };
  // The request goes out together with the end of input: its answer must still be written.
  proc.stdin.end(JSON.stringify(init) + '\n' + JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'ping' }));
  const timer = setTimeout(() => proc.kill('SIGKILL'), 10000);
  const [code] = await once(proc, 'exit');
  clearTimeout(timer);
  assert.equal(code, 0);
  const lines = out.trim().split('\n').map((l) => JSON.parse(l));
  assert.equal(lines.length, 2);
  assert.equal(lines[0].result.protocolVersion, '2025-11-25');
  assert.deepEqual(lines[1], { jsonrpc: '2.0', id: 2, result: {} });
});
