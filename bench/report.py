#!/usr/bin/env python3
"""Puts the loader's medians (Google Benchmark JSON) beside Pillow's (pillow_fit.py output)."""
import json
import sys

FILES = {
    "JPEG 24 MP": "photo24.jpg", "PNG 24 MP": "photo24.png", "WebP 24 MP": "photo24.webp",
    "TIFF 24 MP": "photo24.tif", "HEIC 24 MP": "photo24.heic", "AVIF 24 MP": "photo24.avif",
    "JPEG 2000 24 MP": "photo24.jp2", "BMP 6 MP": "photo6.bmp", "TGA 6 MP": "photo6.tga",
    "PCX 6 MP": "photo6.pcx", "PPM 6 MP": "photo6.ppm", "ICO 6 sizes": "icon.ico",
}


def main(bench_json, pillow_tsv):
    medians = {}
    for b in json.load(open(bench_json))["benchmarks"]:
        if b.get("aggregate_name") == "median" or b.get("run_type") == "iteration":
            name = b.get("run_name", b["name"]).split("/iterations")[0]
            medians.setdefault(name, b["real_time"] * (1e-3 if b["time_unit"] == "us" else 1))
    pillow = dict(line.rstrip("\n").split("\t") for line in open(pillow_tsv) if "\t" in line)

    print("| picture | ours (ms) | same work in-process, the window decoder's threads (ms) | "
          "the same on one thread (ms) | isolation cost, against each | Pillow (ms) | Pillow / ours |")
    print("|---|---|---|---|---|---|---|")
    for label, name in FILES.items():
        ours = medians.get(f"load/{label}")
        alone = medians.get(f"in-process/{label}")
        single = medians.get(f"in-process-1-thread/{label}")
        theirs = pillow.get(name, "?")
        ratio = f"{float(theirs) / ours:.2f}x" if ours and theirs not in ("?", "cannot") else "-"

        def cell(v):
            return f"{v:.1f}" if v else "-"
        cost = " / ".join(f"{ours / floor:.2f}x" if ours and floor else "-" for floor in (alone, single))
        print(f"| {label} | {cell(ours)} | {cell(alone)} | {cell(single)} | {cost} | {theirs} | {ratio} |")
    dct = medians.get("jpeg-dct-decode/JPEG 24 MP")
    ours = medians.get("load/JPEG 24 MP")
    if dct and ours:
        print(f"\nJPEG 24 MP: DCT-scaled decode alone {dct:.1f} ms; our load is {ours / dct:.2f}x that.")
    hit = medians.get("cache-hit")
    if hit is not None:
        print(f"Cache hit: {hit * 1000:.2f} us.")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
