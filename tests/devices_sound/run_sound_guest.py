#!/usr/bin/env python3
"""Debian's i386 Linux with snd-sb16 plays a sox-made WAV through the OSS emulation
and writes MIDI notes to the MPU-401; the card's output is then compared with what the
guest played: the host module's stream (SDL's disk driver writes it to a file), the raw
wave file, the VOC file (read back by sox), the raw and the standard MIDI files.
The opl case writes notes into the SB16's FM chip, then plays notes through the
sequencer's OPL3 FM port (snd-opl3-synth), and reads them from the standard MIDI file; the es1370 case plays two WAVs through snd-ens1370.

  run_sound_guest.py --case iso-u8|iso-s16|iso-opl|iso-es1370|disk-u8|disk-s16|raw-u8|
      raw-s16|voc|opl|es1370 --prog kelvo --maker make-guest-iso.sh --images DIR
      --work DIR --source DIR

The iso-* cases build the CDs (one per WAV format, one per card test); the others boot
one of them. Without the guest images, the CD maker, gcc's 32-bit static C library or
sox the run prints SKIP."""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import time

MIDI_NOTES = bytes([0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00, 0x90, 0x3E, 0x64, 0x80, 0x3E, 0x00])
# The two formats of the done-when: unsigned 8-bit mono at 11,025 Hz, signed 16-bit
# stereo at 44,100 Hz.
FORMATS = {
    "u8": ["-r", "11025", "-c", "1", "-b", "8", "-e", "unsigned-integer"],
    "s16": ["-r", "44100", "-c", "2", "-b", "16", "-e", "signed-integer"],
}


def skip(why):
    print("SKIP: " + why)
    sys.exit(0)


def fail(why):
    print("FAIL: " + why)
    sys.exit(1)


def widened(samples):
    """Linux's SB16 driver plays everything through the card's 16-bit DMA channel when
    it has one: its OSS layer widens unsigned 8-bit samples to unsigned 16-bit ones
    (the sample in the high byte), exactly."""
    return bytes(b for s in samples for b in (0, s))


def to_host(stream, width):
    """What the card hands the host module: unsigned 16-bit samples get their sign
    flipped (hosts take signed 16-bit)."""
    if width != "u16":
        return stream
    return bytes(b ^ 0x80 if i % 2 else b for i, b in enumerate(stream))


def wav_samples(path):
    data = open(path, "rb").read()
    at = 12
    while at + 8 <= len(data):
        tag, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        if tag == b"data":
            return data[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)
    fail(path + " has no data chunk")


def guest_program(a, extra, name):
    build = subprocess.run(["gcc", "-m32", "-static", "-O2", "-o", os.path.join(extra, name),
                            os.path.join(a.source, "guest", name + ".c")], capture_output=True, text=True)
    if build.returncode != 0:
        skip("no 32-bit static C library for the guest program:\n" + build.stderr)


def make_wav(path, fmt, rate=None, seconds="0.3", channels=None):
    """A chord, so that no stretch of the stream looks like silence."""
    args = list(FORMATS[fmt])
    if rate:
        args[1] = str(rate)
    if channels:
        args[3] = str(channels)
    subprocess.run(["sox", "-R", "-n"] + args + [path, "synth", seconds, "sine", "440", "sine", "587", "vol", "0.7"],
                   check=True)


def make_iso(a, fmt):
    for tool in ("sox", "gcc"):
        if not shutil.which(tool):
            skip(tool + " is missing")
    iso = os.path.join(a.work, "sound-%s.iso" % fmt)
    if os.path.exists(iso):
        return
    extra = os.path.join(a.work, "extra-" + fmt)
    shutil.rmtree(extra, ignore_errors=True)
    os.makedirs(extra)
    script, modules = "run", "snd-pcm-oss"
    if fmt == "opl":
        guest_program(a, extra, "kvopl")
        guest_program(a, extra, "kvseq")
        script, modules = "run-opl", "snd-opl3-synth"
    else:
        guest_program(a, extra, "kvplay")
        if fmt == "tones":
            # The tone tests: 2 s at 22,050 Hz mono and at 44,100 Hz stereo, and 10 s
            # at 44,100 Hz stereo, all signed 16-bit.
            make_wav(os.path.join(extra, "mono22.wav"), "s16", 22050, "2", 1)
            make_wav(os.path.join(extra, "stereo44.wav"), "s16", None, "2")
            make_wav(os.path.join(extra, "long44.wav"), "s16", None, "10")
            script, modules = "run-tones", "snd-pcm-oss"
        elif fmt == "es1370":
            # 8,000 Hz is no rate of the card's divider: the driver programs the
            # nearest, 1,411,200 / 176, and its OSS layer resamples to it.
            make_wav(os.path.join(extra, "odd.wav"), "u8", 8000)
            make_wav(os.path.join(extra, "sound.wav"), "s16")
            script = "run-es1370"
        else:
            make_wav(os.path.join(extra, "sound.wav"), fmt)
    shutil.copy(os.path.join(a.source, "guest", script), os.path.join(extra, "run"))
    os.chmod(os.path.join(extra, "run"), 0o755)
    made = subprocess.run(["bash", a.maker, "--probe", "--modules", modules, "--extra", extra, a.images,
                           iso + ".part"], capture_output=True, text=True)
    if made.returncode != 0:
        fail("the CD maker failed:\n" + made.stdout + made.stderr)
    os.rename(iso + ".part", iso)


