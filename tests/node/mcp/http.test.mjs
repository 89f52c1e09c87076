// The MCP SDK's client, and raw HTTP requests, against the fixture server over Streamable HTTP.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { startHttpFixture, FIXTURE_TOOLS } from './fixture.mjs';

const INIT = (protocolVersion = '2025-11-25') => ({
  jsonrpc: '2.0',
  id: 1,
  method: 'initialize',
  params: { protocolVersion, capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
});

const HEADERS = { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' };

async function post(url, body, headers = {}) {
  const res = await fetch(url, {
    method: 'POST',
    headers: { ...HEADERS, ...headers },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });
  const text = await res.text();
  const json = (res.headers.get('content-type') ?? '').startsWith('application/json');
  return { status: res.status, headers: res.headers, body: json && text ? JSON.parse(text) : text };
}

async function rawSession(url, protocolVersion) {
  const res = await post(url, INIT(protocolVersion));
  assert.equal(res.status, 200);
  const id = res.headers.get('mcp-session-id');
  assert.match(id, /^[\x21-\x7e]+$/);
  const headers = { 'Mcp-Session-Id': id, 'MCP-Protocol-Version': protocolVersion };
  assert.equal((await post(url, { jsonrpc: '2.0', method: 'notifications/initialized' }, headers)).status, 202);
  return headers;
}

async function connect(url) {
  const client = new Client({ name: 'http-test', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(url));
  await client.connect(transport);
  return { client, transport };
}

// A request with headers fetch() refuses to set (Host).
function rawRequest(port, { method = 'POST', path = '/mcp', headers = {}, body = '' }) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, headers }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.end(body);
  });
}

describe('Streamable HTTP transport', () => {
  let fixture;

  before(async () => {
    fixture = await startHttpFixture();
  });

  after(async () => {
    assert.equal(await fixture.stop(), 0);
  });

  test('the SDK client completes the handshake and calls tools', async () => {
    const { client, transport } = await connect(fixture.url);
    assert.ok(transport.sessionId);
    assert.deepEqual(client.getServerVersion(), { name: 'mcp-fixture', version: '1.2.3' });
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), FIXTURE_TOOLS);
    const result = await client.callTool({ name: 'echo', arguments: { message: 'over http' } });
    assert.deepEqual(result.structuredContent, { message: 'over http' });
    const invalid = await client.callTool({ name: 'configure', arguments: { mode: 'slow', options: { depth: 0, x: 1 } } });
    assert.equal(invalid.isError, true);
    assert.equal(
      invalid.content[0].text,
      'Tool (configure) input validation failed: $.mode: does not have a value in the enumeration ' +
        '["fast","safe"], $.options.depth: must have a minimum value of 1, $.options.x: is not defined ' +
        'in the schema and the schema does not allow additional properties',
    );
    await assert.rejects(client.callTool({ name: 'throws', arguments: {} }), (e) => e.code === -32603);
    const read = await client.readResource({ uri: 'test://static-text' });
    assert.equal(read.contents[0].mimeType, 'text/plain');
    await transport.terminateSession();
    await client.close();
  });

  test('two sessions at once stay apart', async () => {
    const a = await connect(fixture.url);
    const b = await connect(fixture.url);
    assert.notEqual(a.transport.sessionId, b.transport.sessionId);
    const [ra, rb] = await Promise.all([
      a.client.callTool({ name: 'session_info', arguments: {} }),
      b.client.callTool({ name: 'session_info', arguments: {} }),
    ]);
    assert.equal(ra.structuredContent.sessionId, a.transport.sessionId);
    assert.equal(rb.structuredContent.sessionId, b.transport.sessionId);
    // Ending one leaves the other working.
    await a.transport.terminateSession();
    const again = await b.client.callTool({ name: 'test_simple_text', arguments: {} });
    assert.equal(again.content[0].text, 'This is a simple text response for testing.');
    await b.transport.terminateSession();
    await Promise.all([a.client.close(), b.client.close()]);
  });

  test('DELETE ends a session, later requests get 404', async () => {
    const headers = await rawSession(fixture.url, '2025-11-25');
    const ping = { jsonrpc: '2.0', id: 7, method: 'ping' };
    assert.deepEqual((await post(fixture.url, ping, headers)).body, { jsonrpc: '2.0', id: 7, result: {} });
    const del = await fetch(fixture.url, { method: 'DELETE', headers });
    assert.equal(del.status, 200);
    assert.equal((await post(fixture.url, ping, headers)).status, 404);
    assert.equal((await fetch(fixture.url, { method: 'DELETE', headers })).status, 404);
  });

  test('session ids and protocol versions are checked', async () => {
    const ping = { jsonrpc: '2.0', id: 1, method: 'ping' };
    assert.equal((await post(fixture.url, ping)).status, 400);
    assert.equal((await post(fixture.url, ping, { 'Mcp-Session-Id': 'no-such-session' })).status, 404);
    const headers = await rawSession(fixture.url, '2025-06-18');
    assert.equal((await post(fixture.url, ping, { ...headers, 'MCP-Protocol-Version': '1999-01-01' })).status, 400);
    const { 'MCP-Protocol-Version': _, ...withoutVersion } = headers;
    assert.equal((await post(fixture.url, ping, withoutVersion)).status, 200);
    const parseError = await post(fixture.url, '{not json', headers);
    assert.equal(parseError.status, 400);
    assert.equal(parseError.body.error.code, -32700);
    const get = await fetch(fixture.url, { headers: { Accept: 'text/event-stream' } });
    assert.equal(get.status, 400);
    await fetch(fixture.url, { method: 'DELETE', headers });
  });

  test('batches only on sessions that negotiated 2025-03-26', async () => {
    const batch = [
      { jsonrpc: '2.0', id: 1, method: 'ping' },
      { jsonrpc: '2.0', method: 'notifications/initialized' },
      { jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'add', arguments: { a: 1, b: 2 } } },
    ];
    const old = await rawSession(fixture.url, '2025-03-26');
    const accepted = await post(fixture.url, batch, old);
    assert.equal(accepted.status, 200);
    assert.equal(accepted.body.length, 2);
    assert.deepEqual(accepted.body[0], { jsonrpc: '2.0', id: 1, result: {} });
    assert.equal(accepted.body[1].result.content[0].text, '3');
    const current = await rawSession(fixture.url, '2025-11-25');
    const refused = await post(fixture.url, batch, current);
    assert.equal(refused.body.error.code, -32600);
  });

  test('an answer as an SSE event when only text/event-stream is accepted', async () => {
    const headers = await rawSession(fixture.url, '2025-11-25');
    const res = await fetch(fixture.url, {
      method: 'POST',
      headers: { ...headers, 'Content-Type': 'application/json', Accept: 'text/event-stream' },
      body: JSON.stringify({ jsonrpc: '2.0', id: 3, method: 'ping' }),
    });
    assert.equal(res.headers.get('content-type'), 'text/event-stream');
    assert.equal(await res.text(), 'event: message\ndata: {"jsonrpc":"2.0","id":3,"result":{}}\n\n');
  });

  test('the endpoint serves the paths below it, nothing else', async () => {
    assert.equal((await post(`http://127.0.0.1:${fixture.port}/mcp/below`, INIT())).status, 200);
    assert.equal((await post(`http://127.0.0.1:${fixture.port}/mcpx`, INIT())).status, 404);
    assert.equal((await post(`http://127.0.0.1:${fixture.port}/other`, INIT())).status, 404);
  });

  test('Host and Origin must name the loopback host', async () => {
    const body = JSON.stringify(INIT());
    const headers = (extra) => ({ ...HEADERS, 'Content-Length': Buffer.byteLength(body), ...extra });
    const port = fixture.port;
    assert.equal(await rawRequest(port, { headers: headers({ Host: 'evil.example.com' }), body }), 403);
    assert.equal(await rawRequest(port, { headers: headers({ Host: `localhost:${port}`, Origin: 'http://evil.example.com' }), body }), 403);
    assert.equal(await rawRequest(port, { headers: headers({ Host: `[::1]:${port}`, Origin: `http://127.0.0.1:${port}` }), body }), 200);
  });

  test('request bodies over 16 MiB are refused', async () => {
    const big = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping', params: { pad: 'x'.repeat(16 * 1024 * 1024) } });
    const res = await fetch(fixture.url, { method: 'POST', headers: HEADERS, body: big }).catch((e) => e);
    // The server may close the connection before reading everything; either way nothing is served.
    if (!(res instanceof Error)) assert.equal(res.status, 413);
    assert.equal((await post(fixture.url, INIT())).status, 200);
  });
});

