// SPDX-License-Identifier: MIT
// A host as TypeScript users write one: compiled with `tsc --strict` (module nodenext) and no
// other flag, it checks that the typings stand on their own.
import { Harkwell, type ExitStatus, FrameReader, samplesOf } from 'harkwell';

const h = new Harkwell({ binary: '/opt/app/Harkwell', args: [] });
h.on('mic', (samples: Int16Array, time) => samples.length + time.index + time.seconds);
h.on('gap', (gap) => console.log(gap.source, gap.at, gap.samples, gap.reason));
h.on('device', (device) => console.log(device.source, device.at, device.name));
const plain = new Harkwell({ timeline: false });
const cancelled = new Harkwell({ echoCancel: true });
void plain;
void cancelled;
h.once('system', (samples) => samples.byteLength);
h.on('error', (message: string, cause) => console.log(message, cause?.code));
h.once('ready', () => console.log('ready'));
h.on('exit', (status: ExitStatus) => console.log(status.code, status.signal, status.error?.code));
h.on('streamError', (e) => console.log(e.offset));
const reader = new FrameReader();
reader.feed(Buffer.alloc(0));
for (const f of reader.frames()) samplesOf(f.payload);
async function run(): Promise<number | null> {
  await h.started();
  return (await h.stop(1000)).code;
}
void run;
