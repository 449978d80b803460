"""numpy decoding the same run-length screen block: repeat + table lookup."""
import sys
import time

import numpy as np


def main():
    path, repeats = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 5
    block = open(path, "rb").read()
    headerlen = 2 + int(block[1:2])
    v = np.arange(65536, dtype=np.uint32)
    lut = np.stack([(v >> 8) & 248, (v >> 3) & 252, (v << 3) & 248], axis=1).astype(np.uint8)
    best = 1e9
    for _ in range(repeats):
        t0 = time.perf_counter()
        words = np.frombuffer(block[headerlen:-1], dtype="<u2")
        words = words[: len(words) // 2 * 2]
        pixels = np.repeat(words[1::2], words[0::2])
        image = lut[pixels].reshape(480, 800, 3)
        best = min(best, time.perf_counter() - t0)
    print(f"seconds={best:.6f}")
    print(f"shape={image.shape}")


if __name__ == "__main__":
    main()
