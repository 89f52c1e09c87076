// Starts the MCP library's fixture server (tests/mcp/fixture) for node tests.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { once } from 'node:events';

export function fixturePath() {
  const dir = process.env.TARNWELL_BINARY_DIR;
  if (!dir) throw new Error('TARNWELL_BINARY_DIR is not set');
  return path.join(dir, 'tests', 'mcp', 'mcp_fixture_server');
}

// Starts the fixture in HTTP mode on a free port; resolves once it listens.
export async function startHttpFixture(extraArgs = []) {
  const proc = spawn(fixturePath(), ['--http', '0', ...extraArgs], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let out = '';
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('fixture did not start')), 10000);
    proc.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /PORT=(\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    proc.on('exit', (code) => reject(new Error(`fixture exited with ${code}`)));
  });
  return {
    proc,
    port,
    url: `http://127.0.0.1:${port}/mcp`,
    async stop() {
      if (proc.exitCode !== null) return proc.exitCode;
      proc.kill('SIGTERM');
      const [code] = await once(proc, 'exit');
      return code;
    },
  };
}

// The tools of the fixture, in registration order.
export const FIXTURE_TOOLS = [
  'test_simple_text',
  'test_image_content',
  'test_audio_content',
  'test_embedded_resource',
  'test_multiple_content_types',
  'test_error_handling',
  'test_resource_link',
  'echo',
  'add',
  'configure',
  'args_probe',
  'throws',
  'session_info',
];
