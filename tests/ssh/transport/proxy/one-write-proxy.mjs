// An HTTP CONNECT proxy that sends its 200 head and the target's first bytes in one write, as
// a proxy on a fast path may. Usage: node one-write-proxy.mjs <port>
import net from 'node:net';

const port = Number(process.argv[2]);
const server = net.createServer((client) => {
  let head = Buffer.alloc(0);
  const onData = (chunk) => {
    head = Buffer.concat([head, chunk]);
    const end = head.indexOf('\r\n\r\n');
    if (end < 0) return;
    client.off('data', onData);
    const [, authority] = head.toString('latin1').split(' ');
    const colon = authority.lastIndexOf(':');
    const host = authority.slice(0, colon).replace(/^\[|\]$/g, '');
    const target = net.connect(Number(authority.slice(colon + 1)), host);
    target.once('data', (first) => {
      client.write(Buffer.concat([Buffer.from('HTTP/1.0 200 Connection established\r\n\r\n'), first]));
      target.pipe(client);
      client.pipe(target);
    });
    target.on('error', () => client.destroy());
    client.on('error', () => target.destroy());
  };
  client.on('data', onData);
});
server.listen(port, '127.0.0.1', () => console.log('listening'));