def boot(a, case, fmt, card, env, wants=("KELVO-SND", "KVPLAY done", "KVSND midi sent"), megs=128, fresh=True,
         clock=""):
    iso = os.path.join(a.work, "sound-%s.iso" % fmt)
    if not os.path.exists(iso):
        fail(iso + " is missing: the iso case runs first")
    work = os.path.join(a.work, case)
    if fresh:
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
    fw = os.path.join(a.images, "firmware")
    with open(os.path.join(work, "sound.rc"), "w") as rc:
        rc.write("romimage: file=%s/bios.bin\nvgaromimage: file=%s/vgabios-stdvga.bin\n" % (fw, fw))
        rc.write("megs: %d\nvga: extension=vbe" % megs)
        rc.write("\npci: enabled=1, chipset=i440fx, slot1=pcivga\n")
        rc.write("display_library: nogui\ncom1: enabled=1, mode=file, dev=com1.out\ninfo: action=ignore\n")
        rc.write("cpu: ips=75000000\nata0-slave: type=cdrom, path=%s, status=inserted\nboot: cdrom\n" % iso)
        if clock:
            rc.write(clock + "\n")
        rc.write(card if card.startswith("es1370") else
                 "sb16: enabled=1, dmatimer=1000000, loglevel=2, log=sb16.log, %s\n" % card)
    run_env = dict(os.environ)
    run_env.update(env)
    try:
        r = subprocess.run([a.prog, "-q", "-f", "sound.rc", "-log", "log.txt"], cwd=work, env=run_env,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=900)
    except subprocess.TimeoutExpired:
        fail("the guest did not power off")
    console = open(os.path.join(work, "com1.out"), errors="replace").read() if os.path.exists(
        os.path.join(work, "com1.out")) else ""
    for want in tuple(wants) + ("KELVO-PROBE-DONE",):
        if want not in console:
            fail("the serial line lacks %r (exit %d):\n%s" % (want, r.returncode, console[-6000:]))
    if r.returncode != 0:
        fail("the guest powered off but the program ended with %d:\n%s" % (r.returncode, r.stderr))
    return work, console


