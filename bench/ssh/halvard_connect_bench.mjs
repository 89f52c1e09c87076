// ssh_connect with a device certificate (key pair, sign request, login) next to a plain key
// login, through MCP over stdio against the same sshd, which trusts the stand-in service's user CA.
//
//   node bench/ssh/halvard_connect_bench.mjs <build dir>      (as root: it runs sshd on loopback)
//
// Each round is ssh_connect then ssh_close; both check that the result is authenticated and
// which method was used. The stand-in signs with ssh-keygen, so its process start is part of
// the certificate figure; the sign round trips are timed on their own as well.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { binaryOf, Client, fmt, ms, nodeTests, startSshd, stats, StdioClientTransport, testAccount } from './mcp_bench_lib.mjs';

const { startStandIn, control } = await import(pathToFileURL(path.join(nodeTests, 'device', 'standin.mjs')).href);

const binary = binaryOf(process.argv[2], 'usage: node halvard_connect_bench.mjs <build dir>');
const ROUNDS = 20;

const account = testAccount();
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-halvard-bench-'));
const standIn = await startStandIn({ dir: path.join(home, 'standin') });
const sshd = await startSshd({ config: [`TrustedUserCAKeys ${standIn.sshCaPublicKey}`, 'MaxStartups 200'] });
try {
  const key = path.join(home, 'id_ed25519');
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', '', '-f', key]);
  sshd.authorizeKey(fs.readFileSync(`${key}.pub`, 'utf8').trim());
  const env = { PATH: process.env.PATH, HOME: home, MCP_UPDATE_CHECK: 'off', SSL_CERT_FILE: standIn.caFile };
  const transport = new StdioClientTransport({ command: binary, args: [], cwd: home, env, stderr: process.env.BENCH_STDERR ? 'inherit' : 'ignore' });
  const client = new Client({ name: 'halvard-bench', version: '1.0.0' });
  await client.connect(transport);
  const tool = async (name, args) => {
    const r = await client.callTool({ name, arguments: args });
    if (r.isError) throw new Error(`${name}: ${r.content[0].text}`);
    return r.structuredContent;
  };
  const server = `https://127.0.0.1:${standIn.port}`;
  control(standIn, { cmd: 'outcomes', outcomes: ['success'] });
  const started = await tool('halvard_register', { serverUrl: server });
  const reg = await tool('halvard_register_poll', { serverUrl: server, deviceCode: started.deviceCode, pollIntervalSeconds: 1 });
  if (reg.status !== 'authorized') throw new Error(`registration: ${reg.status}`);

  const base = { host: '127.0.0.1', port: sshd.port, username: account.user };
  async function rounds(args, certificate) {
    for (let i = 0; i < 3; i++) await tool('ssh_close', { sshHandle: (await tool('ssh_connect', args)).sshHandle });
    const samples = [];
    for (let i = 0; i < ROUNDS; i++) {
      const t0 = process.hrtime.bigint();
      const r = await tool('ssh_connect', args);
      samples.push(ms(t0));
      if (!r.authenticated || r.halvardCertAttempted !== certificate || r.fallbackAuthenticationUsed) {
        throw new Error(`unexpected login: ${JSON.stringify(r)}`);
      }
      await tool('ssh_close', { sshHandle: r.sshHandle });
    }
    return stats(samples);
  }
  const plain = await rounds({ ...base, privateKeyPath: key, halvardEnabled: false }, false);
  const before = standIn.state.log.length;
  const cert = await rounds(base, true);
  const rsa = await rounds({ ...base, halvardCertificateType: 'RSA' }, true);
  if (!/Accepted publickey .*CERT/.test(sshd.readLog())) throw new Error('sshd did not log a certificate login');
  const signs = standIn.state.log.slice(before).filter((e) => e.path === '/api/v1/ssh/sign').length;

  // The service's own share: sign round trips from this process, same stand-in, same ssh-keygen.
  const signSamples = [];
  for (let i = 0; i < ROUNDS; i++) {
    const t0 = process.hrtime.bigint();
    execFileSync('ssh-keygen', ['-q', '-s', standIn.sshCaPublicKey.replace(/\.pub$/, ''), '-I', 'b', '-n', account.user, '-V', '+1h', `${key}.pub`]);
    signSamples.push(ms(t0));
  }
  console.log(`plain key login (ssh_connect + ssh_close): ${fmt(plain)}`);
  console.log(`Ed25519 certificate login:                 ${fmt(cert)}`);
  console.log(`RSA-3072 certificate login:                ${fmt(rsa)}`);
  console.log(`ssh-keygen -s alone (the stand-in's signing): ${fmt(stats(signSamples))}`);
  console.log(`sign requests made: ${signs} for ${2 * (ROUNDS + 3)} certificate logins`);
  await client.close();
} finally {
  await sshd.stop();
  await standIn.close();
  fs.rmSync(home, { recursive: true, force: true });
}
