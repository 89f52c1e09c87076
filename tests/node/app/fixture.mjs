// Starts the built tarnwell-mcp for node tests: HOME and the working directory in a fresh temp
// folder, update checks off.
import { spawn, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export function binaryPath() {
  const dir = process.env.TARNWELL_BINARY_DIR;
  if (!dir) throw new Error('TARNWELL_BINARY_DIR is not set');
  return path.join(dir, 'bin', 'tarnwell-mcp');
}

// A temp folder for HOME and the working directory, and the environment to run in.
export function sandbox(extraEnv = {}) {
  const home = mkdtempSync(path.join(os.tmpdir(), 'tw-app-node-'));
  const env = { PATH: process.env.PATH, HOME: home, MCP_UPDATE_CHECK: 'off', ...extraEnv };
  return { home, env, remove: () => rmSync(home, { recursive: true, force: true }) };
}

export function programVersion() {
  const box = sandbox();
  try {
    return execFileSync(binaryPath(), ['-V'], { cwd: box.home, env: box.env }).toString().trim();
  } finally {
    box.remove();
  }
}

// Every tool, in catalogue order.
export const TOOLS = [
  'get_version',
  'halvard_register',
  'halvard_status',
  'halvard_register_poll',
  'halvard_revoke_device',
  'ssh_connect',
  'ssh_status',
  'ssh_exec',
  'ssh_close',
  'socket_open',
  'socket_status',
  'socket_set_options',
  'socket_write',
  'socket_read',
  'socket_close',
  'socket_listen_open',
  'socket_listen_accept',
  'socket_listen_close',
  'shell_open',
  'shell_write',
  'shell_read',
  'shell_close',
  'expect_open',
  'expect_close',
  'expect_get_character_encoding',
  'expect_set_character_encoding',
  'expect_set_shell_init_timeout',
  'expect_in_startup',
  'expect_su',
  'expect_sudo',
  'expect_is_closed',
  'expect_exit',
  'expect_get_newline',
  'expect_execute_with_output',
  'expect_execute_with_exit_code',
  'expect_execute',
  'expect_execute_command',
  'expect_get_num_commands_executed',
  'expect_get_os_type',
  'expect_get_os_description',
  'sftp_open',
  'sftp_close',
  'sftp_pwd',
  'sftp_cd',
  'sftp_ls',
  'sftp_stat',
  'sftp_mkdir',
  'sftp_rmdir',
  'sftp_rm',
  'sftp_rename',
  'sftp_symlink',
  'sftp_chmod',
  'sftp_chown',
  'sftp_file_open',
  'sftp_file_read',
  'sftp_file_write',
  'sftp_file_close',
  'tunnel_open_local',
  'tunnel_open_remote',
  'tunnel_close',
  'scp_copy_to',
  'scp_copy_from',
];

export const INSTRUCTIONS =
  'Tarnwell Ostrel MCP server. Use handle-based tools for SSH, stateless ssh_exec commands, ' +
  'interactive shells, local sockets, SFTP, tunnels, and SCP workflows.';

export const HANDLE_KINDS = ['ssh', 'shell', 'expectshell', 'sftp', 'sftpfile', 'tunnel', 'socket', 'socketlistener'];

async function freePort() {
  const srv = net.createServer();
  srv.listen(0, '127.0.0.1');
  await once(srv, 'listening');
  const { port } = srv.address();
  srv.close();
  await once(srv, 'close');
  return port;
}

async function awaitListening(port, proc) {
  for (let i = 0; i < 500; i++) {
    if (proc.exitCode !== null) throw new Error(`tarnwell-mcp exited with ${proc.exitCode}`);
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1');
      s.once('connect', () => {
        s.destroy();
        resolve(true);
      });
      s.once('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 10));
  }
  throw new Error('tarnwell-mcp did not start listening');
}

// Starts the program in HTTP mode on a free loopback port; resolves once it listens.
export async function startHttp({ env = {}, args = [] } = {}) {
  const box = sandbox(env);
  const port = await freePort();
  const proc = spawn(binaryPath(), ['--mode', 'http', '--port', String(port), ...args], {
    cwd: box.home,
    env: box.env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  proc.stderr.on('data', (c) => (stderr += c));
  proc.stdout.resume();
  await awaitListening(port, proc);
  return {
    port,
    pid: proc.pid,
    url: `http://127.0.0.1:${port}/mcp`,
    stderr: () => stderr,
    async stop() {
      if (proc.exitCode === null) {
        proc.kill('SIGTERM');
        await once(proc, 'exit');
      }
      box.remove();
      return proc.exitCode ?? proc.signalCode;
    },
  };
}

// The handles resource as an object.
export async function handles(client) {
  const r = await client.readResource({ uri: 'mcp://tarnwell/handles' });
  return JSON.parse(r.contents[0].text);
}

// A tool call that must succeed; returns its structured content.
export async function ok(client, name, args = {}) {
  const r = await client.callTool({ name, arguments: args });
  if (r.isError) throw new Error(`${name} failed: ${r.content[0]?.text}`);
  return r.structuredContent;
}
