# SPDX-License-Identifier: MIT
"""A room on the private PipeWire for the echo benchmarks, and PipeWire's own echo canceller.

Room: what a speaker plays reaches the test microphone's feed through PipeWire's convolver,
with a synthetic impulse response: the direct echo DELAY ms late and GAIN dB down, then a
tail of decaying noise (50 ms time constant). Each runs as a PipeWire client process of its
own for as long as its `with` block.
"""
import math
import random
import struct
import subprocess
import time
import wave

RATE = 48000
MIC_INPUT = "harkwell-test-mic-input"


def write_impulse_response(path, delay_ms, gain_db, seed=1):
    gain = 10 ** (-gain_db / 20)
    rng = random.Random(seed)
    ir = [0.0] * int(RATE * 0.3)
    direct = int(RATE * delay_ms / 1000)
    for i in range(direct, len(ir)):
        t = (i - direct) / RATE
        ir[i] = (gain if i == direct else 0.0) + 0.06 * gain * rng.gauss(0, 1) * math.exp(-t / 0.05)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<h", int(max(-1.0, min(1.0, x)) * 32767)) for x in ir))


HEAD = """context.spa-libs = { audio.convert.* = audioconvert/libspa-audioconvert
                     support.* = support/libspa-support }
context.modules = [
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-adapter }
"""


def node_exists(name):
    out = subprocess.run(["pw-cli", "ls", "Node"], capture_output=True, text=True).stdout
    return ('node.name = "%s"' % name) in out


class _Client:
    def __init__(self, directory, name, modules, ready):
        self.path = "%s/%s.conf" % (directory, name)
        with open(self.path, "w") as f:
            f.write(HEAD + modules + "]\n")
        self.ready = ready

    def __enter__(self):
        self.proc = subprocess.Popen(["pipewire", "-c", self.path], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        deadline = time.monotonic() + 10
        while not self.ready():
            if time.monotonic() > deadline:
                raise RuntimeError("%s did not come up" % self.path)
            time.sleep(0.1)
        time.sleep(0.5)
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait()


class Room(_Client):
    def __init__(self, directory, speaker, delay_ms, gain_db, seed=1):
        ir = "%s/room-%s.wav" % (directory, speaker)
        write_impulse_response(ir, delay_ms, gain_db, seed)
        out = "harkwell-room-out-" + speaker
        modules = """  { name = libpipewire-module-filter-chain args = {
      node.description = "Harkwell test room"
      filter.graph = { nodes = [ { type = builtin name = room label = convolver
                                   config = { filename = "%s" } } ] }
      audio.channels = 1
      audio.position = [ MONO ]
      capture.props = { node.name = "harkwell-room-in-%s" stream.capture.sink = true
                        target.object = "%s" node.dont-reconnect = true }
      playback.props = { node.name = "%s" target.object = "%s" node.dont-reconnect = true }
  } }
""" % (ir, speaker, speaker, out, MIC_INPUT)
        super().__init__(directory, "room-" + speaker, modules,
                         lambda: ("%s:" % out) in subprocess.run(
                             ["pw-link", "-l"], capture_output=True, text=True).stdout)


def pipewire_canceller(directory, mic="harkwell-test-mic", speaker="harkwell-test-speaker"):
    """PipeWire's echo canceller with its defaults: its sink plays on `speaker`, its source
    is `mic` with the echo of what its sink played removed."""
    modules = """  { name = libpipewire-module-echo-cancel args = {
      library.name = aec/libspa-aec-webrtc
      audio.channels = 1
      audio.position = [ MONO ]
      capture.props = { node.name = "harkwell-bench-aec-capture" target.object = "%s"
                        node.dont-reconnect = true }
      source.props = { node.name = "harkwell-bench-aec-source" }
      sink.props = { node.name = "harkwell-bench-aec-sink" }
      playback.props = { node.name = "harkwell-bench-aec-playback" target.object = "%s"
                         node.dont-reconnect = true }
  } }
""" % (mic, speaker)
    return _Client(directory, "pipewire-echo-cancel", modules,
                   lambda: node_exists("harkwell-bench-aec-sink"))
