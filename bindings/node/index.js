// SPDX-License-Identifier: MIT
// Run Harkwell from Node and read what it captures. No dependencies.
import { spawn } from 'node:child_process';
import { EventEmitter } from 'node:events';
import { existsSync } from 'node:fs';
import { delimiter, join } from 'node:path';

export const CONTROL = 1;
export const MIC = 2;
export const SYSTEM = 3;
const MAX_PAYLOAD = 64 * 1024 * 1024;

export class StreamError extends Error {
  constructor(message, offset) {
    super(message);
    this.name = 'StreamError';
    this.offset = offset;
  }
}

// Splits Harkwell's standard output into frames as chunks arrive.
export class FrameReader {
  #buffer = Buffer.alloc(0);
  #offset = 0; // stream offset of #buffer[0]

  feed(chunk) {
    this.#buffer = this.#buffer.length ? Buffer.concat([this.#buffer, chunk]) : chunk;
  }

  // Complete frames as { tag, payload, offset }; throws StreamError for a broken stream.
  *frames() {
    let start = 0;
    try {
      while (this.#buffer.length - start > 0) {
        const tag = this.#buffer[start];
        const at = this.#offset + start;
        if (tag !== CONTROL && tag !== MIC && tag !== SYSTEM)
          throw new StreamError(`byte 0x${tag.toString(16)} at offset ${at} names no frame tag`, at);
        if (this.#buffer.length - start < 5) break;
        const size = this.#buffer.readUInt32BE(start + 1);
        if (size > MAX_PAYLOAD)
          throw new StreamError(`the frame at offset ${at} announces ${size} bytes`, at);
        if (this.#buffer.length - start < 5 + size) break;
        const payload = this.#buffer.subarray(start + 5, start + 5 + size);
        start += 5 + size;
        yield { tag, payload, offset: at };
      }
    } finally {
      this.#buffer = this.#buffer.subarray(start);
      this.#offset += start;
    }
  }

  // The input has ended: throws StreamError when it ended inside a frame.
  finish() {
    if (this.#buffer.length)
      throw new StreamError(
        `the stream ends inside the frame at offset ${this.#offset} (${this.#buffer.length} bytes left over)`,
        this.#offset);
  }
}

// Samples of a PCM payload, in their own (aligned) memory: a payload may start at any byte
// of Node's buffers, where an Int16Array cannot.
export function samplesOf(payload) {
  const samples = new Int16Array(payload.length >> 1);
  for (let i = 0; i < samples.length; ++i) samples[i] = payload.readInt16LE(2 * i);
  return samples;
}

function findBinary(binary) {
  if (binary) return binary;
  if (process.env.HARKWELL_BINARY) return process.env.HARKWELL_BINARY;
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    const candidate = join(dir, 'Harkwell');
    if (dir && existsSync(candidate)) return candidate;
  }
  throw new Error('Harkwell not found: pass { binary }, set HARKWELL_BINARY, or put it on PATH');
}

const endedBeforeReady = (status) =>
  status.error ?? new Error(`Harkwell ended before ready (code ${status.code}, signal ${status.signal})`);

// Harkwell as a child process, started with --timeline unless { timeline: false }: both
// sources on one clock; with { echoCancel: true }, also with --echo-cancel (the microphone
// without what the speakers play). Events: 'mic' and 'system' (Int16Array, 16 kHz mono, and { index,
// seconds }: where the chunk's first sample stands in its source, counted from the start of
// capture with the timeline), 'gap' and 'device' (the message), 'ready',
// 'error' (the message, and for a failed spawn the Error as well; emitted only while someone
// listens, so that a failed path or a wrong binary never throws), 'control' (every control
// message), 'stderr' (each diagnostic line), 'exit' ({ code, signal, error? }), and
// 'streamError' (StreamError) for a corrupt stream. `started()` resolves at `ready` and rejects
// when Harkwell could not be run or ended before it.
export class Harkwell extends EventEmitter {
  #child;
  #exited;
  #spawnError;
  #exitStatus;
  #ready = false;
  #counts = { [MIC]: 0, [SYSTEM]: 0 };

  constructor({ binary, args = [], timeline = true, echoCancel = false } = {}) {
    super();
    const reader = new FrameReader();
    if (timeline && !args.includes('--timeline')) args = ['--timeline', ...args];
    if (echoCancel && !args.includes('--echo-cancel')) args = [...args, '--echo-cancel'];
    // detached: its own process group, so that Ctrl-C in a terminal reaches the host first.
    this.#child = spawn(findBinary(binary), args, { stdio: ['pipe', 'pipe', 'pipe'], detached: true });
    // A binary that cannot be run (a wrong path, a lost exec bit) is reported, never thrown:
    // Node would end the host for an 'error' event nobody handles.
    const spawnFailed = new Promise((resolve) => this.#child.on('error', resolve)).then((e) => {
      this.#spawnError = e;
      if (this.listenerCount('error') > 0) this.emit('error', `spawn: ${e.message}`, e);
      return { code: null, signal: null, error: e };
    });
    this.#child.stdin.on('error', () => {}); // Harkwell gone: nothing to stop any more
    let pending = '';
    this.#child.stderr.setEncoding('utf8');
    this.#child.stderr.on('data', (text) => {
      const lines = (pending + text).split('\n');
      pending = lines.pop();
      for (const line of lines) this.emit('stderr', line);
    });
    this.#child.stdout.on('data', (chunk) => {
      try {
        reader.feed(chunk);
        for (const { tag, payload } of reader.frames()) this.#dispatch(tag, payload);
      } catch (e) {
        if (!(e instanceof StreamError)) throw e;
        this.emit('streamError', e);
        this.#child.stdout.destroy();
      }
    });
    const stdoutEnded = new Promise((resolve) => this.#child.stdout.on('close', resolve));
    const processEnded = Promise.race([
      new Promise((resolve) => this.#child.on('exit', (code, signal) => resolve({ code, signal }))),
      spawnFailed,
    ]);
    this.#exited = Promise.all([stdoutEnded, processEnded]).then(([, status]) => {
      if (pending) this.emit('stderr', pending);
      try {
        reader.finish();
      } catch (e) {
        this.emit('streamError', e);
      }
      this.#exitStatus = status;
      this.emit('exit', status);
      return status;
    });
  }

  get pid() {
    return this.#child.pid;
  }

  #dispatch(tag, payload) {
    if (tag !== CONTROL) {
      const samples = samplesOf(payload);
      const index = this.#counts[tag];
      this.#counts[tag] += samples.length;
      this.emit(tag === MIC ? 'mic' : 'system', samples, { index, seconds: index / 16000 });
      return;
    }
    let message;
    try {
      message = JSON.parse(payload.toString('utf8'));
    } catch {
      message = undefined;
    }
    if (!message || typeof message !== 'object' || typeof message.type !== 'string')
      throw new StreamError('a control frame that is not a control message', 0);
    this.emit('control', message);
    if (message.type === 'ready') {
      this.#ready = true;
      this.emit('ready');
    }
    if (message.type === 'error' && this.listenerCount('error') > 0) this.emit('error', message.msg);
    if (message.type === 'gap' || message.type === 'device') this.emit(message.type, message);
  }

  // Resolves at `ready`; rejects with the spawn's Error (code ENOENT, EACCES, ...) when the
  // binary could not be run, or with an Error when Harkwell ended before `ready`.
  started() {
    if (this.#ready) return Promise.resolve();
    if (this.#spawnError) return Promise.reject(this.#spawnError);
    if (this.#exitStatus) return Promise.reject(endedBeforeReady(this.#exitStatus));
    return new Promise((resolve, reject) => {
      const onReady = () => {
        this.off('exit', onExit);
        resolve();
      };
      const onExit = (status) => {
        this.off('ready', onReady);
        reject(endedBeforeReady(status));
      };
      this.once('ready', onReady);
      this.once('exit', onExit);
    });
  }

  // Closes Harkwell's standard input (the normal stop) and resolves with { code, signal } once
  // it has ended and its output has been read; SIGTERM after `timeoutMs`.
  stop(timeoutMs = 5000) {
    this.#child.stdin.end();
    const timer = setTimeout(() => this.#child.kill('SIGTERM'), timeoutMs);
    return this.#exited.finally(() => clearTimeout(timer));
  }
}
