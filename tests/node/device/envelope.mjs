// An independent sealer and opener of credential envelopes, for cross-checks of the C++ one:
// RSA-OAEP (SHA-256, MGF1 with SHA-1, empty label) by the openssl command, AES-GCM by node.
//   node envelope.mjs seal <public key PEM> [iv length]   plaintext on stdin, envelope on stdout
//   node envelope.mjs open <private key PEM>              envelope on stdin, plaintext on stdout
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';

const OAEP = ['-pkeyopt', 'rsa_padding_mode:oaep', '-pkeyopt', 'rsa_oaep_md:sha256', '-pkeyopt', 'rsa_mgf1_md:sha1'];
const [mode, keyFile, ivArg] = process.argv.slice(2);
const input = fs.readFileSync(0);

if (mode === 'seal') {
  const dataKey = crypto.randomBytes(32);
  const iv = crypto.randomBytes(Number(ivArg ?? 12));
  const wrapped = execFileSync('openssl', ['pkeyutl', '-encrypt', '-pubin', '-inkey', keyFile, ...OAEP], { input: dataKey });
  const cipher = crypto.createCipheriv('aes-256-gcm', dataKey, iv, { authTagLength: 16 });
  const body = Buffer.concat([cipher.update(input), cipher.final(), cipher.getAuthTag()]);
  const head = Buffer.from([wrapped.length >> 8, wrapped.length & 0xff, iv.length]);
  process.stdout.write(Buffer.concat([head, wrapped, iv, body]).toString('base64'));
} else if (mode === 'open') {
  const bytes = Buffer.from(input.toString('ascii'), 'base64');
  const k = bytes.readUInt16BE(0);
  const v = bytes[2];
  const wrapped = bytes.subarray(3, 3 + k);
  const iv = bytes.subarray(3 + k, 3 + k + v);
  const sealed = bytes.subarray(3 + k + v);
  const dataKey = execFileSync('openssl', ['pkeyutl', '-decrypt', '-inkey', keyFile, ...OAEP], { input: wrapped });
  const decipher = crypto.createDecipheriv('aes-256-gcm', dataKey, iv, { authTagLength: 16 });
  decipher.setAuthTag(sealed.subarray(sealed.length - 16));
  process.stdout.write(Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - 16)), decipher.final()]));
} else {
  process.stderr.write('usage: envelope.mjs seal|open <key PEM> [iv length]\n');
  process.exit(2);
}
