#!/usr/bin/env python3
"""One side of bench/rdp: watches a desktop for a while and prints its figures.

    rdp_viewer.py bridge KIV_RDP PARAMS_FILE SECONDS TARGET_PORT RATE
        runs kiv-rdp as the server does and plays the browser's RFB viewer
        (Zlib rectangles; the next incremental update asked for once one has
        arrived, at most RATE times a second, as a browser asks at each
        animation frame); after a warm-up, prints "updates/s rfb-bytes/s
        cpu-seconds-per-minute target-bytes/s"
    rdp_viewer.py process PID SECONDS TARGET_PORT
        prints "cpu-seconds-per-minute target-bytes/s" of process PID
    rdp_viewer.py hold KIV_RDP PARAMS_FILE
        runs kiv-rdp as the server does and opens its session, prints "ready"
        and keeps the session open until killed (bench/drive)

The target's bytes are those that the client's connections to TARGET_PORT
received meanwhile (the kernel's count): what the client had to decode.
"""
import os
import re
import select
import struct
import subprocess
import sys
import time

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


# Seconds of a session that are not measured: the connection and the first
# full update.
WARM_UP = 2


def received(port):
    """Bytes received so far on the connections to 127.0.0.1:port."""
    out = subprocess.run(["ss", "-tinH", "state", "established", "dst", f"127.0.0.1:{port}"],
                         capture_output=True, text=True, check=True).stdout
    return sum(int(n) for n in re.findall(r"bytes_received:(\d+)", out))


class Stream:
    def __init__(self, fd):
        self.fd = fd
        self.buf = bytearray()
        self.total = 0

    def fill(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return False
        chunk = os.read(self.fd, 1 << 20)
        if not chunk:
            raise SystemExit("kiv-rdp s'est arrêté")
        self.buf += chunk
        self.total += len(chunk)
        return True

    def take(self, n):
        while len(self.buf) < n:
            self.fill(30)
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out


def open_bridge(program, params):
    """Starts kiv-rdp and plays the viewer's opening; returns the child, its
    input, its output as a Stream, and the desktop's width and height."""
    child = subprocess.Popen([program, "bridge"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, env={"PATH": "/usr/bin:/bin"})
    send = child.stdin
    send.write(open(params, "rb").read())
    send.flush()
    out = Stream(child.stdout.fileno())
    out.take(12)
    send.write(b"RFB 003.008\n")
    send.flush()
    out.take(2)
    send.write(b"\x01")
    send.flush()
    out.take(4)
    send.write(b"\x01")
    send.flush()
    width, height = struct.unpack(">HH", out.take(4))
    out.take(16)
    out.take(struct.unpack(">I", out.take(4))[0])
    return child, send, out, width, height


def bridge(program, params, seconds, target, rate):
    child, send, out, width, height = open_bridge(program, params)
    send.write(struct.pack(">BxHii", 2, 2, 6, -308))
    request = struct.pack(">BBHHHH", 3, 1, 0, 0, width, height)
    send.write(struct.pack(">BBHHHH", 3, 0, 0, 0, width, height))
    send.flush()

    def update():
        """Reads messages up to the end of one FramebufferUpdate."""
        while True:
            kind = out.take(1)[0]
            if kind == 3:  # ServerCutText
                out.take(struct.unpack(">3xI", out.take(7))[0] & 0x7FFFFFFF)
                continue
            count = struct.unpack(">xH", out.take(3))[0]
            for _ in range(count):
                _, _, w, h, encoding = struct.unpack(">HHHHi", out.take(12))
                if encoding == 6:
                    out.take(struct.unpack(">I", out.take(4))[0])
                elif encoding == 0:
                    out.take(w * h * 4)
                elif encoding == -308:
                    out.take(20)
            return

    period = 1 / rate
    asked = time.monotonic()
    measuring = False
    updates = 0
    begin = asked + WARM_UP
    while True:
        update()
        now = time.monotonic()
        if not measuring and now >= begin:
            measuring = True
            start, updates = now, 0
            cpu_start, target_start, bytes_start = cpu_seconds(child.pid), received(target), out.total
        elif measuring:
            updates += 1
            if now - start >= seconds:
                break
        asked = max(asked + period, now)
        time.sleep(max(0, asked - now))
        send.write(request)
        send.flush()
    elapsed = time.monotonic() - start
    cpu = cpu_seconds(child.pid) - cpu_start
    decoded = received(target) - target_start
    rfb = out.total - bytes_start
    send.close()
    child.wait(timeout=10)
    print(f"{updates / elapsed:.1f} {rfb / elapsed:.0f} {cpu * 60 / elapsed:.2f} "
          f"{decoded / elapsed:.0f}")


def process(pid, seconds, target):
    start, target_start = cpu_seconds(pid), received(target)
    time.sleep(seconds)
    print(f"{(cpu_seconds(pid) - start) * 60 / seconds:.2f} "
          f"{(received(target) - target_start) / seconds:.0f}")


def hold(program, params):
    child, _, out, _, _ = open_bridge(program, params)
    print("ready", flush=True)
    while os.read(out.fd, 1 << 20):
        pass
    child.wait()


if __name__ == "__main__":
    if sys.argv[1] == "bridge":
        bridge(sys.argv[2], sys.argv[3], float(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6]))
    elif sys.argv[1] == "hold":
        hold(sys.argv[2], sys.argv[3])
    else:
        process(int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]))
