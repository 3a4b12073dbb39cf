"""Ctrl-C in kelvodbg while the i386 Linux guest boots: once the kernel writes to its serial
line, an interrupt stops the guest with a stop report in protected mode, 'info linux' tells
the processor mode, and 'c' lets the guest go on to its power-off.
    linux_interrupt.py KELVODBG IMAGES
The script waits for what it expects (no guessed delays), so a loaded machine only makes it
slower; without the guest images it reports SKIP."""
import os
import select
import signal
import subprocess
import sys
import time


def main():
    program, images = sys.argv[1], sys.argv[2]
    cd = os.path.join(images, "linux-i386-grub.iso")
    if not os.path.exists(cd) or not os.path.exists(os.path.join(images, "firmware", "bios.bin")):
        print("SKIP: no guest images in " + images)
        return
    with open("machine.rc", "w") as f:
        f.write("romimage: file=%s/firmware/bios.bin\nvgaromimage: file=%s/firmware/vgabios-stdvga.bin\n"
                "megs: 128\nvga: extension=vbe\npci: enabled=1, chipset=i440fx, slot1=pcivga\n"
                "display_library: nogui\ncom1: enabled=1, mode=file, dev=com1.out\n"
                "cpu: ips=75000000\nlog: log.txt\nata0-slave: type=cdrom, path=%s, status=inserted\n"
                "boot: cdrom\n" % (images, images, cd))
    if os.path.exists("com1.out"):
        os.remove("com1.out")
    # Standard error goes to a file: a pipe nobody reads could fill and stop the program.
    err_file = open("stderr.txt", "w+")
    proc = subprocess.Popen([program, "-q", "-f", "machine.rc"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=err_file)
    got = [""]
    end = [time.time() + 1200]

    def read_until(text):
        while text not in got[0]:
            left = end[0] - time.time()
            if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
                raise SystemExit("no %r in:\n%s" % (text, got[0]))
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                raise SystemExit("output ended before %r:\n%s" % (text, got[0]))
            got[0] += chunk.decode(errors="replace")

    def send(line):
        proc.stdin.write(line.encode() + b"\n")
        proc.stdin.flush()

    def serial():
        try:
            with open("com1.out", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    read_until("<kelvo:1> ")
    send("c")
    while "Linux version" not in serial():
        if time.time() > end[0] or proc.poll() is not None:
            raise SystemExit("the kernel never wrote to its serial line:\n" + serial())
        time.sleep(0.2)
    # An interrupt that arrives while the stop is being reported reads as an empty line at
    # the prompt, which would run 'c' again: one is sent, and the prompt awaited.
    proc.send_signal(signal.SIGINT)
    read_until("<kelvo:2> ")
    stop = got[0][got[0].index("<kelvo:1> "):]
    if "Next at t=" not in stop or "(0) [0x" not in stop:
        raise SystemExit("no stop report after Ctrl-C:\n" + stop)
    send("info linux")
    read_until("<kelvo:3> ")
    send("c")
    proc.stdin.close()
    try:
        code = proc.wait(timeout=max(1, end[0] - time.time()))
    except subprocess.TimeoutExpired:
        proc.kill()
        raise SystemExit("the guest did not go on to its power-off:\n" + serial())
    err_file.seek(0)
    err = err_file.read()
    if "Processor mode: " not in err:
        raise SystemExit("'info linux' told no processor mode:\n" + err)
    if "reboot: Power down" not in serial() or code != 0:
        raise SystemExit("exit %d, serial line:\n%s" % (code, serial()))
    with open("log.txt", errors="replace") as f:
        if "Ctrl-C detected in signal handler." not in f.read():
            raise SystemExit("the stop by Ctrl-C is not in the log")


main()
