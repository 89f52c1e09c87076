// Real SSH servers on 127.0.0.1 for node tests: sshd and dropbear with fresh host keys, their own
// configuration and log in a temporary folder. Shares the account, the configuration defaults and
// the protocol-error patterns with the C++ fixture (tests/support).
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const SUPPORT = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'support');
const ACCOUNT_SCRIPT = path.join(SUPPORT, 'ssh-test-account.sh');

function findExecutable(candidates) {
  return candidates.find((c) => {
    try {
      fs.accessSync(c, fs.constants.X_OK);
      return true;
    } catch {
      return false;
    }
  });
}

const SSHD = findExecutable(['/usr/sbin/sshd', '/usr/local/sbin/sshd']);
const KEYGEN = findExecutable(['/usr/bin/ssh-keygen', '/usr/local/bin/ssh-keygen']);
const DROPBEAR = findExecutable(['/usr/sbin/dropbear', '/usr/local/sbin/dropbear']);
const DROPBEARKEY = findExecutable(['/usr/bin/dropbearkey', '/usr/local/bin/dropbearkey']);

const accounts = new Map();

// { user, password, home } of the login account, created once per machine; `user` names another
// local account made the same way (the target of su, say).
export function testAccount(user = '') {
  if (!accounts.has(user)) {
    const env = user ? { ...process.env, TARNWELL_SSH_TEST_USER: user } : process.env;
    const out = execFileSync('/bin/sh', [ACCOUNT_SCRIPT], { encoding: 'utf8', timeout: 60000, env });
    const fields = Object.fromEntries(
      out.split('\n').filter((l) => l.includes('=')).map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]),
    );
    accounts.set(user, { user: fields.user, password: fields.password, home: fields.home });
  }
  return accounts.get(user);
}

// Why sshd (or dropbear) cannot run here, or null; pass it to `test(..., { skip })`.
export function sshdUnavailableReason() {
  if (process.getuid() !== 0) return 'SSH server tests need root (they run sshd and create a login account)';
  if (!SSHD) return 'sshd is not installed (package openssh-server)';
  if (!KEYGEN) return 'ssh-keygen is not installed (package openssh-client)';
  return null;
}

export function dropbearUnavailableReason() {
  if (process.getuid() !== 0) return 'SSH server tests need root (they run dropbear and create a login account)';
  if (!DROPBEAR || !DROPBEARKEY) return 'dropbear is not installed (package dropbear-bin)';
  return null;
}

