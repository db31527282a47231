#!/usr/bin/env python3
"""Reference figures for the palette quantiser test: Pillow's median-cut quantize.

Usage: quantize_reference.py IMAGE.ppm COLOURS...

Reads a binary PPM (P6, maxval 255) itself and hands Pillow only the raw RGB samples, so that
Pillow never opens an image file. For each number of colours prints one line
"COLOURS MAE", where MAE is the mean absolute difference, in 8-bit levels over every pixel
and the three channels, between the image and Pillow's quantize(COLOURS) of it.

Exit status 0 on success, 3 when Pillow is missing or would bring a PNG library into this
process (the caller then skips), anything else on a real failure.
"""
import importlib.util
import os
import re
import subprocess
import sys

SKIP = 3


def png_libraries(text):
    """File names in TEXT (ldd output or /proc/self/maps) of shared libraries named *png*."""
    found = set()
    for path in re.findall(r"(/\S+)", text):
        name = os.path.basename(path).lower()
        if "png" in name and ".so" in name and "vorlix" not in name:
            found.add(path)
    return found


def check_process():
    with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
        loaded = png_libraries(maps.read())
    if loaded:
        print("a PNG library is loaded: " + ", ".join(sorted(loaded)), file=sys.stderr)
        sys.exit(SKIP)


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos : pos + 1].isspace():
            pos += 1
        if data[pos : pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        start = pos
        while not data[pos : pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    if fields[0] != b"P6" or int(fields[3]) != 255:
        raise ValueError(path + ": not an 8-bit binary PPM")
    width, height = int(fields[1]), int(fields[2])
    pixels = data[pos + 1 : pos + 1 + 3 * width * height]
    if len(pixels) != 3 * width * height:
        raise ValueError(path + ": truncated")
    return width, height, pixels


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        module_info = importlib.util.find_spec("PIL._imaging")
    except ImportError:
        module_info = None
    if module_info is None or not module_info.origin:
        print("Pillow is not installed", file=sys.stderr)
        return SKIP
    # the compiled module must not link a PNG library: look before it is loaded
    ldd = subprocess.run(["ldd", module_info.origin], capture_output=True, text=True, check=False)
    linked = png_libraries(ldd.stdout)
    if ldd.returncode != 0 or linked:
        print("Pillow's _imaging links " + (", ".join(sorted(linked)) or "?"), file=sys.stderr)
        return SKIP
    from PIL import Image, ImageChops, ImageStat  # pylint: disable=import-outside-toplevel

    check_process()
    width, height, pixels = read_ppm(sys.argv[1])
    image = Image.frombytes("RGB", (width, height), pixels)
    for colours in sys.argv[2:]:
        quantised = image.quantize(int(colours), method=Image.Quantize.MEDIANCUT).convert("RGB")
        means = ImageStat.Stat(ImageChops.difference(image, quantised)).mean
        print(f"{colours} {sum(means) / 3:.4f}")
    check_process()
    return 0


if __name__ == "__main__":
    sys.exit(main())
