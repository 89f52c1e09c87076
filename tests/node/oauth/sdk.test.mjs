// The MCP SDK's own OAuth client against the real binary: discovery from the 401, both metadata
// documents, dynamic registration, PKCE S256, consent in the browser, the token, tool calls,
// and a restart that keeps the registration but not the token.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { UnauthorizedError } from '@modelcontextprotocol/sdk/client/auth.js';
import { TOKEN, callbackServer, consent, launchBrowser, startServer, stateFolder } from './fixture.mjs';

// An in-memory OAuthClientProvider; it remembers where the SDK wanted to send the user.
class MemoryProvider {
  constructor(redirectUrl) {
    this.redirect = redirectUrl;
    this.registrations = 0;
  }
  get redirectUrl() {
    return this.redirect;
  }
  get clientMetadata() {
    return {
      client_name: 'SDK test client',
      redirect_uris: [this.redirect],
      grant_types: ['authorization_code'],
      response_types: ['code'],
      token_endpoint_auth_method: 'none',
    };
  }
  state() {
    return 'sdk-state';
  }
  clientInformation() {
    return this.client;
  }
  saveClientInformation(info) {
    this.client = info;
    this.registrations++;
  }
  tokens() {
    return this.saved;
  }
  saveTokens(tokens) {
    this.saved = tokens;
  }
  redirectToAuthorization(url) {
    this.authorizationUrl = url;
  }
  saveCodeVerifier(v) {
    this.verifier = v;
  }
  codeVerifier() {
    return this.verifier;
  }
}

let state, callback, browser, server;

before(async () => {
  state = stateFolder();
  callback = await callbackServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await callback?.close();
  await server?.stop();
  state?.remove();
});

// Connect until the SDK asks for the user's consent, give it in the browser, finish.
async function authorize(provider, url) {
  provider.authorizationUrl = undefined;
  const transport = new StreamableHTTPClientTransport(new URL(url), { authProvider: provider });
  const client = new Client({ name: 'oauth-test', version: '1.0.0' });
  await assert.rejects(client.connect(transport), UnauthorizedError);
  const target = provider.authorizationUrl;
  assert.ok(target, 'the SDK asked for no authorization');
  await consent(browser, target.toString(), TOKEN);
  const back = await callback.next();
  assert.equal(back.state, 'sdk-state');
  await transport.finishAuth(back.code);
  return target;
}

async function connected(provider, url) {
  const client = new Client({ name: 'oauth-test', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(url), { authProvider: provider }));
  return client;
}

test('an OAuth-capable SDK client registers, consents, and calls tools; a restart keeps the client only', async () => {
  server = await startServer(state.dir);
  const origin = `http://127.0.0.1:${server.port}`;

  const unauthorized = await fetch(server.url, { method: 'POST', body: '{}' });
  assert.equal(unauthorized.status, 401);
  assert.equal(
    unauthorized.headers.get('www-authenticate'),
    `Bearer resource_metadata="${origin}/.well-known/oauth-protected-resource/mcp"`,
  );

  const provider = new MemoryProvider(callback.url);
  const target = await authorize(provider, server.url);
  assert.equal(provider.registrations, 1);
  assert.equal(`${target.origin}${target.pathname}`, `${origin}/oauth/authorize`);
  assert.equal(target.searchParams.get('code_challenge_method'), 'S256');
  assert.equal(target.searchParams.get('client_id'), provider.client.client_id);
  assert.equal(target.searchParams.get('resource'), `${origin}/mcp`);
  const token = provider.tokens();
  assert.equal(token.token_type.toLowerCase(), 'bearer');
  assert.match(token.access_token, /^[A-Za-z0-9_-]{43}$/);

  const client = await connected(provider, server.url);
  const { tools } = await client.listTools();
  assert.ok(tools.some((t) => t.name === 'get_version'));
  const version = await client.callTool({ name: 'get_version', arguments: {} });
  assert.notEqual(version.isError, true);
  await client.close();

  // Restart on the same state folder.
  await server.stop();
  server = await startServer(state.dir, server.port);
  const stale = await fetch(server.url, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token.access_token}`, 'Content-Type': 'application/json' },
    body: '{}',
  });
  assert.equal(stale.status, 401);
  await authorize(provider, server.url);
  assert.equal(provider.registrations, 1, 'the registered client was not kept');
  assert.notEqual(provider.tokens().access_token, token.access_token);
  const again = await connected(provider, server.url);
  assert.ok((await again.listTools()).tools.length > 0);
  await again.close();
});