const protocolErrorPatterns = fs
  .readFileSync(path.join(SUPPORT, 'ssh-protocol-errors.txt'), 'utf8')
  .split('\n')
  .filter((l) => l && !l.startsWith('#'))
  .map((l) => new RegExp(l));

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Whether `pid` itself holds the socket listening on 127.0.0.1:`port` (no probe connection,
// which would leave a noise line in the server's log).
function listensOn(pid, port) {
  const local = `0100007F:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  let inode;
  for (const line of fs.readFileSync('/proc/net/tcp', 'utf8').split('\n')) {
    const f = line.trim().split(/\s+/);
    if (f[1] === local && f[3] === '0A') inode = `socket:[${f[9]}]`;
  }
  if (!inode) return false;
  try {
    return fs.readdirSync(`/proc/${pid}/fd`).some((fd) => {
      try {
        return fs.readlinkSync(`/proc/${pid}/fd/${fd}`) === inode;
      } catch {
        return false;
      }
    });
  } catch {
    return false;
  }
}

class SshTestServer {
  constructor(kind) {
    this.kind = kind;
    this.host = '127.0.0.1';
    this.port = 0;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), kind === 'sshd' ? 'tw-sshd-' : 'tw-dropbear-'));
    // The account reads this server's authorized_keys as itself.
    fs.chmodSync(this.dir, 0o755);
    this.logPath = path.join(this.dir, `${kind}.log`);
    this.child = null;
  }

  get pid() {
    return this.child ? this.child.pid : -1;
  }

  readLog() {
    try {
      return fs.readFileSync(this.logPath, 'utf8');
    } catch {
      return '';
    }
  }

  // Log lines that report a protocol error or a disconnect for a protocol reason.
  protocolErrors() {
    return this.readLog().split('\n').map((l) => l.replace(/\r$/, '')).filter((l) => protocolErrorPatterns.some((re) => re.test(l)));
  }

  hostKeyPath(type) {
    return this.kind === 'sshd'
      ? path.join(this.dir, `ssh_host_${type}_key`)
      : path.join(this.dir, `dropbear_${type}_host_key`);
  }

  // "<algorithm> <base64>" of the host key of `type` ("ed25519", "ecdsa", "rsa").
  hostPublicKey(type) {
    const text =
      this.kind === 'sshd'
        ? fs.readFileSync(`${this.hostKeyPath(type)}.pub`, 'utf8')
        : execFileSync(DROPBEARKEY, ['-y', '-f', this.hostKeyPath(type)], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    const line = text.split('\n').find((l) => l.startsWith('ssh-') || l.startsWith('ecdsa-'));
    if (!line) throw new Error(`no ${type} host key`);
    return line.split(/\s+/).slice(0, 2).join(' ');
  }

  // Lets `publicKeyLine` log in as the test account (sshd: this server's own file; dropbear
  // reads only the account's ~/.ssh/authorized_keys).
  authorizeKey(publicKeyLine) {
    if (this.kind === 'sshd') {
      fs.appendFileSync(path.join(this.dir, 'authorized_keys'), `${publicKeyLine}\n`);
    } else {
      execFileSync('/bin/sh', [ACCOUNT_SCRIPT, 'authorize', publicKeyLine], { timeout: 60000 });
    }
  }

  async start(argv) {
    const log = fs.openSync(this.logPath, 'a', 0o600);
    this.child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'ignore', log], detached: true });
    fs.closeSync(log);
    let exited = false;
    this.child.once('exit', () => {
      exited = true;
    });
    const deadline = Date.now() + 15000;
    while (Date.now() < deadline) {
      if (exited) {
        this.child = null;
        throw new Error(`the SSH server exited at start:\n${this.readLog()}`);
      }
      if (listensOn(this.child.pid, this.port)) return;
      await new Promise((r) => setTimeout(r, 10));
    }
    await this.stop();
    throw new Error(`the SSH server did not listen within 15 s:\n${this.readLog()}`);
  }

  // SIGTERM, then SIGKILL after 5 s; the folder is removed.
  async stop() {
    const child = this.child;
    this.child = null;
    if (child && child.exitCode === null && child.signalCode === null) {
      const gone = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await gone;
      clearTimeout(timer);
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        // the group is already empty
      }
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

async function startWithRetry(server, argvFor) {
  for (let attempt = 0; ; ++attempt) {
    server.port = await freePort();
    try {
      await server.start(argvFor(server.port));
      return server;
    } catch (e) {
      // Another process took the port between the probe and the bind.
      if (attempt < 5 && server.readLog().includes('Address already in use')) {
        fs.rmSync(server.logPath, { force: true });
        continue;
      }
      fs.rmSync(server.dir, { recursive: true, force: true });
      throw e;
    }
  }
}

// Starts sshd; `config` lines take precedence over the defaults (a "Match" line and what follows
// goes last, as sshd needs).
export async function startSshd({ config = [] } = {}) {
  const reason = sshdUnavailableReason();
  if (reason) throw new Error(reason);
  testAccount();
  const server = new SshTestServer('sshd');
  for (const type of ['ed25519', 'ecdsa', 'rsa']) {
    execFileSync(KEYGEN, ['-q', '-t', type, '-N', '', '-C', '', '-f', server.hostKeyPath(type), ...(type === 'rsa' ? ['-b', '2048'] : [])]);
  }
  fs.writeFileSync(path.join(server.dir, 'authorized_keys'), '', { mode: 0o644 });
  fs.mkdirSync('/run/sshd', { recursive: true, mode: 0o755 });
  const matchAt = config.findIndex((l) => /^\s*match\b/i.test(l));
  const head = matchAt < 0 ? config : config.slice(0, matchAt);
  const tail = matchAt < 0 ? [] : config.slice(matchAt);
  const defaults = fs.readFileSync(path.join(SUPPORT, 'sshd_config.in'), 'utf8');
  const configPath = path.join(server.dir, 'sshd_config');
  return startWithRetry(server, (port) => {
    let body = defaults.replaceAll('@PORT@', String(port)).replaceAll('@DIR@', server.dir);
    // sshd refuses a second "Subsystem sftp": a test's own line replaces the default one.
    if (head.some((l) => /^\s*subsystem\s+sftp\b/i.test(l))) {
      body = body.split('\n').filter((l) => !/^\s*subsystem\s+sftp\b/i.test(l)).join('\n');
    }
    fs.writeFileSync(configPath, [...head, body, ...tail].join('\n') + '\n');
    return [SSHD, '-D', '-E', server.logPath, '-f', configPath];
  });
}

// Starts dropbear in the foreground with `args` appended to its command line.
export async function startDropbear({ args = [] } = {}) {
  const reason = dropbearUnavailableReason();
  if (reason) throw new Error(reason);
  testAccount();
  const server = new SshTestServer('dropbear');
  for (const type of ['ed25519', 'ecdsa', 'rsa']) {
    execFileSync(DROPBEARKEY, ['-t', type, '-f', server.hostKeyPath(type), ...(type === 'rsa' ? ['-s', '2048'] : [])], { stdio: 'ignore' });
  }
  return startWithRetry(server, (port) => [
    DROPBEAR, '-F', '-E', '-p', `127.0.0.1:${port}`,
    ...['ed25519', 'ecdsa', 'rsa'].flatMap((t) => ['-r', server.hostKeyPath(t)]),
    ...args,
  ]);
}
