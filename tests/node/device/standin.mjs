// A stand-in of the certificate service for tests: device authorization, the token endpoint with
// the device-code and refresh grants, certificate signing with ssh-keygen and device revocation,
// over HTTPS with a throwaway CA. Every DPoP proof is checked independently with `jose`, and
// tokens are bound to the proof key's thumbprint.
//
// Run as a program it prints one JSON line with its ports and CA file, then takes JSON commands
// on standard input, one per line, and answers each with one JSON line on standard output; it
// exits when standard input ends.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { EmbeddedJWK, calculateJwkThumbprint, jwtVerify } from 'jose';

const IAT_WINDOW_SECONDS = 60;
const HEADER_MEMBERS = new Set(['typ', 'alg', 'jwk']);
const CLAIMS = new Set(['jti', 'htm', 'htu', 'iat', 'ath']);

function run(cmd, args, options = {}) {
  return execFileSync(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
}

function makeCertificates(dir) {
  const p = (f) => path.join(dir, f);
  run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', p('ca.key'), '-out', p('ca.crt'), '-days', '2', '-subj', '/CN=Stand-in Test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  const leaf = (name, san) => {
    fs.writeFileSync(p(`${name}.ext`), `subjectAltName=${san}\nbasicConstraints=CA:FALSE\n`);
    run('openssl', ['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
      '-keyout', p(`${name}.key`), '-out', p(`${name}.csr`), '-subj', `/CN=${name}`]);
    run('openssl', ['x509', '-req', '-in', p(`${name}.csr`), '-CA', p('ca.crt'), '-CAkey', p('ca.key'),
      '-set_serial', String(Date.now()), '-out', p(`${name}.crt`), '-days', '2', '-extfile', p(`${name}.ext`)]);
    return { key: fs.readFileSync(p(`${name}.key`)), cert: fs.readFileSync(p(`${name}.crt`)) };
  };
  const local = leaf('localhost', 'IP:127.0.0.1,IP:::1,DNS:localhost');
  const other = leaf('other', 'DNS:other.invalid');
  run('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', 'stand-in user CA', '-f', p('ssh_ca')]);
  return { caFile: p('ca.crt'), local, other, sshCa: p('ssh_ca') };
}

const b64url = (buf) => Buffer.from(buf).toString('base64url');
const sha256 = (text) => crypto.createHash('sha256').update(text, 'ascii').digest();

