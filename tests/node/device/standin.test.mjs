// The stand-in's own checks: it must refuse every proof RFC 9449 refuses, or the C++ tests that
// rely on it would prove nothing.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { SignJWT, exportJWK, generateKeyPair } from 'jose';
import { control, startStandIn } from './standin.mjs';

let standIn;
let ca;
let base;

function request(method, pathname, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = https.request({ host: '127.0.0.1', port: standIn.port, method, path: pathname, ca, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        resolve({ status: res.statusCode, json: text ? JSON.parse(text) : null });
      });
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

async function key() {
  const { publicKey, privateKey } = await generateKeyPair('ES256', { extractable: true });
  return { privateKey, jwk: await exportJWK(publicKey), privateJwk: await exportJWK(privateKey) };
}

async function proof(k, { htm = 'POST', htu = `${base}/oauth2/token`, iat = Math.floor(Date.now() / 1000), jti = crypto.randomUUID(),
  typ = 'dpop+jwt', jwk = k.jwk, extra = {}, alg = 'ES256' } = {}) {
  return new SignJWT({ jti, htm, htu, iat, ...extra })
    .setProtectedHeader({ typ, alg, jwk })
    .sign(k.privateKey);
}

const form = (fields) => new URLSearchParams(fields).toString();
const FORM = { 'Content-Type': 'application/x-www-form-urlencoded' };

async function deviceCode() {
  const r = await request('POST', '/oauth2/device_authorization', { headers: FORM, body: form({ client_id: 'c', scope: 's' }) });
  return r.json.device_code;
}

async function poll(code, dpop) {
  return request('POST', '/oauth2/token', {
    headers: { ...FORM, DPoP: dpop },
    body: form({ grant_type: 'urn:ietf:params:oauth:grant-type:device_code', client_id: 'c', device_code: code }),
  });
}

describe('stand-in certificate service', () => {
  before(async () => {
    standIn = await startStandIn({ dir: fs.mkdtempSync(path.join(os.tmpdir(), 'standin-test-')) });
    ca = fs.readFileSync(standIn.caFile);
    base = `https://127.0.0.1:${standIn.port}`;
  });
  after(async () => standIn.close());

  it('grants a token for a valid proof after the scripted answers', async () => {
    control(standIn, { cmd: 'outcomes', outcomes: ['authorization_pending', 'slow_down', 'success'] });
    const k = await key();
    const code = await deviceCode();
    assert.equal((await poll(code, await proof(k))).json.error, 'authorization_pending');
    assert.equal((await poll(code, await proof(k))).json.error, 'slow_down');
    const granted = await poll(code, await proof(k));
    assert.equal(granted.status, 200);
    assert.equal(granted.json.token_type, 'DPoP');
  });

  it('refuses every malformed proof', async () => {
    control(standIn, { cmd: 'outcomes', outcomes: ['success'] });
    const k = await key();
    const now = Math.floor(Date.now() / 1000);
    const replayed = crypto.randomUUID();
    await poll(await deviceCode(), await proof(k, { jti: replayed }));
    const cases = {
      'private key in jwk': await proof(k, { jwk: k.privateJwk }),
      'wrong htm': await proof(k, { htm: 'GET' }),
      'wrong htu': await proof(k, { htu: `${base}/oauth2/other` }),
      'htu with query': await proof(k, { htu: `${base}/oauth2/token?x=1` }),
      'old iat': await proof(k, { iat: now - 600 }),
      'future iat': await proof(k, { iat: now + 600 }),
      'replayed jti': await proof(k, { jti: replayed }),
      'ath without token': await proof(k, { extra: { ath: 'x' } }),
      'extra claim': await proof(k, { extra: { nonce: 'n' } }),
      'wrong typ': await proof(k, { typ: 'JWT' }),
      'jwk of another key': await proof(k, { jwk: (await key()).jwk }),
    };
    for (const [name, p] of Object.entries(cases)) {
      const r = await poll(await deviceCode(), p);
      assert.equal(r.status, 400, name);
      assert.equal(r.json.error, 'invalid_dpop_proof', name);
    }
    const r = await poll(await deviceCode(), 'not.a.jws');
    assert.equal(r.json.error, 'invalid_dpop_proof');
  });

  it('binds access tokens to the proof key', async () => {
    control(standIn, { cmd: 'outcomes', outcomes: ['success'] });
    const k = await key();
    const granted = (await poll(await deviceCode(), await proof(k))).json;
    const signUrl = `${base}/api/v1/ssh/sign`;
    const ath = crypto.createHash('sha256').update(granted.access_token).digest('base64url');
    const body = JSON.stringify({ public_key: 'x', principal: 'p', server_fingerprint: `SHA256:${'A'.repeat(43)}`, certificate_type: null });
    const other = await key();
    const stolen = await request('POST', '/api/v1/ssh/sign', {
      headers: { 'Content-Type': 'application/json', Authorization: `DPoP ${granted.access_token}`, DPoP: await proof(other, { htu: signUrl, extra: { ath } }) },
      body,
    });
    assert.equal(stolen.status, 401);
    const badKey = await request('POST', '/api/v1/ssh/sign', {
      headers: { 'Content-Type': 'application/json', Authorization: `DPoP ${granted.access_token}`, DPoP: await proof(k, { htu: signUrl, extra: { ath } }) },
      body,
    });
    assert.equal(badKey.status, 400);
    assert.match(badKey.json.error, /public_key/);
  });
});
