// The consent page in a real headless browser: escaping, Reject, a wrong password, Allow, and
// the redirect to the client's loopback callback.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  TOKEN,
  authorizeUrl,
  callbackServer,
  launchBrowser,
  outputFolder,
  pkce,
  register,
  startServer,
  stateFolder,
} from './fixture.mjs';

const NAME = `<b>&"'`;
let state, server, callback, browser, base, clientId;

before(async () => {
  state = stateFolder();
  server = await startServer(state.dir);
  callback = await callbackServer();
  browser = await launchBrowser();
  base = `http://127.0.0.1:${server.port}`;
  const reg = await register(base, { client_name: NAME, redirect_uris: [callback.url] });
  assert.equal(reg.status, 201);
  clientId = reg.body.client_id;
});

after(async () => {
  await browser?.close();
  await callback?.close();
  await server?.stop();
  state?.remove();
});

// The number of distinct colours in a PNG, decoded by the browser itself.
async function colourCount(png) {
  const page = await browser.newPage();
  try {
    return await page.evaluate(async (b64) => {
      const img = new Image();
      img.src = `data:image/png;base64,${b64}`;
      await img.decode();
      const canvas = document.createElement('canvas');
      canvas.width = img.width;
      canvas.height = img.height;
      const ctx = canvas.getContext('2d');
      ctx.drawImage(img, 0, 0);
      const data = ctx.getImageData(0, 0, img.width, img.height).data;
      const seen = new Set();
      for (let i = 0; i < data.length; i += 4) seen.add((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]);
      return { colours: seen.size, width: img.width, height: img.height };
    }, png.toString('base64'));
  } finally {
    await page.close();
  }
}

test('the consent page escapes the client name, rejects, alerts and allows', async () => {
  const page = await browser.newPage();
  const blocked = [];
  page.on('console', (m) => {
    if (/Content Security Policy|form-action/i.test(m.text())) blocked.push(m.text());
  });
  try {
    // Reject needs no password.
    const { challenge } = pkce();
    const response = await page.goto(authorizeUrl(base, { clientId, redirectUri: callback.url, challenge, state: 'first state' }));
    assert.equal(response.status(), 200);
    assert.equal(response.headers()['x-frame-options'], 'DENY');
    assert.match(response.headers()['content-security-policy'], /frame-ancestors 'none'/);
    assert.equal(await page.locator('main strong').textContent(), NAME);
    assert.equal(await page.locator('main b').count(), 0);
    // Beside the name, which any client may borrow: that it is a claim, and where the code goes.
    assert.match(await page.locator('main p').first().textContent(), /\(name given by the client, not verified\)/);
    assert.equal(await page.locator('code.origin').textContent(), new URL(callback.url).origin);
    assert.equal(await page.locator('.detail').textContent(), 'Requested access: MCP server access');
    await page.click('button.reject');
    const rejected = await callback.next();
    assert.deepEqual(rejected, {
      error: 'access_denied',
      error_description: 'The user rejected the authorization request',
      state: 'first state',
    });

    // A wrong password shows the alert and keeps the transaction.
    const pair = pkce();
    await page.goto(authorizeUrl(base, { clientId, redirectUri: callback.url, challenge: pair.challenge, state: 's2' }));
    await page.fill('#password', 'not-the-token');
    await Promise.all([page.waitForLoadState('load'), page.click('button.allow')]);
    await page.locator('[role="alert"]').waitFor();
    assert.equal(await page.locator('[role="alert"]').textContent(), 'The password is incorrect.');

    const png = await page.screenshot({ fullPage: true });
    writeFileSync(path.join(outputFolder(), 'consent-page.png'), png);
    const picture = await colourCount(png);
    assert.ok(picture.width > 100 && picture.height > 100, JSON.stringify(picture));
    assert.ok(picture.colours > 20, `screenshot looks blank: ${JSON.stringify(picture)}`);

    // The token and Allow: the browser lands on the client's loopback callback.
    await page.fill('#password', TOKEN);
    await page.click('button.allow');
    const approved = await callback.next();
    assert.equal(approved.state, 's2');
    assert.match(approved.code, /^[A-Za-z0-9_-]{43}$/);
    assert.deepEqual(blocked, []);

    // The code is good for one token.
    const tokenAnswer = await fetch(`${base}/oauth/token`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({
        grant_type: 'authorization_code',
        code: approved.code,
        client_id: clientId,
        redirect_uri: callback.url,
        code_verifier: pair.verifier,
      }),
    });
    assert.equal(tokenAnswer.status, 200);
    const issued = await tokenAnswer.json();
    assert.equal(issued.token_type, 'Bearer');
    assert.match(issued.access_token, /^[A-Za-z0-9_-]{43}$/);
  } finally {
    await page.close();
  }
});

test('Allow reaches a client on the IPv6 loopback too', async (t) => {
  let v6;
  try {
    v6 = await callbackServer('::1');
  } catch {
    t.skip('no IPv6 loopback here');
    return;
  }
  const page = await browser.newPage();
  try {
    const reg = await register(base, { client_name: 'v6', redirect_uris: [v6.url] });
    assert.equal(reg.status, 201);
    const { challenge } = pkce();
    await page.goto(authorizeUrl(base, { clientId: reg.body.client_id, redirectUri: v6.url, challenge, state: 'v6' }));
    await page.fill('#password', TOKEN);
    await page.click('button.allow');
    const approved = await v6.next();
    assert.equal(approved.state, 'v6');
    assert.match(approved.code, /^[A-Za-z0-9_-]{43}$/);
  } finally {
    await page.close();
    await v6.close();
  }
});