// Checks one DPoP proof as RFC 9449 section 4.3 asks; returns { jkt, header, claims } or throws.
async function verifyProof(req, proof, { accessToken, jtis }) {
  if (typeof proof !== 'string' || proof.length === 0) throw new Error('missing DPoP header');
  if (Array.isArray(proof)) throw new Error('more than one DPoP header');
  const { payload, protectedHeader } = await jwtVerify(proof, EmbeddedJWK, {
    typ: 'dpop+jwt', algorithms: ['ES256'],
  });
  for (const k of Object.keys(protectedHeader)) {
    if (!HEADER_MEMBERS.has(k)) throw new Error(`unexpected header member ${k}`);
  }
  const jwk = protectedHeader.jwk;
  if ('d' in jwk) throw new Error('jwk header carries the private key');
  if (jwk.kty !== 'EC' || jwk.crv !== 'P-256') throw new Error('jwk is not a P-256 key');
  for (const k of Object.keys(payload)) {
    if (!CLAIMS.has(k)) throw new Error(`unexpected claim ${k}`);
  }
  if (typeof payload.jti !== 'string' || payload.jti.length < 16) throw new Error('bad jti');
  if (jtis.has(payload.jti)) throw new Error('jti replayed');
  if (payload.htm !== req.method) throw new Error(`htm ${payload.htm} for ${req.method}`);
  const pathOnly = req.url.split('?')[0].split('#')[0];
  const htu = `https://${req.headers.host}${pathOnly}`;
  if (payload.htu !== htu) throw new Error(`htu ${payload.htu} is not ${htu}`);
  if (!Number.isInteger(payload.iat)) throw new Error('iat is not an integer');
  const now = Math.floor(Date.now() / 1000);
  if (Math.abs(now - payload.iat) > IAT_WINDOW_SECONDS) throw new Error('iat outside the window');
  if (accessToken === undefined) {
    if ('ath' in payload) throw new Error('ath without an access token');
  } else if (payload.ath !== b64url(sha256(accessToken))) {
    throw new Error('ath does not match the access token');
  }
  jtis.add(payload.jti);
  return { jkt: await calculateJwkThumbprint(jwk, 'sha256'), header: protectedHeader, claims: payload };
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

// Decodes a form as the standard says ("+" is a space), keeping the order of the fields.
function parseForm(text) {
  if (text === '') return [];
  return text.split('&').map((pair) => {
    const i = pair.indexOf('=');
    const dec = (s) => decodeURIComponent(s.replace(/\+/g, ' '));
    return i < 0 ? [dec(pair), ''] : [dec(pair.slice(0, i)), dec(pair.slice(i + 1))];
  });
}

export async function startStandIn({ dir }) {
  fs.mkdirSync(dir, { recursive: true });
  const certs = makeCertificates(dir);
  const state = {
    log: [],
    scripted: new Map(),      // path -> queue of fault replies
    nextOutcomes: ['success'],
    tokenOverrides: {},       // { omit: [...], set: {...} }
    refreshOverrides: null,   // same shape, for the refresh grant
    lifetime: 3600,
    deviceCodes: new Map(),
    accessTokens: new Map(),
    refreshTokens: new Map(),
    devices: new Set(),
    jtis: new Set(),
    refreshCount: 0,
  };
  const sockets = new Set();

  function tokenReply(jkt, overrides, deviceId) {
    const access = `at-${crypto.randomUUID()}`;
    const refresh = `rt-${crypto.randomUUID()}`;
    state.accessTokens.set(access, { jkt, deviceId });
    state.refreshTokens.set(refresh, { jkt, deviceId });
    const body = { access_token: access, token_type: 'DPoP', expires_in: state.lifetime, refresh_token: refresh, device_id: deviceId };
    for (const k of overrides?.omit ?? []) delete body[k];
    Object.assign(body, overrides?.set ?? {});
    return body;
  }

  async function handle(req, res, entry, bodyBuf) {
    const url = new URL(req.url, `https://${req.headers.host}`);
    const send = (status, obj) => {
      const text = JSON.stringify(obj);
      res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
      res.end(text);
    };
    const fault = state.scripted.get(url.pathname)?.shift() ?? state.scripted.get('*')?.shift();
    if (fault) {
      entry.fault = fault;
      if (fault.hang) return;  // never answer
      const headers = {};
      if (fault.contentType !== null) headers['Content-Type'] = fault.contentType ?? 'application/json';
      if (fault.location) headers.Location = fault.location;
      res.writeHead(fault.status ?? 200, headers);
      res.end(fault.latin1 ? Buffer.from(fault.body ?? '', 'latin1') : (fault.body ?? ''));
      return;
    }
    const bodyText = bodyBuf.toString('utf8');
    entry.body = bodyText;
    const dpop = req.headers.dpop;
    const check = async (accessToken) => {
      try {
        const r = await verifyProof(req, dpop, { accessToken, jtis: state.jtis });
        entry.dpop = { ok: true, jkt: r.jkt, header: r.header, claims: r.claims };
        return r;
      } catch (e) {
        entry.dpop = { ok: false, error: String(e.message ?? e) };
        send(400, { error: 'invalid_dpop_proof', error_description: entry.dpop.error });
        return null;
      }
    };
    const bearer = () => {
      const auth = req.headers.authorization ?? '';
      return auth.startsWith('DPoP ') ? auth.slice(5) : null;
    };

    if (req.method === 'POST' && url.pathname === '/oauth2/device_authorization') {
      const form = parseForm(bodyText);
      entry.form = form;
      const f = Object.fromEntries(form);
      if (req.headers['content-type'] !== 'application/x-www-form-urlencoded') return send(400, { error: 'invalid_request' });
      if (dpop !== undefined || req.headers.authorization !== undefined) return send(400, { error: 'invalid_request', error_description: 'no proof or authorization expected' });
      if (!f.client_id || !f.scope) return send(400, { error: 'invalid_request' });
      const deviceCode = `dc-${crypto.randomUUID()}`;
      const userCode = crypto.randomBytes(4).toString('hex').toUpperCase();
      state.deviceCodes.set(deviceCode, { outcomes: [...state.nextOutcomes], clientId: f.client_id });
      return send(200, {
        device_code: deviceCode, user_code: userCode,
        verification_uri: `https://${req.headers.host}/device`,
        verification_uri_complete: `https://${req.headers.host}/device?user_code=${userCode}`,
        expires_in: 600, interval: 5,
      });
    }
    if (req.method === 'POST' && url.pathname === '/oauth2/token') {
      const form = parseForm(bodyText);
      entry.form = form;
      const f = Object.fromEntries(form);
      if (req.headers['content-type'] !== 'application/x-www-form-urlencoded') return send(400, { error: 'invalid_request' });
      const proof = await check(undefined);
      if (!proof) return;
      if (f.grant_type === 'urn:ietf:params:oauth:grant-type:device_code') {
        const flow = state.deviceCodes.get(f.device_code);
        if (!flow || flow.clientId !== f.client_id) return send(400, { error: 'invalid_grant' });
        const outcome = flow.outcomes.length > 1 ? flow.outcomes.shift() : flow.outcomes[0];
        if (outcome === 'success') {
          state.deviceCodes.delete(f.device_code);
          const deviceId = `device-${crypto.randomUUID()}`;
          state.devices.add(deviceId);
          return send(200, tokenReply(proof.jkt, state.tokenOverrides, deviceId));
        }
        return send(400, { error: outcome });
      }
      if (f.grant_type === 'refresh_token') {
        const bound = state.refreshTokens.get(f.refresh_token);
        if (!bound) return send(400, { error: 'invalid_grant', error_description: 'unknown or spent refresh token' });
        if (bound.jkt !== proof.jkt) return send(400, { error: 'invalid_dpop_proof', error_description: 'proof key is not the token key' });
        state.refreshTokens.delete(f.refresh_token);
        state.refreshCount += 1;
        const body = tokenReply(proof.jkt, state.refreshOverrides, bound.deviceId);
        if (!('refresh_token' in body)) state.refreshTokens.set(f.refresh_token, bound);
        return send(200, body);
      }
      return send(400, { error: 'unsupported_grant_type' });
    }
    const token = bearer();
    const bound = token === null ? undefined : state.accessTokens.get(token);
    if (req.method === 'POST' && url.pathname === '/api/v1/ssh/sign') {
      if (!bound) return send(401, { error: 'invalid_token' });
      const proof = await check(token);
      if (!proof) return;
      if (proof.jkt !== bound.jkt) return send(401, { error: 'invalid_token', error_description: 'token bound to another key' });
      if (req.headers['content-type'] !== 'application/json') return send(400, { error: 'expected application/json' });
      let json;
      try { json = JSON.parse(bodyText); } catch { return send(400, { error: 'body is not JSON' }); }
      entry.json = json;
      const principal = json.principal;
      if (typeof principal !== 'string' || !/^[A-Za-z0-9._-]{1,64}$/.test(principal)) return send(400, { error: 'bad principal' });
      if (typeof json.server_fingerprint !== 'string' || !/^SHA256:[A-Za-z0-9+/]{43}$/.test(json.server_fingerprint)) return send(400, { error: 'bad server_fingerprint' });
      if (!('certificate_type' in json)) return send(400, { error: 'certificate_type missing' });
      const work = fs.mkdtempSync(path.join(dir, 'sign-'));
      try {
        const pub = path.join(work, 'user.pub');
        fs.writeFileSync(pub, `${json.public_key}\n`);
        try { run('ssh-keygen', ['-l', '-f', pub]); } catch { return send(400, { error: 'public_key is not an OpenSSH public key' }); }
        run('ssh-keygen', ['-q', '-s', certs.sshCa, '-I', bound.deviceId, '-n', principal, '-V', '-5m:+1h', pub]);
        return send(200, { certificate: fs.readFileSync(path.join(work, 'user-cert.pub'), 'utf8') });
      } finally {
        fs.rmSync(work, { recursive: true, force: true });
      }
    }
    if (req.method === 'DELETE' && url.pathname.startsWith('/api/v1/devices/')) {
      if (!bound) return send(401, { error: 'invalid_token' });
      const proof = await check(token);
      if (!proof) return;
      if (proof.jkt !== bound.jkt) return send(401, { error: 'invalid_token' });
      const segment = url.pathname.slice('/api/v1/devices/'.length);
      entry.deviceId = decodeURIComponent(segment);
      if (!state.devices.delete(entry.deviceId)) return send(404, { error: 'no such device' });
      res.writeHead(204);
      return res.end();
    }
    return send(404, { error: 'not_found' });
  }

  function listener(req, res) {
    const entry = {
      method: req.method, path: req.url, host: req.headers.host,
      headers: Object.fromEntries(['content-type', 'accept', 'authorization', 'dpop', 'expect', 'content-length']
        .filter((h) => req.headers[h] !== undefined).map((h) => [h, req.headers[h]])),
      headerNames: req.rawHeaders.filter((_, i) => i % 2 === 0),
    };
    state.log.push(entry);
    readBody(req).then((body) => handle(req, res, entry, body)).catch((e) => {
      entry.error = String(e);
      if (!res.headersSent) { res.writeHead(500); res.end(); }
    });
  }

  const track = (server) => server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  const listen = (server, host) => new Promise((resolve) => server.listen(0, host, () => resolve(server.address().port)));
  const main = https.createServer({ key: certs.local.key, cert: certs.local.cert }, listener);
  const wrongHost = https.createServer({ key: certs.other.key, cert: certs.other.cert }, listener);
  // Accepts connections and never says a word: the TLS handshake never completes.
  const silent = net.createServer(() => {});
  [main, wrongHost, silent].forEach(track);
  const port = await listen(main, '127.0.0.1');
  const wrongHostPort = await listen(wrongHost, '127.0.0.1');
  const silentPort = await listen(silent, '127.0.0.1');

  return {
    port, wrongHostPort, silentPort, caFile: certs.caFile, sshCaPublicKey: `${certs.sshCa}.pub`, state,
    async close() {
      for (const s of sockets) s.destroy();
      await Promise.all([main, wrongHost, silent].map((s) => new Promise((r) => s.close(() => r()))));
    },
  };
}

// One control command; returns the answer object.
export function control(standIn, command) {
  const { state } = standIn;
  switch (command.cmd) {
    case 'fault':
      if (!state.scripted.has(command.path)) state.scripted.set(command.path, []);
      state.scripted.get(command.path).push(command.reply);
      return { ok: true };
    case 'outcomes':
      state.nextOutcomes = command.outcomes;
      return { ok: true };
    case 'tokenOverrides':
      state.tokenOverrides = command.overrides ?? {};
      return { ok: true };
    case 'refreshOverrides':
      state.refreshOverrides = command.overrides ?? null;
      return { ok: true };
    case 'lifetime':
      state.lifetime = command.seconds;
      return { ok: true };
    case 'log':
      return { ok: true, log: state.log, refreshCount: state.refreshCount, devices: [...state.devices] };
    case 'clear':
      state.log = [];
      state.scripted.clear();
      return { ok: true };
    default:
      return { ok: false, error: `unknown command ${command.cmd}` };
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const i = process.argv.indexOf('--dir');
  const dir = i > 0 ? process.argv[i + 1] : fs.mkdtempSync('/tmp/standin-');
  const standIn = await startStandIn({ dir });
  const { port, wrongHostPort, silentPort, caFile, sshCaPublicKey } = standIn;
  process.stdout.write(`${JSON.stringify({ ready: true, port, wrongHostPort, silentPort, caFile, sshCaPublicKey })}\n`);
  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', (line) => {
    let answer;
    try { answer = control(standIn, JSON.parse(line)); } catch (e) { answer = { ok: false, error: String(e) }; }
    process.stdout.write(`${JSON.stringify(answer)}\n`);
  });
  lines.on('close', async () => { await standIn.close(); process.exit(0); });
}
