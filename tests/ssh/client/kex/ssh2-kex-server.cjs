// An SSH server that offers one key exchange (the groups 15 and 17 among them), for the client's
// tests. Usage: node ssh2-kex-server.cjs <kex>; accepts the user name and password of TW_USER and
// TW_PASSWORD, prints "port <n>" once listening, serves until killed.
'use strict';
const { Server, utils } = require('ssh2');

const kex = process.argv[2];
// Now and then the library writes an ed25519 key that it cannot parse back; take another then.
let hostKey;
for (let tries = 0; tries < 20; tries++) {
  hostKey = utils.generateKeyPairSync('ed25519').private;
  if (!(utils.parseKey(hostKey) instanceof Error)) break;
}
const server = new Server({ hostKeys: [hostKey], algorithms: { kex: [kex] } }, (client) => {
  client.on('authentication', (ctx) => {
    if (ctx.method === 'password' && ctx.username === process.env.TW_USER &&
        ctx.password === process.env.TW_PASSWORD) {
      ctx.accept();
    } else {
      ctx.reject(['password']);
    }
  });
  client.on('request', (accept, reject) => reject && reject());
  client.on('error', () => {});
});
server.listen(0, '127.0.0.1', () => console.log('port', server.address().port));
