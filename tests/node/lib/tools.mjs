// What the tool tests share: tarnwell-mcp over stdio in a sandbox driven by the MCP SDK client,
// tool calls that must succeed or fail, a scripted npm ssh2 server for what real servers never
// send, and a destination that answers what came through a tunnel with its digest.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import ssh2 from 'ssh2';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { binaryPath, sandbox } from '../app/fixture.mjs';
import { testAccount } from './sshd.mjs';

// Tool calls bounded by `timeout` ms (a loaded machine makes key generation and logins slow);
// `onResult(r)` sees every result. `ok` returns the structured content of a call that must
// succeed, `fails` the text of one that must fail.
export function toolCalls({ timeout = 120000, onResult } = {}) {
  async function call(client, name, args) {
    const r = await client.callTool({ name, arguments: args }, undefined, { timeout });
    onResult?.(r);
    return r;
  }
  async function ok(client, name, args = {}) {
    const r = await call(client, name, args);
    if (r.isError) throw new Error(`${name} failed: ${r.content[0]?.text}`);
    return r.structuredContent;
  }
  async function fails(client, name, args) {
    const r = await call(client, name, args);
    assert.ok(r.isError, `${name} should fail: ${JSON.stringify(r.structuredContent)}`);
    return r.content[0].text;
  }
  return { call, ok, fails };
}

// tarnwell-mcp started in `box` (see sandbox()) with `args` and connected over stdio; its stderr
// goes to `onStderr`, or is drained.
export async function stdioClient(box, name, { onStderr = () => {}, args = [] } = {}) {
  const transport = new StdioClientTransport({ command: binaryPath(), args, cwd: box.home, env: box.env, stderr: 'pipe' });
  transport.stderr.on('data', onStderr);
  const client = new Client({ name, version: '1.0.0' });
  await client.connect(transport);
  return client;
}

// tarnwell-mcp (client `clientName`) logged in to `server` (from startSshd or startDropbear) by
// password as the test account, and `root`, a fresh folder of the account's home (named from
// `prefix`) that the account owns. stop() closes the client and removes the folders. `prepare(box)`
// runs before the program starts; `onStderr` gets its standard error.
export async function accountSession(server, clientName, prefix, { prepare, onStderr } = {}) {
  const account = testAccount();
  const box = sandbox();
  let client;
  let root;
  const stop = async () => {
    await client?.close();
    if (root) fs.rmSync(root, { recursive: true, force: true });
    box.remove();
  };
  try {
    prepare?.(box);
    client = await stdioClient(box, clientName, { onStderr });
    const login = { host: server.host, port: server.port, username: account.user, password: account.password };
    const ssh = (await toolCalls().ok(client, 'ssh_connect', login)).sshHandle;
    root = fs.mkdtempSync(path.join(account.home, prefix));
    const { uid, gid } = fs.statSync(account.home);
    fs.chownSync(root, uid, gid);
    return { account, box, client, ssh, root, uid, gid, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

// A fresh unencrypted ed25519 host key written as `dir`/`name`; returns the private key file's bytes.
export function hostKeyIn(dir, name = 'host') {
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', path.join(dir, name)]);
  return fs.readFileSync(path.join(dir, name));
}

// Any password logs in.
export const anyPassword = (ctx) => (ctx.method === 'password' ? ctx.accept() : ctx.reject(['password']));

// An npm ssh2 server listening on 127.0.0.1 (port from server.address().port). Logins are up to
// `onAuth(ctx, conn)`; `onSession(accept, reject, conn)` takes each session channel;
// `onConnection(conn)` adds handlers of its own to each connection.
export async function scriptedServer({ hostKey, onAuth = anyPassword, onSession, onConnection }) {
  const server = new ssh2.Server({ hostKeys: [hostKey] }, (conn) => {
    conn.on('error', () => {});
    conn.on('authentication', (ctx) => onAuth(ctx, conn));
    if (onSession) conn.on('ready', () => conn.on('session', (accept, reject) => onSession(accept, reject, conn)));
    onConnection?.(conn);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

// The hex SHA-256 of a buffer.
export const sha = (buf) => crypto.createHash('sha256').update(buf).digest('hex');

// Answers every connection with the SHA-256 of what it read until the end of stream.
export function digestServer(listenArg) {
  const server = net.createServer((s) => {
    const hash = crypto.createHash('sha256');
    s.on('data', (d) => hash.update(d));
    s.on('end', () => s.end(hash.digest('hex')));
    s.on('error', () => {});
  });
  return new Promise((resolve) => server.listen(listenArg, () => resolve(server)));
}

// Sends `data`, ends the write side and resolves with everything read back until the close.
export function halfCloseExchange(connectArg, data) {
  return new Promise((resolve, reject) => {
    const s = net.connect(connectArg, () => s.end(data));
    const chunks = [];
    s.on('data', (c) => chunks.push(c));
    s.on('end', () => resolve(Buffer.concat(chunks).toString()));
    s.on('error', reject);
    s.setTimeout(20000, () => reject(new Error('exchange timed out')));
  });
}
