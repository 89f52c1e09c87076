// A comparison MCP server over stdio for the exec benchmark: ssh_connect, ssh_exec and ssh_close
// with the argument and result shapes of tarnwell-mcp's tools, built from the SDK's McpServer and
// the npm ssh2 client. Sockets have Nagle off, as ours do. Only what the benchmark uses:
// key or password login, exec with a time-out, close.
//
//   node bench/ssh/ssh2_mcp_server.mjs
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath, pathToFileURL } from 'node:url';

// The test suite's packages (tests/node/node_modules).
const nodeRequire = createRequire(path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'tests', 'node', 'package.json'));

const load = (p) => import(pathToFileURL(nodeRequire.resolve(p)).href);
const { McpServer } = await load('@modelcontextprotocol/sdk/server/mcp.js');
const { StdioServerTransport } = await load('@modelcontextprotocol/sdk/server/stdio.js');
const { z } = await load('zod');
const { Client } = nodeRequire('ssh2');

// The benchmark's sshd offers one cipher, key exchange and host key type; the client asks for
// the same so that both sides of the comparison run identical cryptography.
const ALGORITHMS = {
  cipher: ['aes128-gcm@openssh.com'],
  kex: ['curve25519-sha256'],
  serverHostKey: ['ssh-ed25519'],
};

const handles = new Map();
let nextHandle = 1;

const ok = (result) => ({ content: [{ type: 'text', text: JSON.stringify(result) }], structuredContent: result });
const error = (text) => ({ content: [{ type: 'text', text }], isError: true });

const server = new McpServer({ name: 'ssh2-mcp-bench', version: '1.0.0' });

server.registerTool('ssh_connect', {
  description: 'Open an SSH connection and return a handle.',
  inputSchema: {
    host: z.string(), port: z.number().int().default(22), username: z.string(),
    password: z.string().optional(), privateKeyPath: z.string().optional(),
    connectTimeoutMs: z.number().int().default(30000),
  },
}, async ({ host, port, username, password, privateKeyPath, connectTimeoutMs }) => {
  const conn = new Client();
  const sock = net.connect({ host, port });
  sock.setNoDelay(true);
  try {
    await new Promise((resolve, reject) => {
      conn.once('ready', resolve).once('error', reject);
      conn.connect({
        sock, username, password, readyTimeout: connectTimeoutMs, algorithms: ALGORITHMS,
        privateKey: privateKeyPath ? fs.readFileSync(privateKeyPath) : undefined,
      });
    });
  } catch (e) {
    conn.end();
    sock.destroy();
    return error(`ssh_connect failed: ${e.message}`);
  }
  const sshHandle = `ssh-${nextHandle++}`;
  handles.set(sshHandle, conn);
  conn.on('close', () => handles.delete(sshHandle));
  return ok({ sshHandle, host, port, authenticated: true });
});

server.registerTool('ssh_exec', {
  description: 'Execute one command using an SSH exec request and wait for completion.',
  inputSchema: { sshHandle: z.string(), command: z.string(), timeoutMs: z.number().int().default(30000) },
}, async ({ sshHandle, command, timeoutMs }) => {
  const conn = handles.get(sshHandle);
  if (!conn) return error(`Unknown sshHandle: ${sshHandle}`);
  try {
    const { stdout, stderr, exitCode } = await new Promise((resolve, reject) => {
      conn.exec(command, (err, stream) => {
        if (err) return reject(err);
        const out = [];
        const err2 = [];
        const timer = setTimeout(() => {
          stream.signal('KILL');
          stream.close();
          reject(new Error(`timed out after ${timeoutMs} ms.`));
        }, timeoutMs);
        stream.on('data', (d) => out.push(d));
        stream.stderr.on('data', (d) => err2.push(d));
        // Nothing is typed into the command.
        stream.end();
        stream.on('close', (code) => {
          clearTimeout(timer);
          resolve({
            stdout: Buffer.concat(out).toString('utf8'),
            stderr: Buffer.concat(err2).toString('utf8'),
            exitCode: typeof code === 'number' ? code : -1,
          });
        });
      });
    });
    return ok({ sshHandle, command, mode: 'exec', stateful: false, stdout, stderr, exitCode, succeeded: exitCode === 0 });
  } catch (e) {
    return error(`ssh_exec failed: ${e.message}`);
  }
});

server.registerTool('ssh_close', {
  description: 'Close an SSH handle.',
  inputSchema: { sshHandle: z.string() },
}, async ({ sshHandle }) => {
  const conn = handles.get(sshHandle);
  if (!conn) return error(`Unknown sshHandle: ${sshHandle}`);
  handles.delete(sshHandle);
  conn.end();
  return ok({ sshHandle, closed: true });
});

await server.connect(new StdioServerTransport());
