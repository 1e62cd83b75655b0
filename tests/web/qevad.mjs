// qevad on a simulated board, for the browser tests: each instance has a state file and a
// configuration of its own, is started under `kovrane-sim run` and stopped by its process id.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const QEVAD = process.env.QEVAD;
const KOVRANE_SIM = process.env.KOVRANE_SIM;
if (!QEVAD || !KOVRANE_SIM) throw new Error('set QEVAD and KOVRANE_SIM to the built programs');

const START_TIMEOUT_MS = 15000;

export class Board {
  constructor(model) {
    this.model = model;
    this.directory = mkdtempSync(join(tmpdir(), 'qevad-web-'));
    this.state = join(this.directory, 'board.state');
    this.tokenFile = join(this.directory, 'token');
    this.sim('reset', '--model', model);
  }

  sim(...args) {
    return execFileSync(KOVRANE_SIM, args, {
      env: { ...process.env, KOVRANE_SIM_STATE: this.state },
      encoding: 'utf8',
    });
  }

  // The kept board as `kovrane-sim show --json` tells it.
  shown() {
    return JSON.parse(this.sim('show', '--json')).state;
  }

  remove() {
    rmSync(this.directory, { recursive: true, force: true });
  }
}

// Starts qevad on `board` and resolves once its web panel listens. `port` 0 picks a free one.
export async function startQevad(board, { writes = false, port = 0 } = {}) {
  const config = join(board.directory, 'qevad.toml');
  writeFileSync(config, [
    '[board]',
    'poll_interval_ms = 100',
    '[modbus]',
    'listen = "127.0.0.1:0"',
    '[http]',
    'enabled = true',
    `listen = "127.0.0.1:${port}"`,
    `writes = ${writes}`,
    `generated_token_file = "${board.tokenFile}"`,
    'heartbeat_ms = 500',
    'max_event_rate = 20',
    '',
  ].join('\n'));
  const child = spawn(KOVRANE_SIM, ['run', '--model', board.model, '--', QEVAD, '--config', config], {
    env: { ...process.env, KOVRANE_SIM_STATE: board.state },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`qevad did not start:\n${log}`)), START_TIMEOUT_MS);
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => {
      log += text;
      const found = /http: web panel on (http:\/\/127\.0\.0\.1:\d+\/)/.exec(log);
      if (found) {
        clearTimeout(timer);
        resolve(found[1]);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`qevad exited with ${code}:\n${log}`));
    });
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return {
    url,
    port: Number(new URL(url).port),
    log: () => log,
    token: () => readFileSync(board.tokenFile, 'utf8').trim(),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      return exited;
    },
  };
}