def check_stream(got, want, fmt, what):
    """The played samples must come out whole and in order: before them only the
    silence that a device plays while it waits, after them what the driver played on
    while it stopped the transfer."""
    at = got.find(want)
    if at < 0:
        fail("%s (%d bytes) does not hold the WAV's %d samples bytes in order" % (what, len(got), len(want)))
    lead = got[:at]
    if at % 2:
        fail("%s: the samples start at byte %d, inside a frame" % (what, at))
    silent = bytes([0, 0x80]) * (len(lead) // 2) if fmt == "u16" else bytes(len(lead))
    if lead != silent:
        fail("%s: %d bytes before the samples are not silence" % (what, at))
    print("%s: the WAV's %d bytes at offset %d" % (what, len(want), at))


def check_tail(got, end, want, what):
    """After the stream's last frame (at `end`) only silence: nothing of it plays a
    second time."""
    tail = got[end:]
    if tail.strip(b"\0"):
        first = len(tail) - len(tail.lstrip(b"\0"))
        again = any(tail[i:i + 64] in want for i in range(first - first % 4, len(tail) - 64, 64))
        fail("%s: %d bytes after the stream's end, %d of them not silence from byte %d on%s" %
             (what, len(tail), len(tail.strip(b"\0")), first, ", from the stream again" if again else ""))
    print("%s: %d bytes of silence after the stream" % (what, len(tail)))


def play_times(console):
    """The guest's time of each play, by device, in order."""
    out = []
    for line in console.splitlines():
        words = line.split()
        if len(words) >= 6 and words[0] == "KVPLAY" and words[2:4] == ["played", "in"]:
            out.append((words[1], float(words[4])))
    return out


def check_times(console, want_seconds, count, slack=0.05, longer=False):
    """With `longer` the play may take longer than the tone: on a clock that follows the
    host the guest's time is the host's, which a loaded host stretches."""
    times = play_times(console)
    print("the guest's play times: %s" % times)
    if len(times) != count:
        fail("the guest reports %d plays, not %d:\n%s" % (len(times), count, console[-4000:]))
    for device, t in times:
        # From the first write to the drain's end: the card's pace must be the tone's.
        if not want_seconds - slack <= t <= (float("inf") if longer else want_seconds + slack):
            fail("%s played %.2f s of sound in %.3f s of the guest's time" % (device, want_seconds, t))


def start_pulse(work):
    """A PulseAudio server of the run's own with a null sink, which plays in real time,
    and a recorder of what the sink plays; None without PulseAudio."""
    for tool in ("pulseaudio", "parec"):
        if not shutil.which(tool):
            return None
    sock = os.path.join(work, "pulse.sock")
    env = dict(os.environ, HOME=work, PULSE_RUNTIME_PATH=os.path.join(work, "pulse-runtime"),
               PULSE_SERVER="unix:" + sock)
    server = subprocess.Popen(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                               "--use-pid-file=no", "-L", "module-null-sink sink_name=kvnull rate=44100 "
                               "format=s16le channels=2", "-L", "module-native-protocol-unix socket=%s "
                               "auth-anonymous=1" % sock], env=env, stdout=subprocess.DEVNULL,
                              stderr=open(os.path.join(work, "pulse.log"), "w"))
    for _ in range(100):
        if os.path.exists(sock) and subprocess.run(["pactl", "info"], env=env, capture_output=True).returncode == 0:
            break
        time.sleep(0.1)
    else:
        server.terminate()
        return None
    recorder = subprocess.Popen(["parec", "-d", "kvnull.monitor", "--format=s16le", "--rate=44100", "--channels=2",
                                 "--raw"], env=env, stdout=open(os.path.join(work, "pulse.raw"), "wb"),
                                stderr=subprocess.DEVNULL)
    return env, [recorder, server]


def shipped_clock(a):
    for line in open(a.shipped_rc):
        if line.startswith("clock:"):
            return line.strip()
    fail("%s has no clock line" % a.shipped_rc)


def run_tones(a, case):
    """The tones at the card's rate: the guest's time of each play, the samples whole in
    the host's stream, nothing after them played twice, and no overflow of the host's
    ring. The pulse cases play into a PulseAudio null sink, an output that plays in real
    time, under the clock the Linux CD ships with: the card's pace must follow the sink's,
    and the guest's time of the play is the tone's length."""
    card, _, which = case.partition("-")
    megs, wavs, seconds = {"dac1-default": (72, ["mono22"], 2.0), "dac1": (96, ["mono22"], 2.0), "44k": (128, ["stereo44", "stereo44"], 2.0),
                           "long": (160, ["long44"], 10.0), "pulse": (160, ["long44"], 10.0),
                           "pulse-dac1": (192, ["long44"], 10.0)}[which]
    if card == "es1370":
        config = "es1370: enabled=1\ninfo: action=report\n"
    else:
        config = "wavemode=1"
    work = os.path.join(a.work, case)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    procs, slack, clock = [], 0.05, ""
    if which.startswith("pulse"):
        pulse = start_pulse(work)
        if not pulse:
            skip("no PulseAudio server (pulseaudio, parec) to play in real time")
        env, procs = pulse
        env = {k: env[k] for k in ("PULSE_SERVER", "PULSE_RUNTIME_PATH")}
        env["SDL_AUDIODRIVER"] = "pulseaudio"
        stream = os.path.join(work, "pulse.raw")
        # The machine a user starts: the guest's clock follows the host's. The sink plays
        # in real time, so the guest cannot finish the tone sooner than its length; the
        # tone whole in the sink's recording says it came through without a gap.
        clock = shipped_clock(a)
        slack = 0.1
    else:
        stream = os.path.join(work, "disk.raw")
        env = {"SDL_AUDIODRIVER": "disk", "SDL_DISKAUDIOFILE": stream,
               # Slower than the device's own pace, so that the emulated card stays
               # ahead of it and the stream has no gaps.
               "SDL_DISKAUDIODELAY": "40" if seconds > 5 else "150"}
    try:
        work, console = boot(a, case, "tones", config, env, ("KVPLAY done",), megs, fresh=False, clock=clock)
    finally:
        time.sleep(0.5)
        for pr in procs:
            pr.terminate()
            pr.wait(timeout=10)
    check_times(console, seconds, len(wavs), slack, longer=bool(clock))
    got = open(stream, "rb").read()
    at = 0
    for name in wavs:
        want = wav_samples(os.path.join(a.work, "extra-tones", name + ".wav"))
        found = got.find(want, at)
        if found < 0:
            fail("the host's stream (%d bytes) lacks %s's %d bytes whole after byte %d" % (len(got), name, len(want), at))
        print("%s: whole at byte %d" % (name, found))
        at = found + len(want)
    check_tail(got, at, want, "the host's stream")
    log = open(os.path.join(work, "log.txt"), errors="replace").read()
    if "Output buffer overflow" in log:
        fail("the log reports an overflow of the host's ring")


