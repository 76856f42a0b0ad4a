#!/usr/bin/env python3
"""Pillow beside our decoder, two ways.

pillow_fit.py FOLDER: the same fit into the bench box, median of 5 per file; one line per
file: its name, then the median in milliseconds (or "cannot").

pillow_fit.py --dct BOX_W BOX_H REPEATS FILE...: the same for any box, the floor the window
benchmark compares with; warm (each file once first), median of REPEATS. One line per file:
its path, then the median in milliseconds (or "cannot").

Both ways do the least work Pillow can do for the fit: a JPEG decoded at the largest DCT scale
that still covers the fit (draft), then a Lanczos reduction to the fitted size."""
import statistics
import sys
import time
from pathlib import Path

from PIL import Image

BOX = (1068, 580)


def fit_inside(w, h, box_w, box_h):
    """The decoder's fit: keep the aspect, never enlarge, round each side."""
    if w <= box_w and h <= box_h:
        return w, h
    scale = min(box_w / w, box_h / h)
    return min(max(round(w * scale), 1), box_w), min(max(round(h * scale), 1), box_h)


def dct_fit(path, box_w, box_h):
    with Image.open(path) as im:
        target = fit_inside(*im.size, box_w, box_h)
        im.draft("RGB", target)  # JPEG only; other formats ignore it
        im.load()
        return im.resize(target, Image.LANCZOS) if im.size != target else im.copy()


def fit(path):
    # With the DCT scale too: decoding every pixel first (a copy, then a thumbnail) would make
    # Pillow slower than it needs to be.
    return dct_fit(path, *BOX)


def main_folder(folder):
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


def main_dct(box_w, box_h, repeats, files):
    for path in files:
        try:
            dct_fit(path, box_w, box_h)
        except Exception:  # a format this Pillow has no plugin for (HEIC)
            print(f"{path}\tcannot", flush=True)
            continue
        times = []
        for _ in range(repeats):
            start = time.perf_counter()
            dct_fit(path, box_w, box_h)
            times.append((time.perf_counter() - start) * 1000)
        print(f"{path}\t{statistics.median(times):.1f}", flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "--dct":
        main_dct(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5:])
    else:
        main_folder(sys.argv[1])
