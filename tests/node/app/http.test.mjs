// The MCP SDK's client against tarnwell-mcp over Streamable HTTP, with and without MCP_TOKEN.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { startHttp, programVersion, TOOLS, handles, ok } from './fixture.mjs';

async function connect(url, headers = {}) {
  const client = new Client({ name: 'app-http-test', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } }));
  return client;
}

const INITIALIZE = JSON.stringify({
  jsonrpc: '2.0',
  id: 1,
  method: 'initialize',
  params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
});

describe('tarnwell-mcp over HTTP without a token', () => {
  let server;
  before(async () => {
    server = await startHttp();
  });
  after(async () => {
    await server.stop();
  });

  test('handshake and tool list', async () => {
    const client = await connect(server.url);
    assert.deepEqual(client.getServerVersion(), { name: 'tarnwell-mcp', version: programVersion() });
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), TOOLS);
    await client.close();
  });

  test('two sessions share one handle', async () => {
    const a = await connect(server.url);
    const b = await connect(server.url);
    const listen = await ok(a, 'socket_listen_open', { bindPort: 0 });
    const status = await b.callTool({ name: 'socket_listen_accept', arguments: { socketListenerHandle: listen.socketListenerHandle, timeoutMs: 0 } });
    assert.deepEqual(status.structuredContent, {
      socketListenerHandle: listen.socketListenerHandle,
      accepted: false,
      message: 'Accept timed out.',
    });
    assert.deepEqual((await handles(b)).socketlistener.map((h) => h.id), [listen.socketListenerHandle]);
    assert.equal((await ok(b, 'socket_listen_close', { socketListenerHandle: listen.socketListenerHandle })).closed, true);
    assert.deepEqual((await handles(a)).socketlistener, []);
    await a.close();
    await b.close();
  });

  test('the OAuth paths are not served', async () => {
    for (const p of ['/.well-known/oauth-protected-resource/mcp', '/oauth/register']) {
      const res = await fetch(`http://127.0.0.1:${server.port}${p}`);
      assert.equal(res.status, 404, p);
    }
  });
});

describe('tarnwell-mcp over HTTP with MCP_TOKEN', () => {
  let server;
  const token = 'tok-3f8a';
  before(async () => {
    server = await startHttp({ env: { MCP_TOKEN: ` ${token} ` } });
  });
  after(async () => {
    await server.stop();
  });

  test('no token and a wrong token get the 401', async () => {
    for (const headers of [{}, { Authorization: `Bearer ${token}x` }, { Authorization: `Basic ${token}` }]) {
      const res = await fetch(server.url, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', ...headers },
        body: INITIALIZE,
      });
      assert.equal(res.status, 401);
      assert.equal(
        res.headers.get('www-authenticate'),
        `Bearer resource_metadata="http://127.0.0.1:${server.port}/.well-known/oauth-protected-resource/mcp"`,
      );
      assert.equal(res.headers.get('access-control-allow-origin'), '*');
      assert.equal(res.headers.get('access-control-expose-headers'), 'WWW-Authenticate, MCP-Session-Id');
      assert.equal(res.headers.get('content-type'), 'text/plain;charset=UTF-8');
      assert.equal(await res.text(), 'Unauthorized');
    }
    await assert.rejects(connect(server.url));
  });

  test('the right token opens a session', async () => {
    const client = await connect(server.url, { Authorization: `bearer ${token}` });
    assert.equal(client.getServerVersion().name, 'tarnwell-mcp');
    assert.deepEqual(await ok(client, 'get_version'), { currentVersion: programVersion(), availableVersion: null });
    await client.close();
  });

  test('CORS preflight needs no token', async () => {
    const res = await fetch(server.url, {
      method: 'OPTIONS',
      headers: { Origin: 'http://localhost:3000', 'Access-Control-Request-Method': 'POST' },
    });
    assert.equal(res.status, 204);
    assert.equal(res.headers.get('access-control-allow-origin'), '*');
    assert.equal(res.headers.get('access-control-allow-methods'), 'GET, POST, DELETE, OPTIONS');
    assert.equal(
      res.headers.get('access-control-allow-headers'),
      'Authorization, Content-Type, MCP-Protocol-Version, MCP-Session-Id, Last-Event-ID',
    );
  });

  test('the OAuth metadata is served beside the endpoint, without a token', async () => {
    const res = await fetch(`http://127.0.0.1:${server.port}/.well-known/oauth-authorization-server`);
    assert.equal(res.status, 200);
    const meta = await res.json();
    assert.equal(typeof meta.authorization_endpoint, 'string');
    assert.equal(typeof meta.token_endpoint, 'string');
  });
});
