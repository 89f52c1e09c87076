// A few raw HTTP exchanges with the OAuth endpoints of the real binary, as the transport
// carries them: metadata, preflight, registration, routing, and the filter's 401.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { TOKEN, register, startServer, stateFolder } from './fixture.mjs';

let state, server, base;

before(async () => {
  state = stateFolder();
  server = await startServer(state.dir);
  base = `http://127.0.0.1:${server.port}`;
});

after(async () => {
  await server?.stop();
  state?.remove();
});

test('endpoints answer with their statuses and CORS headers', async () => {
  const cases = [
    { method: 'GET', path: '/.well-known/oauth-authorization-server', status: 200, cors: true },
    { method: 'GET', path: '/.well-known/oauth-protected-resource/mcp', status: 200, cors: true },
    { method: 'OPTIONS', path: '/oauth/token', status: 204, cors: true },
    { method: 'OPTIONS', path: '/oauth/provider/callback', status: 204, cors: false },
    { method: 'POST', path: '/oauth/provider/callback', status: 400, cors: false },
    { method: 'GET', path: '/oauth/authorize', status: 400, cors: true },
    { method: 'POST', path: '/oauth/token', status: 400, cors: true },
    { method: 'GET', path: '/oauth/unknown', status: 404, cors: false },
    { method: 'GET', path: '/.well-known/oauth-authorization-server/mcp', status: 404, cors: false },
  ];
  for (const c of cases) {
    const res = await fetch(base + c.path, { method: c.method });
    assert.equal(res.status, c.status, `${c.method} ${c.path}`);
    assert.equal(res.headers.get('access-control-allow-origin'), c.cors ? '*' : null, `${c.method} ${c.path}`);
    await res.arrayBuffer();
  }
  const as = await (await fetch(`${base}/.well-known/oauth-authorization-server`)).json();
  assert.equal(as.issuer, base);
  assert.equal(as.token_endpoint, `${base}/oauth/token`);
  assert.deepEqual(as.code_challenge_methods_supported, ['S256']);
  const pr = await (await fetch(`${base}/.well-known/oauth-protected-resource/mcp`)).json();
  assert.deepEqual(pr, {
    resource: `${base}/mcp`,
    authorization_servers: [base],
    scopes_supported: ['mcp'],
    bearer_methods_supported: ['header'],
  });
});

test('registration refuses plain http off loopback and answers 201 otherwise', async () => {
  const refused = await register(base, { redirect_uris: ['http://example.com/cb'] });
  assert.equal(refused.status, 400);
  assert.equal(refused.body.error, 'invalid_redirect_uri');
  const ok = await register(base, { redirect_uris: ['http://localhost:1/cb'] });
  assert.equal(ok.status, 201);
  assert.equal(ok.body.token_endpoint_auth_method, 'none');
});

test('the MCP endpoint points a client without a token at the metadata; the token passes', async () => {
  const denied = await fetch(server.url, { method: 'POST', headers: { Authorization: 'Bearer nope' }, body: '{}' });
  assert.equal(denied.status, 401);
  assert.equal(
    denied.headers.get('www-authenticate'),
    `Bearer resource_metadata="${base}/.well-known/oauth-protected-resource/mcp"`,
  );
  const passed = await fetch(server.url, {
    method: 'POST',
    headers: {
      Authorization: `Bearer ${TOKEN}`,
      'Content-Type': 'application/json',
      Accept: 'application/json, text/event-stream',
    },
    body: JSON.stringify({
      jsonrpc: '2.0',
      id: 1,
      method: 'initialize',
      params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 't', version: '1' } },
    }),
  });
  assert.equal(passed.status, 200);
  await passed.arrayBuffer();
});
