// Our ML-DSA signatures and composite signatures, checked by the noble packages.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { ml_dsa44, ml_dsa87 } from '@noble/post-quantum/ml-dsa.js';
import { ed25519 } from '@noble/curves/ed25519';
import { p384 } from '@noble/curves/p384';
import { sha384, sha512 } from '@noble/hashes/sha2';

const tool = join(process.env.TARNWELL_BINARY_DIR ?? '../../build', 'tests/node/mldsa/mldsa_interop_tool');
const out = JSON.parse(execFileSync(tool, { timeout: 30000 }).toString());
const bin = (h) => Buffer.from(h, 'hex');
const ascii = (s) => Buffer.from(s, 'ascii');

// A cursor over SSH wire data.
function reader(buf) {
  let pos = 0;
  return {
    string() {
      const n = buf.readUInt32BE(pos);
      const s = buf.subarray(pos + 4, pos + 4 + n);
      pos += 4 + n;
      return s;
    },
    rest() { return buf.subarray(pos); },
    atEnd() { return pos === buf.length; },
  };
}
const mpint = (b) => BigInt('0x' + (b.length ? b.toString('hex') : '0'));
const mprime = (label, msg) =>
  Buffer.concat([ascii('CompositeAlgorithmSignatures2025'), label, Buffer.from([0]), sha512(msg)]);
const flip = (b, i) => { const c = Buffer.from(b); c[i] ^= 1; return c; };

for (const [name, impl] of [['mldsa44', ml_dsa44], ['mldsa87', ml_dsa87]]) {
  test(`noble verifies our hedged ${name} signature`, () => {
    const v = out[name];
    const [sig, msg, pk, context] = [bin(v.sig), bin(v.msg), bin(v.pk), bin(v.ctx)];
    assert.equal(impl.verify(sig, msg, pk, { context }), true);
    assert.equal(impl.verify(sig, msg, pk), false, 'signed with a context, checked without');
    assert.equal(impl.verify(flip(sig, 5), msg, pk, { context }), false);
  });
}

test('noble verifies our ssh-mldsa44-ed25519 signatures', () => {
  const label = ascii('COMPSIG-MLDSA44-Ed25519-SHA512');
  const blob = reader(bin(out.mldsa44Ed25519.blob));
  assert.equal(blob.string().toString(), 'ssh-mldsa44-ed25519');
  const composite = blob.string();
  assert.ok(blob.atEnd());
  assert.equal(composite.length, 1344);
  const [mldsaPk, edPk] = [composite.subarray(0, 1312), composite.subarray(1312)];
  for (const s of out.mldsa44Ed25519.signatures) {
    const msg = bin(s.msg);
    const r = reader(bin(s.sig));
    assert.equal(r.string().toString(), 'ssh-mldsa44-ed25519');
    const body = r.string();
    assert.equal(body.length, 2484);
    const m = mprime(label, msg);
    assert.equal(ml_dsa44.verify(body.subarray(0, 2420), m, mldsaPk, { context: label }), true);
    assert.equal(ed25519.verify(body.subarray(2420), m, edPk), true);
    assert.equal(ed25519.verify(flip(body, 2430).subarray(2420), m, edPk), false);
  }
});

test('noble verifies our ssh-mldsa87-p384 signatures', () => {
  const label = ascii('COMPSIG-MLDSA87-ECDSA-P384-SHA512');
  const blob = reader(bin(out.mldsa87P384.blob));
  assert.equal(blob.string().toString(), 'ssh-mldsa87-p384');
  const composite = blob.string();
  assert.ok(blob.atEnd());
  assert.equal(composite.length, 2693);
  const mldsaPk = composite.subarray(0, 2592);
  const point = reader(composite.subarray(2592)).string();
  assert.equal(point.length, 97);
  for (const s of out.mldsa87P384.signatures) {
    const msg = bin(s.msg);
    const r = reader(bin(s.sig));
    assert.equal(r.string().toString(), 'ssh-mldsa87-p384');
    const body = r.string();
    const m = mprime(label, msg);
    assert.equal(ml_dsa87.verify(body.subarray(0, 4627), m, mldsaPk, { context: label }), true);
    const ec = reader(body.subarray(4627));
    const sig = new p384.Signature(mpint(ec.string()), mpint(ec.string()));
    assert.ok(ec.atEnd());
    assert.equal(p384.verify(sig, sha384(m), point, { lowS: false }), true);
    assert.equal(p384.verify(sig, sha384(mprime(label, ascii('other'))), point, { lowS: false }),
      false);
  }
});