describe('session upkeep', () => {
  test('keep-alive pings reach an open GET stream and idle sessions are swept', async () => {
    // Pings every second; a session idle for 3 s is swept. Until the first ping shows, the test
    // keeps the session busy, so however slowly the stream opens the sweep cannot come first;
    // then it leaves the session alone, which must be swept, and not before 3 s of idleness.
    const IDLE_MS = 3000;
    const fixture = await startHttpFixture(['--keepalive', '1', '--idle-timeout', String(IDLE_MS / 1000)]);
    try {
      const headers = await rawSession(fixture.url, '2025-11-25');
      let lastSent = performance.now();
      const busy = setInterval(() => {
        lastSent = performance.now();
        post(fixture.url, { jsonrpc: '2.0', id: 2, method: 'ping' }, headers).catch(() => {});
      }, 250);
      const controller = new AbortController();
      let reader;
      try {
        const stream = await fetch(fixture.url, { headers: { ...headers, Accept: 'text/event-stream' }, signal: controller.signal });
        assert.equal(stream.status, 200);
        assert.equal(stream.headers.get('content-type'), 'text/event-stream');
        reader = stream.body.pipeThrough(new TextDecoderStream()).getReader();
        let text = '';
        while (!/data: .*\n\n/.test(text)) {
          const { value, done } = await reader.read();
          assert.ok(!done, 'the stream ended before a ping came');
          text += value;
        }
        const ping = JSON.parse(/data: (.*)\n/.exec(text)[1]);
        assert.equal(ping.method, 'ping');
      } finally {
        clearInterval(busy);
      }
      // Left alone, the session is swept and its stream finished.
      const later = new Promise((resolve) => setTimeout(() => resolve('later'), 20000).unref());
      for (;;) {
        const got = await Promise.race([reader.read(), later]);
        assert.notEqual(got, 'later', 'the idle session was not swept');
        if (got.done) break;
      }
      // The server took the last request after it was sent, and swept only 3 s after that.
      const idleFor = performance.now() - lastSent;
      assert.ok(idleFor >= IDLE_MS, `swept ${idleFor} ms after the last request`);
      assert.equal((await post(fixture.url, { jsonrpc: '2.0', id: 1, method: 'ping' }, headers)).status, 404);
      controller.abort();
    } finally {
      await fixture.stop();
    }
  });
});
