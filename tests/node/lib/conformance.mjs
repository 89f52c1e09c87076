// Runs scenarios of the official MCP conformance suite against a server over Streamable HTTP.
// The suite's exit code is 0 even when checks fail: each scenario is judged by its
// "Passed: N/M, 0 failed" line.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const CLI = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'node_modules', '.bin', 'conformance');

// start() resolves to an object with `port`; stop(server) ends it.
export function conformanceTests({ scenarios, start, stop }) {
  let server;
  let workDir;

  before(async () => {
    server = await start();
    // The suite writes its results below the working directory.
    workDir = mkdtempSync(path.join(os.tmpdir(), 'tw-conformance-'));
  });

  after(async () => {
    await stop(server);
    rmSync(workDir, { recursive: true, force: true });
  });

  function runScenario(scenario) {
    return new Promise((resolve) => {
      execFile(
        CLI,
        ['server', '--url', `http://localhost:${server.port}/mcp`, '--scenario', scenario],
        { cwd: workDir, timeout: 60000 },
        (error, stdout, stderr) => resolve({ error, output: stdout + stderr }),
      );
    });
  }

  for (const scenario of scenarios) {
    test(scenario, async () => {
      const { output } = await runScenario(scenario);
      const m = /Passed: (\d+)\/(\d+), (\d+) failed/.exec(output);
      assert.ok(m, `no result line in:\n${output}`);
      const [, passed, total, failed] = m.map(Number);
      assert.equal(failed, 0, output);
      assert.ok(total > 0 && passed === total, output);
    });
  }
}
