# SPDX-License-Identifier: MIT
"""Words a recogniser finds in 16 kHz mono speech, and the word error rate against what was
said: pocketsphinx (Debian's pocketsphinx, pocketsphinx-en-us) on read speech from Debian's
pocketsphinx-testdata (LibriVox, with its transcription)."""
import os
import re
import shutil
import struct
import subprocess
import tempfile
import wave

CLIPS = "/usr/share/pocketsphinx/test/data/librivox"
# The recogniser writes some words as the transcription does not.
SPELLING = {"mr": "mister", "mrs": "missus"}


def available():
    return (shutil.which("pocketsphinx_continuous") is not None and shutil.which("sox") is not None
            and os.path.exists(os.path.join(CLIPS, "transcription")))


def script():
    """(the clips in order, the words said in them, in order)."""
    clips, said = [], []
    with open(os.path.join(CLIPS, "transcription")) as f:
        for line in f:
            m = re.match(r"<s>(.*)</s>\s*\((.*)\)", line.strip())
            if m:
                clips.append(os.path.join(CLIPS, m.group(2) + ".wav"))
                said += m.group(1).split()
    return clips, said


def make_near_end(path, pause=0.5):
    """The clips one after another, `pause` s apart, as one 16 kHz mono WAV; its seconds."""
    clips, _ = script()
    # sox joins files of one format: each is converted, with its pause after it, first.
    with tempfile.TemporaryDirectory() as d:
        padded = []
        for i, c in enumerate(clips):
            p = os.path.join(d, "%d.wav" % i)
            subprocess.run(["sox", c, "-r", "16000", "-c", "1", "-b", "16", p, "pad", "0",
                            str(pause)], check=True)
            padded.append(p)
        subprocess.run(["sox"] + padded + [path], check=True)
    with wave.open(path) as w:
        return w.getnframes() / w.getframerate()


def write_wav(path, samples):
    """Signed 16-bit samples (as capture.pcm gives them) as a 16 kHz mono WAV."""
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(struct.pack("<%dh" % len(samples), *samples))


def recognise(path):
    out = subprocess.run(["pocketsphinx_continuous", "-infile", path, "-logfn", os.devnull],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout
    return [SPELLING.get(w, w) for w in out.decode().lower().split()]


def error_rate(said, heard):
    """Word error rate in percent: substitutions, deletions and insertions over words said."""
    previous = list(range(len(heard) + 1))
    for i, s in enumerate(said, 1):
        row = [i]
        for j, h in enumerate(heard, 1):
            row.append(min(previous[j] + 1, row[j - 1] + 1, previous[j - 1] + (s != h)))
        previous = row
    return 100.0 * previous[-1] / len(said)
