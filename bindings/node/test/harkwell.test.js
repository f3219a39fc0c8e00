// SPDX-License-Identifier: MIT
// The Node binding: its frame reader, and the real Harkwell ($HARKWELL_BINARY).
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { FrameReader, Harkwell, StreamError, samplesOf } from '../index.js';

const frame = (tag, payload) => {
  const head = Buffer.alloc(5);
  head[0] = tag;
  head.writeUInt32BE(payload.length, 1);
  return Buffer.concat([head, payload]);
};
const READY = Buffer.from('{"type":"ready"}');
const STREAM = Buffer.concat([frame(2, Buffer.from([1, 0, 0xfe, 0xff])), frame(1, READY), frame(3, Buffer.alloc(0))]);

const read = (data, chunk) => {
  const reader = new FrameReader();
  const out = [];
  for (let at = 0; at < data.length; at += chunk) {
    reader.feed(data.subarray(at, at + chunk));
    for (const f of reader.frames()) out.push([f.tag, [...f.payload], f.offset]);
  }
  return { reader, out };
};

test('the same frames however the bytes arrive', () => {
  for (const chunk of [1, 3, 7, STREAM.length]) {
    const { reader, out } = read(STREAM, chunk);
    assert.deepEqual(out, [[2, [1, 0, 0xfe, 0xff], 0], [1, [...READY], 9], [3, [], 30]]);
    reader.finish();
  }
});

test('broken streams say where', () => {
  const cases = [
    [Buffer.concat([frame(2, Buffer.from('ab')), Buffer.from([7, 0, 0, 0, 0])]), 7, false],
    [Buffer.from([3, 0x7f, 0xff, 0xff, 0xff]), 0, false],
    [Buffer.concat([frame(1, READY), Buffer.from([2, 0, 0, 0, 4, 1])]), 21, true],
  ];
  for (const [data, offset, atEnd] of cases) {
    const reader = new FrameReader();
    reader.feed(data);
    assert.throws(() => {
      [...reader.frames()];
      if (atEnd) reader.finish();
    }, (e) => e instanceof StreamError && e.offset === offset);
  }
});

test('samples of a payload at an odd offset are aligned copies', () => {
  const odd = Buffer.from([9, 1, 0, 0xfe, 0xff]).subarray(1);
  assert.deepEqual([...samplesOf(odd)], [1, -2]);
});

const binary = process.env.HARKWELL_BINARY;

test('Harkwell: ready, audio, then status 0 after stop()', { skip: !binary && 'set HARKWELL_BINARY' }, async () => {
  const h = new Harkwell();
  const lines = [];
  let system = 0;
  h.on('stderr', (line) => lines.push(line));
  h.on('system', (samples) => { system += samples.length; });
  h.on('error', () => {}); // no microphone or no server is not a failure here
  await new Promise((resolve) => h.once('ready', resolve));
  await new Promise((resolve) => setTimeout(resolve, 2000));
  const status = await h.stop();
  assert.deepEqual(status, { code: 0, signal: null });
  assert.ok(lines.includes('[velto] shutting down'), lines.join('\n'));
  if (process.env.HARKWELL_EXPECT_AUDIO) assert.ok(system > 16000, `${system} system samples in 2 s`);
});

test('Harkwell: a failed path without an error listener does not throw', { skip: !binary && 'set HARKWELL_BINARY' }, async () => {
  const h = new Harkwell({ binary, args: [] });
  h.on('stderr', () => {});
  const messages = [];
  h.on('control', (m) => messages.push(m.type));
  await new Promise((resolve) => h.once('ready', resolve));
  // Only errors come before ready (with the timeline, audio and its messages after it).
  assert.ok(messages.includes('ready'));
  assert.ok(messages.slice(0, messages.indexOf('ready')).every((type) => type === 'error'), messages.join());
  assert.equal((await h.stop()).code, 0);
});

test('each chunk carries its place and time; gaps and devices are events; --timeline by default', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'hkw-node-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const gap = { type: 'gap', source: 'mic', at: 0, samples: 16000, reason: 'no_device' };
  const device = { type: 'device', source: 'mic', at: 16000, name: 'USB' };
  const json = (m) => Buffer.from(JSON.stringify(m));
  writeFileSync(join(dir, 'out.bin'), Buffer.concat([
    frame(1, READY), frame(1, json(gap)), frame(2, Buffer.alloc(32000)), frame(1, json(device)),
    frame(3, Buffer.alloc(640)), frame(2, Buffer.from([1, 0]))]));
  // A stand-in for Harkwell: says its arguments, writes the stream, ends with its input.
  const fake = join(dir, 'Harkwell');
  writeFileSync(fake, `#!/bin/sh\necho "$@" >&2\ncat '${join(dir, 'out.bin')}'\ncat >/dev/null\n`, { mode: 0o755 });
  for (const [options, args] of [[{}, '--timeline'], [{ timeline: false, args: ['-x'] }, '-x'],
    [{ echoCancel: true }, '--timeline --echo-cancel']]) {
    const h = new Harkwell({ binary: fake, ...options });
    const seen = [];
    const lines = [];
    h.on('stderr', (line) => lines.push(line));
    h.on('mic', (samples, time) => seen.push(['mic', samples.length, time.index, time.seconds]));
    h.on('system', (samples, time) => seen.push(['system', samples.length, time.index, time.seconds]));
    h.on('gap', (m) => seen.push(['gap', m.reason]));
    h.on('device', (m) => seen.push(['device', m.name]));
    await h.started();
    await h.stop();
    assert.deepEqual(lines, [args]);
    assert.deepEqual(seen, [['gap', 'no_device'], ['mic', 16000, 0, 0], ['device', 'USB'],
      ['system', 320, 0, 0], ['mic', 1, 16000, 1]]);
  }
});

test('a binary that cannot be run is an error the host catches, never a crash', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'hkw-node-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const noExec = join(dir, 'Harkwell');
  writeFileSync(noExec, '#!/bin/sh\n', { mode: 0o644 });
  for (const [binary, code] of [[join(dir, 'missing', 'Harkwell'), 'ENOENT'], [noExec, 'EACCES'], [dir, 'EACCES']]) {
    const h = new Harkwell({ binary });
    const errors = [];
    h.on('error', (message, cause) => errors.push([message.startsWith('spawn: '), cause?.code]));
    await assert.rejects(h.started(), (e) => e.code === code, binary);
    const status = await h.stop();
    assert.equal(status.error?.code, code, binary);
    assert.deepEqual(errors, [[true, code]], binary);
    // Without any listener, the failure still only shows in started() and the exit status.
    const quiet = new Harkwell({ binary });
    assert.equal((await quiet.stop()).error?.code, code, binary);
  }
});
