#!/usr/bin/python3
"""Logic session files for the benchmarks, and the peers that read and decode them.

  logic.py gen FILE N          16 logic channels (unitsize 2), N samples: a counter of the
                               sample index over 16, in 4 MB pieces as sigrok writes them
  logic.py gen-uart FILE N     one logic channel "rx" at 10 MHz: 115200-baud UART text
  logic.py numpy FILE          time reading it with zipfile into one numpy array
  logic.py sigrok FILE         time sigrok-cli converting it to its binary output
  logic.py decode FILE         time sigrok-cli decoding rx as UART (115200), rx-data only

Prints "name=value" lines.
"""
import subprocess
import sys
import time
import zipfile

import numpy as np

PIECE = 4 << 20
TEXT = b"The quick brown fox jumps over the lazy dog. 0123456789\n"


def write(path, pieces, device):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        z.writestr("version", "2")
        z.writestr("metadata", "[global]\nsigrok version=0.5.2\n\n[device 1]\ncapturefile=logic-1\n" + device)
        for k, piece in enumerate(pieces):
            z.writestr(f"logic-1-{k + 1}", piece)


def gen(path, n):
    per = PIECE // 2

    def pieces():
        for at in range(0, n, per):
            i = np.arange(at, min(n, at + per), dtype=np.uint64)
            yield ((i >> 4) & 0xFFFF).astype("<u2").tobytes()
    names = "".join(f"probe{k + 1}=D{k}\n" for k in range(16))
    write(path, pieces(), f"total probes=16\nsamplerate=100 MHz\ntotal analog=0\n{names}unitsize=2\n")
    print(f"points={n}")


def gen_uart(path, n):
    # 8N1 frames back to back with two idle bits between them, 10 MHz / 115200 a bit.
    bits = []
    for byte in TEXT:
        bits += [0] + [(byte >> b) & 1 for b in range(8)] + [1, 1, 1]
    pattern = np.repeat(np.array(bits, dtype=np.uint8), 1)
    per_bit = 1e7 / 115200
    period = int(round(len(bits) * per_bit))
    one = pattern[(np.arange(period) / per_bit).astype(np.int64) % len(bits)]

    def pieces():
        for at in range(0, n, PIECE):
            idx = np.arange(at, min(n, at + PIECE)) % period
            yield one[idx].tobytes()
    write(path, pieces(), "total probes=1\nsamplerate=10 MHz\ntotal analog=0\nprobe1=rx\nunitsize=1\n")
    print(f"points={n}")


def read_numpy(path):
    t0 = time.perf_counter()
    with zipfile.ZipFile(path) as z:
        names = sorted((m for m in z.namelist() if m.startswith("logic-1-")), key=lambda m: int(m.rsplit("-", 1)[1]))
        sizes = [z.getinfo(m).file_size for m in names]
        out = np.empty(sum(sizes) // 2, dtype="<u2")
        at = 0
        for m, size in zip(names, sizes):
            out[at:at + size // 2] = np.frombuffer(z.read(m), dtype="<u2")
            at += size // 2
    print(f"seconds={time.perf_counter() - t0:.4f}")
    print(f"samples={out.size}")


def sigrok(args):
    t0 = time.perf_counter()
    subprocess.run(["sigrok-cli", *args], check=True, stdout=subprocess.DEVNULL)
    print(f"seconds={time.perf_counter() - t0:.4f}")


def decode(path):
    t0 = time.perf_counter()
    out = subprocess.run(["sigrok-cli", "-i", path, "-P", "uart:baudrate=115200:rx=rx", "-A", "uart=rx-data"],
                         check=True, capture_output=True, text=True).stdout
    print(f"seconds={time.perf_counter() - t0:.4f}")
    print(f"annotations={len(out.splitlines())}")


if __name__ == "__main__":
    what, path, *rest = sys.argv[1:]
    if what == "gen":
        gen(path, int(rest[0]))
    elif what == "gen-uart":
        gen_uart(path, int(rest[0]))
    elif what == "numpy":
        read_numpy(path)
    elif what == "sigrok":
        sigrok(["-i", path, "-O", "binary"])
    elif what == "decode":
        decode(path)
