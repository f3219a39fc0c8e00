// SPDX-License-Identifier: MIT
/// <reference types="node" />
import { EventEmitter } from 'node:events';

export declare const CONTROL: 1;
export declare const MIC: 2;
export declare const SYSTEM: 3;

export declare class StreamError extends Error {
  offset: number;
}

export interface Frame {
  tag: 1 | 2 | 3;
  payload: Buffer;
  offset: number;
}

export declare class FrameReader {
  feed(chunk: Buffer): void;
  frames(): Generator<Frame, void, void>;
  finish(): void;
}

export declare function samplesOf(payload: Buffer): Int16Array;

export interface ControlMessage {
  type: string;
  msg?: string;
  [key: string]: unknown;
}

export interface ExitStatus {
  code: number | null;
  signal: NodeJS.Signals | null;
  /** Set when the binary could not be run (code 'ENOENT', 'EACCES', ...). */
  error?: NodeJS.ErrnoException;
}

export interface HarkwellOptions {
  /** The Harkwell program; default $HARKWELL_BINARY, then Harkwell on PATH. */
  binary?: string;
  args?: string[];
  /** Start Harkwell with --timeline (default true): both sources on one clock. */
  timeline?: boolean;
  /** Start Harkwell with --echo-cancel (default false): the microphone without what the speakers play. */
  echoCancel?: boolean;
}

/** Where a chunk of audio stands in its source. */
export interface ChunkTime {
  /** The index of its first sample in its source (from the start of capture, with the timeline). */
  index: number;
  /** The same in seconds: index / 16000. */
  seconds: number;
}

/** A stretch a source could not deliver; its silence follows as audio of the source. */
export interface GapMessage {
  type: 'gap';
  source: 'mic' | 'system';
  at: number;
  samples: number;
  reason:
    | 'start'
    | 'no_device'
    | 'device_change'
    | 'server_restart'
    | 'backlog'
    | 'convert_error'
    | 'dropout';
}

/** From `at` on, the source's audio comes from this device. */
export interface DeviceMessage {
  type: 'device';
  source: 'mic' | 'system';
  at: number;
  name: string;
}

export interface HarkwellEvents {
  mic: [samples: Int16Array, time: ChunkTime];
  system: [samples: Int16Array, time: ChunkTime];
  gap: [message: GapMessage];
  device: [message: DeviceMessage];
  ready: [];
  /** Harkwell's error message; for a binary that could not be run, "spawn: ..." and the Error. */
  error: [message: string, cause?: NodeJS.ErrnoException];
  control: [message: ControlMessage];
  stderr: [line: string];
  exit: [status: ExitStatus];
  streamError: [error: StreamError];
}

export declare class Harkwell extends EventEmitter {
  constructor(options?: HarkwellOptions);
  readonly pid: number | undefined;
  /** Resolves at `ready`; rejects when the binary could not be run or Harkwell ended first. */
  started(): Promise<void>;
  stop(timeoutMs?: number): Promise<ExitStatus>;

  on<E extends keyof HarkwellEvents>(event: E, listener: (...args: HarkwellEvents[E]) => void): this;
  once<E extends keyof HarkwellEvents>(event: E, listener: (...args: HarkwellEvents[E]) => void): this;
  off<E extends keyof HarkwellEvents>(event: E, listener: (...args: HarkwellEvents[E]) => void): this;
  addListener<E extends keyof HarkwellEvents>(
    event: E,
    listener: (...args: HarkwellEvents[E]) => void,
  ): this;
  removeListener<E extends keyof HarkwellEvents>(
    event: E,
    listener: (...args: HarkwellEvents[E]) => void,
  ): this;
}
