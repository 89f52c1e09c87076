// Verifies one DPoP proof (standard input) with jose and prints its header, claims and the JWK
// thumbprint as one JSON line; exits 1 with the reason when the proof does not verify.
import fs from 'node:fs';
import { EmbeddedJWK, calculateJwkThumbprint, jwtVerify } from 'jose';

const proof = fs.readFileSync(0, 'utf8').trim();
try {
  const { payload, protectedHeader } = await jwtVerify(proof, EmbeddedJWK, { typ: 'dpop+jwt', algorithms: ['ES256'] });
  const jkt = await calculateJwkThumbprint(protectedHeader.jwk, 'sha256');
  process.stdout.write(`${JSON.stringify({ header: protectedHeader, payload, jkt })}\n`);
} catch (e) {
  process.stdout.write(`${e.code ?? 'ERROR'}: ${e.message}\n`);
  process.exit(1);
}
