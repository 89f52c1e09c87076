// A comparison MCP server over stdio for the large-result benchmark, built from the SDK's McpServer:
// sftp_file_open and sftp_file_read with the argument and result shapes of tarnwell-mcp's tools,
// reading a local file itself (no SSH, no SFTP). Its result carries the pretty JSON text of the
// result object and the object as structured content, as ours does.
//
//   node bench/ssh/sdk_file_read_server.mjs
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath, pathToFileURL } from 'node:url';

const nodeRequire = createRequire(path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'tests', 'node', 'package.json'));
const load = (p) => import(pathToFileURL(nodeRequire.resolve(p)).href);
const { McpServer } = await load('@modelcontextprotocol/sdk/server/mcp.js');
const { StdioServerTransport } = await load('@modelcontextprotocol/sdk/server/stdio.js');
const { z } = await load('zod');

const files = new Map();
let nextHandle = 1;

const ok = (result) => ({ content: [{ type: 'text', text: JSON.stringify(result, null, 2) }], structuredContent: result });
const error = (text) => ({ content: [{ type: 'text', text }], isError: true });

const server = new McpServer({ name: 'sdk-file-read-bench', version: '1.0.0' });

server.registerTool('sftp_file_open', {
  description: 'Open a local file for reading and return a file handle.',
  inputSchema: { path: z.string() },
}, async ({ path: file }) => {
  const sftpFileHandle = `file-${nextHandle++}`;
  files.set(sftpFileHandle, fs.openSync(file, 'r'));
  return ok({ sftpFileHandle, path: file, flags: 1 });
});

server.registerTool('sftp_file_read', {
  description: 'Read bytes from an open file handle at a given offset.',
  inputSchema: {
    sftpFileHandle: z.string(), offset: z.number().int(), length: z.number().int(), base64: z.boolean().default(false),
  },
}, async ({ sftpFileHandle, offset, length, base64 }) => {
  const fd = files.get(sftpFileHandle);
  if (fd === undefined) return error(`Unknown sftpFileHandle: ${sftpFileHandle}`);
  const buffer = Buffer.allocUnsafe(length);
  const n = fs.readSync(fd, buffer, 0, length, offset);
  const bytesRead = n > 0 ? n : -1;
  const bytes = buffer.subarray(0, Math.max(n, 0));
  const encoded = base64 && n > 0;
  const data = n > 0 ? bytes.toString(encoded ? 'base64' : 'utf8') : '';
  return ok({ sftpFileHandle, offset, bytesRead, data, encoding: encoded ? 'base64' : 'utf-8' });
});

await server.connect(new StdioServerTransport());
