// The client registry of the real binary after a registration flood: a client file that a flood
// filled keeps no new client out, and a client allowed once stays, across restarts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { TOKEN, authorizeUrl, pkce, register, startServer, stateFolder } from './fixture.mjs';

// Never reached: the test reads the Location header.
const REDIRECT = 'http://127.0.0.1:9/callback';

// The real consent page over plain HTTP: its form, the token and Allow; then the token exchange.
async function allow(base, clientId) {
  const { challenge, verifier } = pkce();
  const page = await fetch(authorizeUrl(base, { clientId, redirectUri: REDIRECT, challenge, state: 's' }));
  const html = await page.text();
  assert.equal(page.status, 200, html);
  const action = /<form method="post" action="([^"]+)"/.exec(html)[1].replaceAll('&amp;', '&');
  const approved = await fetch(action, {
    method: 'POST',
    redirect: 'manual',
    body: new URLSearchParams({ password: TOKEN, decision: 'allow' }),
  });
  assert.equal(approved.status, 302);
  const code = new URL(approved.headers.get('location')).searchParams.get('code');
  const token = await fetch(`${base}/oauth/token`, {
    method: 'POST',
    body: new URLSearchParams({
      grant_type: 'authorization_code',
      code,
      client_id: clientId,
      redirect_uri: REDIRECT,
      code_verifier: verifier,
    }),
  });
  assert.equal(token.status, 200, await token.text());
}

// Whether the server knows the client: an authorization request gets past the client check.
async function known(base, clientId) {
  const { challenge } = pkce();
  const res = await fetch(authorizeUrl(base, { clientId, redirectUri: REDIRECT, challenge, state: 's' }));
  return !(await res.text()).includes('Unknown client_id');
}

test('a flood in the client file keeps no new client out and no allowed client away', async () => {
  const state = stateFolder();
  let server;
  const start = async () => {
    server = await startServer(state.dir);
    return `http://127.0.0.1:${server.port}`;
  };
  try {
    let base = await start();
    const idle = (await register(base, { client_name: 'never allowed', redirect_uris: [REDIRECT] })).body.client_id;
    const allowed = (await register(base, { client_name: 'allowed once', redirect_uris: [REDIRECT] })).body.client_id;
    await allow(base, allowed);
    await server.stop();

    // 12,000 registrations after them, as a flood leaves the file: more than the registry holds.
    const file = path.join(state.dir, 'oauth-clients.json');
    const clients = JSON.parse(readFileSync(file, 'utf8'));
    for (let i = 0; i < 12000; i++) {
      clients.push({ client_id: `flood-${i}`, client_name: 'MCP client', redirect_uris: [REDIRECT] });
    }
    writeFileSync(file, JSON.stringify(clients));

    base = await start();
    const fresh = await register(base, { client_name: 'after the flood', redirect_uris: [REDIRECT] });
    assert.equal(fresh.status, 201, JSON.stringify(fresh.body));
    await allow(base, fresh.body.client_id);
    assert.equal(await known(base, allowed), true);
    assert.equal(await known(base, idle), false);
    assert.equal(await known(base, 'flood-0'), false);
    assert.equal(await known(base, 'flood-11999'), true);
    await server.stop();

    base = await start();
    for (const id of [allowed, fresh.body.client_id]) assert.equal(await known(base, id), true, id);
    assert.equal((await register(base, { redirect_uris: [REDIRECT] })).status, 201);
  } finally {
    await server?.stop();
    state.remove();
  }
});
