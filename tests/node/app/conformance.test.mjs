// The official MCP conformance suite against tarnwell-mcp over Streamable HTTP.
import { conformanceTests } from '../lib/conformance.mjs';
import { startHttp } from './fixture.mjs';

conformanceTests({
  scenarios: ['server-initialize', 'ping', 'tools-list', 'resources-list', 'dns-rebinding-protection'],
  start: startHttp,
  stop: (server) => server.stop(),
});
