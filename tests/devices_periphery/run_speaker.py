#!/usr/bin/env python3
"""kelvo without a sound card plays the PC speaker's tone through the host's sound
output: a guest gates counter 2 to the speaker for 250 ms at 1193 Hz, and the host's
output receives 250 ms of a 1193 Hz square wave.

  run_speaker.py --case pulse|file|none --prog kelvo --rom speaker.bin --work DIR

pulse: a PulseAudio null sink of the run's own, recorded from its monitor (skipped
without PulseAudio); file: SDL's disk driver writes the output to a file; none: no
output device, the log says once that the beep is silent and the run goes on."""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "devices_sound"))
from run_sound_guest import fail, skip, start_pulse  # noqa: E402

RATE = 44100
SILENT = "no host sound output, the beep is silent"


def check_tone(samples, what):
    """One tone, 250 ms long, a square wave of 1193 Hz."""
    loud = [i for i, s in enumerate(samples) if abs(s) > 1000]
    if not loud:
        fail("%s holds no sound (%d samples)" % (what, len(samples)))
    first, last = loud[0], loud[-1]
    tone = samples[first:last + 1]
    seconds = len(tone) / RATE
    flips = sum(1 for a, b in zip(tone, tone[1:]) if (a < 0) != (b < 0))
    hertz = flips / 2 / seconds
    peak = max(abs(s) for s in tone)
    square = sum(1 for s in tone if abs(s) >= peak * 0.9) / len(tone)
    print("%s: %.1f ms at %.1f Hz, %.1f%% of the samples at the peak %d" %
          (what, seconds * 1000, hertz, square * 100, peak))
    if not 0.245 <= seconds <= 0.255:
        fail("%s: the tone lasts %.1f ms, not 250" % (what, seconds * 1000))
    if not 1181 <= hertz <= 1205:
        fail("%s: the tone is at %.1f Hz, not 1193" % (what, hertz))
    if square < 0.95:
        fail("%s: not a square wave" % what)


def wait_for_recording(stream):
    for _ in range(200):
        if os.path.getsize(stream) > 0:
            return
        time.sleep(0.05)
    fail("the sink's recording did not begin")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--case", required=True, choices=["pulse", "file", "none"])
    p.add_argument("--prog", required=True)
    p.add_argument("--rom", required=True)
    p.add_argument("--work", required=True)
    a = p.parse_args()
    work = os.path.join(a.work, a.case)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    # The guest counts its time on the interval timer, on the instruction count's clock,
    # so that its tone lasts 250 ms however busy the host is; the run ends once the host
    # has played it.
    with open(os.path.join(work, "guest.rc"), "w") as rc:
        rc.write('romimage: file="%s", address=0xf0000\nmegs: 16\ndisplay_library: nogui\n'
                 "port_e9_hack: enabled=1\nclock: sync=none\nlog: log.txt\n" % a.rom)
    procs = []
    env = dict(os.environ)
    stream = os.path.join(work, "out.raw")
    channels = 1
    if a.case == "pulse":
        pulse = start_pulse(work)
        if not pulse:
            skip("no PulseAudio server (pulseaudio, parec) to play in real time")
        penv, procs = pulse
        for k in ("PULSE_SERVER", "PULSE_RUNTIME_PATH"):
            env[k] = penv[k]
        # Silence played into the sink keeps it running, so that the recorder takes its
        # monitor from before the tone: the guest starts once the recording has begun.
        procs.insert(0, subprocess.Popen(["pacat", "--raw", "--format=s16le", "--rate=44100", "--channels=2",
                                          "/dev/zero"], env=penv, stderr=subprocess.DEVNULL))
        env["SDL_AUDIODRIVER"] = "pulseaudio"
        stream = os.path.join(work, "pulse.raw")
        channels = 2
    elif a.case == "file":
        env.update(SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE=stream)
    else:
        env["SDL_AUDIODRIVER"] = "no-such-driver"
    try:
        if procs:
            wait_for_recording(stream)
        run = subprocess.run([a.prog, "-q", "-f", "guest.rc"], cwd=work, env=env, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=120)
    finally:
        time.sleep(0.5)
        for pr in procs:
            pr.terminate()
            pr.wait(timeout=10)
    log = open(os.path.join(work, "log.txt")).read()
    if run.returncode != 0 or "tone played" not in run.stdout:
        fail("the run ended with %d:\n%s\n%s\n%s" % (run.returncode, run.stdout, run.stderr, log[-3000:]))
    if "Using system beep for output" not in log:
        fail("the speaker did not choose the system beep:\n" + log[-3000:])
    if a.case == "none":
        if log.count(SILENT) != 1:
            fail("the log does not say once that the beep is silent:\n" + log[-3000:])
        print("the log says: " + next(line for line in log.splitlines() if SILENT in line))
        return
    if SILENT in log:
        fail("the host's output was not found:\n" + log[-3000:])
    data = open(stream, "rb").read()
    data = data[:len(data) // 2 * 2]
    samples = struct.unpack("<%dh" % (len(data) // 2), data)[::channels]
    check_tone(samples, "the %s output" % a.case)


if __name__ == "__main__":
    main()
