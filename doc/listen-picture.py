#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Makes doc/listen-sweep.png: a sweep of board 0 listening to a WAV of
made-up board sounds placed where the sweep's steps fall (Jeep Fire left
out, to show a silent pulse), through kvbench's own --spectrogram.
Run from the top of the tree after a build: python3 doc/listen-picture.py"""
import math, random, struct, subprocess, tempfile, wave, os

RATE, LEAD, DWELL, PAUSE, UNIT = 48000, 1.0, 0.2, 0.4, 31400 / 1193182
starts, t = [], LEAD
for i in range(8):
    starts.append(t)
    t += DWELL + PAUSE if i < 3 else UNIT + PAUSE
random.seed(7)
n = int(7.0 * RATE)
x = [random.gauss(0, 0.0004) + 0.004 * math.sin(2 * math.pi * 50 * k / RATE) for k in range(n)]

def add(start, length, f):
    for k in range(int(start * RATE), min(n, int((start + length) * RATE))):
        x[k] += f((k / RATE) - start)

lp = 0.0
def rumble(s):  # engine: a 90 Hz buzz with harmonics
    return 0.05 * sum(math.sin(2 * math.pi * 90 * h * s) / h for h in range(1, 8))
add(starts[0] + 0.03, DWELL - 0.06, rumble)
add(starts[1] + 0.03, DWELL - 0.06, lambda s: 0.15 * math.sin(2 * math.pi * 1200 * s))
add(starts[2] + 0.03, DWELL - 0.06, lambda s: 0.2 * random.gauss(0, 1) * (1 if int(s * 25) % 2 == 0 else 0.05))
add(starts[3] + 0.03, 0.35, lambda s: 0.2 * random.gauss(0, 1) * math.exp(-s * 12))
add(starts[4] + 0.03, 0.38, lambda s: 0.3 * math.sin(2 * math.pi * (3000 - 6000 * s) * s) * math.exp(-s * 6))
def lo(s):
    global lp
    lp += 0.05 * (random.gauss(0, 1) - lp)
    return 1.5 * lp * math.exp(-s * 5)
add(starts[6] + 0.03, 0.33, lo)

d = tempfile.mkdtemp()
w = wave.open(os.path.join(d, "board.wav"), "wb")
w.setnchannels(1); w.setsampwidth(2); w.setframerate(RATE)
w.writeframes(b"".join(struct.pack("<h", int(max(-1, min(1, v)) * 32767)) for v in x))
w.close()
subprocess.run([os.path.abspath(os.environ.get("KVBENCH", "build/kvbench")), "--sim", "--sweep", "0",
                "--dwell", "200ms", "--pause", "400ms", "--listen", "wav:board.wav", "--log", "log",
                "--spectrogram", os.path.abspath("doc/listen-sweep.png")], stdin=subprocess.DEVNULL, cwd=d)
