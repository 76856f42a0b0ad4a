#!/usr/bin/env python3
"""Pillow's open + full copy + Lanczos thumbnail into the same box, median of 5 per file.

Prints one line per file: its name, then the median in milliseconds (or "cannot")."""
import statistics
import sys
import time
from pathlib import Path

from PIL import Image

BOX = (1068, 580)


def fit(path):
    with Image.open(path) as im:
        copy = im.copy()
    copy.thumbnail(BOX, Image.LANCZOS)
    return copy


def main(folder):
    for path in sorted(Path(folder).iterdir()):
        try:
            fit(path)  # warm up, and find out whether Pillow reads it at all
        except Exception:
            print(f"{path.name}\tcannot")
            continue
        times = []
        for _ in range(5):
            start = time.perf_counter()
            fit(path)
            times.append((time.perf_counter() - start) * 1000)
        print(f"{path.name}\t{statistics.median(times):.1f}")


if __name__ == "__main__":
    main(sys.argv[1])
