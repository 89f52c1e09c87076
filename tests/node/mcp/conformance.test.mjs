// The official MCP conformance suite against the fixture server over Streamable HTTP.
import assert from 'node:assert/strict';
import { conformanceTests } from '../lib/conformance.mjs';
import { startHttpFixture } from './fixture.mjs';

conformanceTests({
  scenarios: [
    'server-initialize',
    'ping',
    'tools-list',
    'tools-call-simple-text',
    'tools-call-error',
    'tools-call-mixed-content',
    'resources-list',
    'resources-read-text',
    'resources-read-binary',
    'server-sse-multiple-streams',
    'dns-rebinding-protection',
  ],
  start: startHttpFixture,
  stop: async (fixture) => assert.equal(await fixture.stop(), 0),
});
