# SPDX-License-Identifier: MIT
"""Helpers of streams.sh: `links` reads `pw-link -l` on standard input and tells how the
many-streams ports are linked into Harkwell (min/max links a port); `level FILE` reads
Harkwell's output and gives the 1 kHz tone's lowest and highest level per second of system
audio, skipping the first second."""
import math
import struct
import sys


def links():
    counts, port = {}, None
    for line in sys.stdin:
        if not line.startswith(" "):
            port = line.strip() if line.startswith("many-streams-") else None
            if port:
                counts[port] = 0
        elif port and ("|-> harkwell-tap-" in line or "|-> harkwell-mix-" in line):
            counts[port] += 1
    if not counts:
        return "no stream"
    unlinked = sum(1 for c in counts.values() if c == 0)
    return "%d to %d (%d of %d ports unlinked)" % (min(counts.values()), max(counts.values()),
                                                   unlinked, len(counts))


def level(path):
    data = open(path, "rb").read()
    samples, i = [], 0
    while i + 5 <= len(data):
        tag, size = data[i], int.from_bytes(data[i + 1:i + 5], "big")
        if tag == 3:
            samples += struct.unpack("<%dh" % (size // 2), data[i + 5:i + 5 + size])
        i += 5 + size
    levels = []
    for k in range(1, len(samples) // 16000):
        window = samples[k * 16000:(k + 1) * 16000]
        # The tone's amplitude by correlation with 1 kHz, as a level of a full-scale sine.
        c = sum(v * math.cos(2 * math.pi * 1000 * n / 16000) for n, v in enumerate(window))
        s = sum(v * math.sin(2 * math.pi * 1000 * n / 16000) for n, v in enumerate(window))
        amplitude = 2 * math.hypot(c, s) / len(window) / 32768
        levels.append(20 * math.log10(amplitude) if amplitude > 0 else -200.0)
    if not levels:
        return "no system audio"
    return "%.1f / %.1f" % (min(levels), max(levels))


if __name__ == "__main__":
    print(links() if sys.argv[1] == "links" else level(sys.argv[2]))
