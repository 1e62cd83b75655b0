// qevad on a simulated board, for the browser tests: each instance has a state file and a
// configuration of its own, is started under `kovrane-sim run` and stopped by its process id.
// How the programs are started comes from the environment, as for the daemon tests
// (tests/qevad/launch.py): QEVAD_RUNNER (a command prefix, e.g. scripts/qemu-armhf),
// QEVAD_PRELOAD (a sanitizer runtime, first) and QEVAD_TIME_FACTOR (every wait stretched).
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const QEVAD = process.env.QEVAD;
const KOVRANE_SIM = process.env.KOVRANE_SIM;
if (!QEVAD || !KOVRANE_SIM) throw new Error('set QEVAD and KOVRANE_SIM to the built programs');

const RUNNER = (process.env.QEVAD_RUNNER || '').split(/\s+/).filter(Boolean);
const PRELOAD = (process.env.QEVAD_PRELOAD || '').split(':').filter(Boolean);
export const TIME_FACTOR = Number(process.env.QEVAD_TIME_FACTOR || '1');
if (!(TIME_FACTOR > 0)) throw new Error(`QEVAD_TIME_FACTOR must be positive, not ${TIME_FACTOR}`);

// A wait of `ms` milliseconds on this platform.
export const ms = (value) => value * TIME_FACTOR;

const START_TIMEOUT_MS = ms(15000);
const MAKE_CERTIFICATES = new URL('../qevad/make-certificates.sh', import.meta.url).pathname;

// [program, arguments] that run `program` of the build under test.
function command(program, ...args) {
  const [first, ...rest] = [...RUNNER, program, ...args];
  return [first, rest];
}

// This process's environment with `variables`, and QEVAD_PRELOAD preloaded (through the
// emulator's QEMU_SET_ENV under a runner, as the emulator itself must not load it).
function environment(variables) {
  const env = { ...process.env, ...variables };
  if (PRELOAD.length && RUNNER.length) env.QEMU_SET_ENV = `LD_PRELOAD=${PRELOAD.join(':')}`;
  else if (PRELOAD.length) env.LD_PRELOAD = PRELOAD.join(':');
  return env;
}

export class Board {
  constructor(model) {
    this.model = model;
    this.directory = mkdtempSync(join(tmpdir(), 'qevad-web-'));
    this.state = join(this.directory, 'board.state');
    this.tokenFile = join(this.directory, 'token');
    this.sim('reset', '--model', model);
  }

  sim(...args) {
    const [program, argv] = command(KOVRANE_SIM, ...args);
    return execFileSync(program, argv, {
      env: environment({ KOVRANE_SIM_STATE: this.state }),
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

// A test CA and a server certificate for 127.0.0.1 it signed (tests/qevad/make-certificates.sh),
// and a home directory whose NSS database trusts that CA: a browser run with HOME set to it
// accepts the server's certificate as any other signed by a known authority.
export class Certificates {
  constructor() {
    this.directory = mkdtempSync(join(tmpdir(), 'qevad-web-tls-'));
    const make = (...args) =>
      execFileSync('bash', [MAKE_CERTIFICATES, ...args], { cwd: this.directory, stdio: 'pipe' });
    make('ca');
    make('server', 'server');
    this.home = join(this.directory, 'home');
    const nssdb = join(this.home, '.pki', 'nssdb');
    mkdirSync(nssdb, { recursive: true });
    execFileSync('certutil', ['-N', '-d', `sql:${nssdb}`, '--empty-password'], { stdio: 'pipe' });
    execFileSync('certutil', ['-A', '-d', `sql:${nssdb}`, '-n', 'qevad test CA', '-t', 'C,,',
                              '-i', join(this.directory, 'ca.crt')], { stdio: 'pipe' });
  }

  remove() {
    rmSync(this.directory, { recursive: true, force: true });
  }
}

// Starts qevad on `board` and resolves once its web panel listens. `certificates` (a
// Certificates) turns HTTPS on, and `url` is then the HTTPS one; `port` is `url`'s, 0 picks a
// free one; `configuration` lets Modbus clients write settings (the analog ranges, for instance).
export async function startQevad(board, { writes = false, port = 0, confirmOutputs = true,
                                          configuration = false, certificates = null } = {}) {
  const config = join(board.directory, 'qevad.toml');
  writeFileSync(config, [
    '[board]',
    'poll_interval_ms = 100',
    '[modbus]',
    'listen = "127.0.0.1:0"',
    '[modbus.writes]',
    `configuration = ${configuration}`,
    '[http]',
    'enabled = true',
    `listen = "127.0.0.1:${certificates ? 0 : port}"`,
    `writes = ${writes}`,
    `confirm_outputs = ${confirmOutputs}`,
    `generated_token_file = "${board.tokenFile}"`,
    `heartbeat_ms = ${Math.round(ms(500))}`,
    'max_event_rate = 20',
    ...(certificates ? [
      '[tls]',
      `certificate_file = "${join(certificates.directory, 'server.crt')}"`,
      `key_file = "${join(certificates.directory, 'server.key')}"`,
      '[https]',
      'enabled = true',
      `listen = "127.0.0.1:${port}"`,
    ] : []),
    '',
  ].join('\n'));
  // kovrane-sim run adds the simulator to the preload it is given.
  const [program, argv] = command(KOVRANE_SIM, 'run', '--model', board.model, '--',
                                  ...[...RUNNER, QEVAD, '--config', config]);
  const child = spawn(program, argv, {
    env: environment({ KOVRANE_SIM_STATE: board.state }),
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`qevad did not start:\n${log}`)), START_TIMEOUT_MS);
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => {
      log += text;
      const found = (certificates ? /http: HTTPS on (https:\/\/127\.0\.0\.1:\d+\/)/
                                  : /http: web panel on (http:\/\/127\.0\.0\.1:\d+\/)/).exec(log);
      if (found && /modbus: listening on /.test(log)) {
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
    modbusPort: Number(/modbus: listening on 127\.0\.0\.1:(\d+)/.exec(log)[1]),
    log: () => log,
    token: () => readFileSync(board.tokenFile, 'utf8').trim(),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      return exited;
    },
  };
}

// Writes one holding register through qevad's Modbus TCP side (function 6) and resolves once
// the echo arrives; rejects on an exception reply or after `timeoutMs`.
export function writeRegister(port, address, value, timeoutMs = ms(3000)) {
  const request = Buffer.alloc(12);
  request.writeUInt16BE(1, 0);  // transaction
  request.writeUInt16BE(6, 4);  // length: unit, function, address, value
  request.writeUInt8(1, 6);
  request.writeUInt8(6, 7);
  request.writeUInt16BE(address, 8);
  request.writeUInt16BE(value, 10);
  return new Promise((resolve, reject) => {
    const socket = connect(port, '127.0.0.1');
    let reply = Buffer.alloc(0);
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error(`no Modbus reply to register ${address} in ${timeoutMs} ms`));
    }, timeoutMs);
    socket.on('connect', () => socket.write(request));
    socket.on('data', (data) => {
      reply = Buffer.concat([reply, data]);
      if (reply.length < 9) return;
      clearTimeout(timer);
      socket.destroy();
      if (reply.readUInt8(7) === 6) resolve();
      else reject(new Error(`Modbus exception ${reply.readUInt8(8)} for register ${address}`));
    });
    socket.on('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
  });
}