def check_smf(data, notes=(b"\x90\x3c\x64", b"\x80\x3c\x00", b"\x90\x3e\x64", b"\x80\x3e\x00")):
    if data[:14] != b"MThd\x00\x00\x00\x06\x00\x00\x00\x01\x01\x80":
        fail("the MIDI file's header is %r" % data[:14])
    if data[14:18] != b"MTrk":
        fail("the MIDI file has no track")
    length = struct.unpack(">I", data[18:22])[0]
    track = data[22:]
    if len(track) != length:
        fail("the track says %d bytes and holds %d" % (length, len(track)))
    if b"\xff\x51\x03\x07\xa1\x20" not in track:
        fail("the track has no tempo of 500000")
    if not track.endswith(b"\xff\x2f\x00"):
        fail("the track does not end with end-of-track")
    # The events with their delta times: each note message must be there.
    for note in notes:
        if note not in track:
            fail("the track lacks the message %s" % note.hex())


def smf_channel_messages(data):
    """The channel messages of a one-track standard MIDI file, in order (meta events and
    delta times left out)."""
    track, at, out = data[22:], 0, []
    while at < len(track):
        while track[at] & 0x80:  # the delta time
            at += 1
        at += 1
        status = track[at]
        if status == 0xFF:
            at += 3 + track[at + 2]
            continue
        n = 1 if status >> 4 in (0xC, 0xD) else 2
        out.append(bytes(track[at:at + 1 + n]))
        at += 1 + n
    return out


def run_opl(a):
    work, console = boot(a, "opl", "opl", "midimode=2, midi=out.mid", {},
                         ("KVOPL notes written", "KVOPL emulator port: SB16 Emulator for Kelvo", "KVSEQ done"))
    if "KVOPL seq" not in console or "OPL3 FM" not in console:
        fail("the guest's sequencer lists no OPL3 FM synthesiser:\n" + console[-6000:])
    data = open(os.path.join(work, "out.mid"), "rb").read()
    check_smf(data, notes=())
    got = smf_channel_messages(data)
    print("the MIDI file holds %s" % " ".join(m.hex() for m in got))
    # The raw writes: F-number 363 in block 4 is note 60, 580 in block 4 note 68, 363 in
    # block 5 note 72; each FM channel gets a MIDI channel of its own, in the order
    # keyed on.
    raw = [bytes([0x90 | ch, note, 0x7F]) for ch, note in ((0, 60), (1, 68), (2, 72))]
    raw = [m for on in raw for m in (on, bytes([on[0] - 0x10, on[1], 0]))]
    if got[:6] != raw:
        fail("the raw FM writes gave the notes %s" % " ".join(m.hex() for m in got[:6]))
    # The driver plays C, E and G with its F-number table, whose C (343 in block 4,
    # 260.2 Hz) lies just below middle C's 261.6 Hz: the card hears B, D sharp and F
    # sharp. Each note is keyed on and off on one FM channel, with the level it wrote.
    played = got[6:]
    pairs = [played[i:i + 2] for i in range(0, len(played), 2)]
    notes = [p[0][1] for p in pairs if len(p) == 2 and p[0][0] >> 4 == 9 and p[0][2] == 0x7F and
             p[1] == bytes([p[0][0] - 0x10, p[0][1], 0])]
    if notes != [59, 63, 66] or len(pairs) != 3:
        fail("the sequencer's notes gave %s" % " ".join(m.hex() for m in played))


