"""pyvisa-py doing what a capture of CH1 does, the block read in 100000-byte pieces.
Prints the best time of the exchange itself. With "numpy" after the arguments the
time includes making the samples a numpy array of 16-bit codes, as a script does;
with "volts", a float32 array in volts (codes times the header's vertical scale
over the 8-bit steps per division, 25), as a script that plots or measures does."""
import sys
import time

import numpy as np
import pyvisa


def main():
    port, repeats = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 3
    to_numpy = sys.argv[3:4] == ["numpy"]
    to_volts = sys.argv[3:4] == ["volts"]
    rm = pyvisa.ResourceManager("@py")
    inst = rm.open_resource(f"TCPIP0::127.0.0.1::{port}::SOCKET", read_termination="\n",
                            write_termination="\n", timeout=20000)
    inst.query("*IDN?")
    best = 1e9
    for _ in range(repeats):
        t0 = time.perf_counter()
        inst.write(":HEAD ON")
        inst.query(":ACQ1:STAT?")
        inst.write(":ACQ1:MEM?")
        header = inst.read()  # header text
        head = inst.read_bytes(2)
        digits = int(head[1:2])
        length = int(inst.read_bytes(digits))
        remaining = length + 1
        parts = []
        while remaining:
            chunk = inst.read_bytes(min(remaining, 100000))
            parts.append(chunk)
            remaining -= len(chunk)
        data = b"".join(parts)
        if to_numpy:
            codes = np.frombuffer(data, dtype=np.int8, count=length).astype(np.int16)
            assert codes.size == length
        if to_volts:
            vdiv = next(float(e.split(",")[1]) for e in header.split(";") if e.startswith("Vertical Scale,"))
            volts = np.frombuffer(data, dtype=">i2", count=length // 2).astype(np.float32) * np.float32(vdiv / 25)
            assert volts.size == length // 2
        best = min(best, time.perf_counter() - t0)
    print(f"seconds={best:.6f}")
    print(f"bytes={len(data)}")


if __name__ == "__main__":
    main()
