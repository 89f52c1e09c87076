// The OAuth server of the real binary: a server whose state folder outlives restarts, a
// loopback callback server that records where the consent page sent the browser, PKCE values,
// and the headless Debian Chromium.
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { spawn } from 'node:child_process';
import http from 'node:http';
import net from 'node:net';
import { once } from 'node:events';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { binaryPath, sandbox, startHttp } from '../app/fixture.mjs';

export const TOKEN = 'oauth-test-token-0123456789';

// A state folder for the OAuth client file, kept across restarts of the server.
export function stateFolder() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'tw-oauth-state-'));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

async function listening(port, proc) {
  for (let i = 0; i < 500; i++) {
    if (proc.exitCode !== null) throw new Error(`tarnwell-mcp exited with ${proc.exitCode}`);
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1');
      s.once('connect', () => resolve(s.destroy() || true));
      s.once('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 10));
  }
  throw new Error('tarnwell-mcp did not start listening');
}

// The server with the token and the state folder; a restart passes the old port, since a
// client keeps its registration only for the same issuer.
export async function startServer(stateDir, port) {
  const env = { MCP_TOKEN: TOKEN, MCP_OAUTH_STATE_DIR: stateDir };
  if (port === undefined) return startHttp({ env });
  const box = sandbox(env);
  const proc = spawn(binaryPath(), ['--mode', 'http', '--port', String(port)], {
    cwd: box.home,
    env: box.env,
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  await listening(port, proc);
  return {
    port,
    url: `http://127.0.0.1:${port}/mcp`,
    async stop() {
      if (proc.exitCode === null) {
        proc.kill('SIGTERM');
        await once(proc, 'exit');
      }
      box.remove();
    },
  };
}

// The folder for files a test leaves behind (screenshots), under the build tree.
export function outputFolder() {
  const base = process.env.TARNWELL_BINARY_DIR ?? os.tmpdir();
  const dir = path.join(base, 'tests', 'node', 'oauth');
  mkdirSync(dir, { recursive: true });
  return dir;
}

export function pkce() {
  const verifier = randomBytes(32).toString('base64url');
  const challenge = createHash('sha256').update(verifier).digest('base64url');
  return { verifier, challenge };
}

// Records every request to /callback; `next()` resolves with the next one's query parameters.
export async function callbackServer(host = '127.0.0.1') {
  const waiting = [];
  const received = [];
  const srv = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname !== '/callback') {
      res.writeHead(404).end(); // the browser's favicon look-up
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>done</title><p>You can close this window.</p>');
    const params = Object.fromEntries(url.searchParams);
    if (waiting.length) waiting.shift()(params);
    else received.push(params);
  });
  srv.listen(0, host);
  await Promise.race([once(srv, 'listening'), once(srv, 'error').then(([e]) => Promise.reject(e))]);
  return {
    url: `http://${host.includes(':') ? `[${host}]` : host}:${srv.address().port}/callback`,
    next(timeoutMs = 10000) {
      if (received.length) return Promise.resolve(received.shift());
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('no request reached the callback')), timeoutMs);
        waiting.push((p) => {
          clearTimeout(timer);
          resolve(p);
        });
      });
    },
    close: () => new Promise((r) => srv.close(r)),
  };
}

export async function register(base, body) {
  const res = await fetch(`${base}/oauth/register`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  return { status: res.status, body: await res.json() };
}

export function authorizeUrl(base, { clientId, redirectUri, challenge, state }) {
  const u = new URL(`${base}/oauth/authorize`);
  u.search = new URLSearchParams({
    response_type: 'code',
    client_id: clientId,
    redirect_uri: redirectUri,
    code_challenge: challenge,
    code_challenge_method: 'S256',
    state,
  }).toString();
  return u.toString();
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium',
    headless: true,
    // Root in a container has no user namespaces for the sandbox.
    args: ['--no-sandbox'],
    timeout: 30000,
  });
}

// Opens the consent page, types the password and presses Allow.
export async function consent(browser, url, password) {
  const page = await browser.newPage();
  try {
    await page.goto(url);
    await page.fill('#password', password);
    await Promise.all([page.waitForURL((u) => !u.pathname.startsWith('/oauth/')), page.click('button.allow')]);
  } finally {
    await page.close();
  }
}