def run_es1370(a):
    disk = os.path.join(a.work, "es1370", "disk.raw")
    work, console = boot(a, "es1370", "es1370", "es1370: enabled=1\ninfo: action=report\n",
                         {"SDL_AUDIODRIVER": "disk", "SDL_DISKAUDIOFILE": disk, "SDL_DISKAUDIODELAY": "150"},
                         ("KVPLAY /extra/odd.wav", "KVPLAY /extra/sound.wav rate=44100", "KVPLAY done"))
    if not any("KELVO-SND" in l and "ENS1370" in l for l in console.splitlines()):
        fail("the guest lists no ES1370 card:\n" + console[-6000:])
    log = open(os.path.join(work, "log.txt"), errors="replace").read()
    # The divider the driver chose for each rate, as the card reads it back.
    for info in ("DAC2: freq = 8018, nchannels 1, fmt 8, shift 0", "DAC2: freq = 44100, nchannels 2, fmt 16, shift 2"):
        if info not in log:
            fail("the log lacks %r" % info)
    want = wav_samples(os.path.join(a.work, "extra-es1370", "sound.wav"))
    check_stream(open(disk, "rb").read(), want, "s16", "the disk-audio file")


def main():
    p = argparse.ArgumentParser()
    for opt in ("--case", "--prog", "--maker", "--images", "--work", "--source", "--shipped-rc"):
        p.add_argument(opt, default="")
    a = p.parse_args()
    if not os.path.exists(os.path.join(a.images, "linux-i386", "vmlinuz")) or not os.path.exists(a.maker):
        skip("no guest images or no CD maker")
    os.makedirs(a.work, exist_ok=True)
    kind, _, fmt = a.case.partition("-")
    if kind == "iso":
        make_iso(a, fmt)
        return
    if kind == "opl":
        return run_opl(a)
    if a.case.startswith("es1370-") or a.case.startswith("sb16-"):
        return run_tones(a, a.case)
    if kind == "es1370":
        return run_es1370(a)
    if kind == "voc":
        fmt = "u8"
    want = wav_samples(os.path.join(a.work, "extra-" + fmt, "sound.wav"))
    # The stream the card takes from the guest: 16-bit in both cases.
    width = "u16" if fmt == "u8" else "s16"
    if fmt == "u8":
        want = widened(want)
    if kind == "disk":
        disk = os.path.join(a.work, a.case, "disk.raw")
        work, _ = boot(a, a.case, fmt, "wavemode=1, midimode=3, midi=out.mid",
                    {"SDL_AUDIODRIVER": "disk", "SDL_DISKAUDIOFILE": disk,
                     # Slower than the device's own pace, so that the emulated card
                     # stays ahead of it and the stream has no gaps.
                     "SDL_DISKAUDIODELAY": "150"})
        check_stream(open(disk, "rb").read(), to_host(want, width), "s16", "the disk-audio file")
        if open(os.path.join(work, "out.mid"), "rb").read() != MIDI_NOTES:
            fail("the raw MIDI file holds %s" % open(os.path.join(work, "out.mid"), "rb").read().hex())
    elif kind == "raw":
        work, _ = boot(a, a.case, fmt, "wavemode=3, wave=out.raw, midimode=2, midi=out.mid", {})
        check_stream(open(os.path.join(work, "out.raw"), "rb").read(), want, width, "the raw wave file")
        check_smf(open(os.path.join(work, "out.mid"), "rb").read())
    elif kind == "voc":
        work, _ = boot(a, a.case, fmt, "wavemode=2, wave=out.voc", {})
        voc = open(os.path.join(work, "out.voc"), "rb").read()
        if voc[:20] != b"Creative Voice File\x1a":
            fail("the VOC file's header is %r" % voc[:20])
        stat = subprocess.run(["sox", os.path.join(work, "out.voc"), "-n", "stat"], capture_output=True, text=True)
        if stat.returncode != 0:
            fail("sox cannot read the VOC file:\n" + stat.stderr)
        samples = [l for l in stat.stderr.splitlines() if l.startswith("Samples read:")]
        n = int(samples[0].split()[-1]) if samples else -1
        # The driver plays on a little after the end while it stops the transfer.
        if n < len(want) // 2:
            fail("sox reads %d samples from the VOC file, fewer than the WAV's %d:\n%s" % (n, len(want) // 2, stat.stderr))
        got = bytearray()
        at = 26
        while at + 4 <= len(voc) and voc[at] != 0:
            kind_byte, size = voc[at], voc[at + 1] | voc[at + 2] << 8 | voc[at + 3] << 16
            body = voc[at + 4:at + 4 + size]
            if kind_byte == 9:
                rate, bits, channels, codec = struct.unpack("<IBBH", body[:8])
                if (rate, bits, channels, codec) != (11025, 16, 1, 4):
                    fail("a sound block says %d Hz, %d bits, %d channels, codec %d" % (rate, bits, channels, codec))
                got += body[12:]
            at += 4 + size
        check_stream(bytes(got), want, width, "the VOC file's sound blocks")
        print("sox reads %d samples" % n)
    else:
        fail("unknown case " + a.case)


if __name__ == "__main__":
    main()
