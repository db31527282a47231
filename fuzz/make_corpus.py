#!/usr/bin/env python3
"""Writes the seed corpora of the four fuzz targets.

  fuzz/make_corpus.py OUT_DIR

makes OUT_DIR/read, OUT_DIR/roundtrip, OUT_DIR/write and OUT_DIR/inflate. The read and round-trip seeds are the
conformance images of tests/data/pngsuite and small generated streams (every colour type and
bit depth, interlaced or not, each ancillary chunk, split and damaged image data, headers that
promise more than the stream holds), each behind option bytes that pick transformations and
encoder settings. The write seeds are byte strings laid out the way write_fuzzer.cpp reads them; the inflate seeds
zlib streams and generator inputs (inflate_streams).
Only zlib and struct are used, so the seeds do not depend on any other PNG software.
"""
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SUITE = os.path.join(HERE, "..", "tests", "data", "pngsuite", "png")

SIG = b"\x89PNG\r\n\x1a\n"
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}
DEPTHS = {0: (1, 2, 4, 8, 16), 2: (8, 16), 3: (1, 2, 4, 8), 4: (8, 16), 6: (8, 16)}
PASSES = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
          (0, 1, 1, 2)]


def chunk(kind, data=b"", length=None):
    if length is None:
        length = len(data)
    crc = zlib.crc32(kind + data) & 0xFFFFFFFF
    return struct.pack(">I", length) + kind + data + struct.pack(">I", crc)


def ihdr(w, h, depth, ctype, interlace=0):
    return chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, ctype, 0, 0, interlace))


def row_bytes(w, depth, ctype):
    return (w * depth * CHANNELS[ctype] + 7) // 8


def pixels(w, h, depth, ctype, interlace, seed):
    """Filtered image data: rows of a pattern, with filter types cycling through all five."""
    out = bytearray()
    passes = PASSES if interlace else [(0, 0, 1, 1)]
    n = 0
    for x0, y0, dx, dy in passes:
        pw = (w - x0 + dx - 1) // dx if w > x0 else 0
        ph = (h - y0 + dy - 1) // dy if h > y0 else 0
        if pw == 0 or ph == 0:
            continue
        for y in range(ph):
            out.append((n + seed) % 5)
            out += bytes((seed * 7 + y * 13 + i * 29 + n) & 0xFF
                         for i in range(row_bytes(pw, depth, ctype)))
            n += 1
    return bytes(out)


def palette(count, seed=0):
    return bytes((i * 41 + seed) & 0xFF for i in range(3 * count))


def image(w, h, depth, ctype, interlace=0, extra=b"", seed=0, idat_split=0, after=b""):
    data = zlib.compress(pixels(w, h, depth, ctype, interlace, seed), 9)
    out = SIG + ihdr(w, h, depth, ctype, interlace)
    if ctype == 3:
        out += chunk(b"PLTE", palette(min(256, 1 << depth), seed))
    out += extra
    if idat_split:
        for i in range(0, len(data), idat_split):
            out += chunk(b"IDAT", data[i:i + idat_split])
    else:
        out += chunk(b"IDAT", data)
    return out + after + chunk(b"IEND")


def generated_streams():
    """Small streams that reach the decoder's paths one by one."""
    s = {}
    for ctype, depths in DEPTHS.items():
        for depth in depths:
            for interlace in (0, 1):
                for w, h in ((1, 1), (3, 5), (9, 9)):
                    s["gen-%d-%d-%d-%dx%d" % (ctype, depth, interlace, w, h)] = image(
                        w, h, depth, ctype, interlace, seed=w + h)
    # Every ancillary chunk before the image data, and text and time after it.
    text = (chunk(b"tEXt", b"Title\0Hello") + chunk(b"tEXt", b"NoNul") +
            chunk(b"zTXt", b"Comment\0\0" + zlib.compress(b"squeezed " * 40)) +
            chunk(b"zTXt", b"Bad\0\0not a zlib stream") + chunk(b"zTXt", b"Method\0\x01xx"))
    anc = (chunk(b"gAMA", struct.pack(">I", 45455)) + chunk(b"sBIT", b"\x05\x06\x05") +
           chunk(b"cHRM", struct.pack(">8I", 31270, 32900, 64000, 33000, 30000, 60000, 15000,
                                      6000)) +
           chunk(b"pHYs", struct.pack(">IIB", 2835, 2835, 1)) +
           chunk(b"oFFs", struct.pack(">iiB", -5, 7, 0)) +
           chunk(b"tIME", struct.pack(">HBBBBB", 1995, 12, 31, 23, 59, 60)))
    s["anc-rgb"] = image(4, 4, 8, 2, extra=anc + chunk(b"tRNS", struct.pack(">HHH", 1, 2, 3)) +
                         chunk(b"bKGD", struct.pack(">HHH", 9, 8, 7)) + text,
                         after=text + chunk(b"tIME", struct.pack(">HBBBBB", 2000, 1, 1, 0, 0, 0)))
    s["anc-pal"] = image(5, 3, 4, 3, extra=chunk(b"tRNS", b"\x00\x80\xff") + chunk(b"bKGD", b"\x02") +
                         chunk(b"hIST", bytes(32)) + chunk(b"sBIT", b"\x04\x04\x04"))
    s["anc-gray16"] = image(3, 3, 16, 0, extra=chunk(b"gAMA", struct.pack(">I", 100000)) +
                            chunk(b"sBIT", b"\x0c") + chunk(b"tRNS", b"\x01\x02") +
                            chunk(b"bKGD", b"\x80\x00"))
    s["anc-gray2"] = image(7, 2, 2, 0, extra=chunk(b"tRNS", b"\x00\x02") + chunk(b"bKGD", b"\x00\x01"))
    s["anc-ga16"] = image(4, 4, 16, 4, 1, extra=chunk(b"gAMA", struct.pack(">I", 220000)) +
                          chunk(b"bKGD", b"\x12\x34"))
    s["anc-rgba16"] = image(6, 2, 16, 6, extra=chunk(b"sBIT", b"\x0a\x0b\x0c\x0d") +
                            chunk(b"bKGD", struct.pack(">HHH", 1, 2, 3)))
    s["anc-many-texts"] = image(1, 1, 8, 0, extra=b"".join(
        chunk(b"tEXt", b"k%d\0v" % i) for i in range(20)))
    s["anc-unknown"] = image(2, 2, 8, 0, extra=chunk(b"prVt", bytes(9000)))
    # Image data in many one-byte chunks; an empty IDAT after the last one; a stray IDAT.
    s["split-1"] = image(8, 8, 8, 6, idat_split=1)
    s["split-7"] = image(13, 11, 8, 2, 1, idat_split=7)
    s["empty-idat-after"] = image(2, 2, 8, 0, after=chunk(b"IDAT"))
    s["idat-after-text"] = image(2, 2, 8, 0, after=chunk(b"tEXt", b"a\0b") + chunk(b"IDAT", b"x"))
    # A complete second zlib stream in a stray IDAT after the image's.
    s["stray-stream-after"] = image(13, 9, 8, 2, 1, after=chunk(b"IDAT", zlib.compress(bytes(200))))
    # Damaged streams: each reaches one refusal.
    good = image(4, 4, 8, 2)
    s["bad-crc"] = good[:40] + bytes([good[40] ^ 1]) + good[41:]
    s["bad-filter"] = SIG + ihdr(2, 2, 8, 0) + chunk(b"IDAT", zlib.compress(b"\x05\0\0\x00\0\0")) + chunk(b"IEND")
    s["short-data"] = SIG + ihdr(64, 64, 8, 2) + chunk(b"IDAT", zlib.compress(b"\0" * 50)) + chunk(b"IEND")
    s["extra-data"] = SIG + ihdr(1, 1, 8, 0) + chunk(b"IDAT", zlib.compress(b"\0\0\0\0\0")) + chunk(b"IEND")
    s["truncated"] = good[:len(good) - 20]
    s["ascii"] = b"\x89PNG\r\r\n\x1a" + good[8:]
    s["no-ihdr"] = SIG + chunk(b"IDAT", b"x") + chunk(b"IEND")
    s["no-plte"] = SIG + ihdr(1, 1, 8, 3) + chunk(b"IDAT", zlib.compress(b"\0\0")) + chunk(b"IEND")
    s["critical-unknown"] = SIG + ihdr(1, 1, 8, 0) + chunk(b"ABCD", b"") + chunk(b"IEND")
    s["bad-type"] = SIG + ihdr(1, 1, 8, 0) + chunk(b"tEX1", b"") + chunk(b"IEND")
    s["plte-257"] = image(2, 2, 8, 3).replace(chunk(b"PLTE", palette(256)),
                                              chunk(b"PLTE", palette(257)))
    s["plte-empty"] = SIG + ihdr(2, 2, 1, 3) + chunk(b"PLTE") + chunk(b"IDAT", zlib.compress(b"\0\x80\0\x40")) + chunk(b"IEND")
    s["index-past-palette"] = SIG + ihdr(4, 1, 8, 3) + chunk(b"PLTE", palette(2)) + chunk(b"tRNS", b"\x10") + \
        chunk(b"bKGD", b"\x07") + chunk(b"IDAT", zlib.compress(b"\0\x00\x01\xfe\xff")) + chunk(b"IEND")
    s["gamma-zero-product"] = image(3, 3, 16, 2, extra=chunk(b"gAMA", struct.pack(">I", 1)))
    s["gamma-huge"] = image(3, 3, 8, 0, extra=chunk(b"gAMA", struct.pack(">I", 0xFFFFFFFF)))
    # Headers that promise far more than the stream holds.
    s["promise-huge-image"] = SIG + ihdr(0x7FFFFFFF, 0x7FFFFFFF, 16, 6) + chunk(b"IDAT", zlib.compress(b"\0")) + chunk(b"IEND")
    s["promise-wide-row"] = SIG + ihdr(0x3FFFFFFF, 1, 8, 0) + chunk(b"IDAT", zlib.compress(b"\0" * 9)) + chunk(b"IEND")
    s["promise-tall"] = SIG + ihdr(1, 0x7FFFFFFF, 1, 0) + chunk(b"IDAT", zlib.compress(b"\0\0" * 100)) + chunk(b"IEND")
    s["promise-long-text"] = SIG + ihdr(1, 1, 8, 0) + chunk(b"tEXt", b"key\0short", length=0x7FFFFFFF)
    s["promise-long-plte"] = SIG + ihdr(1, 1, 8, 3) + chunk(b"PLTE", palette(2), length=0x7FFFFFFE)
    s["promise-long-trns"] = SIG + ihdr(1, 1, 8, 3) + chunk(b"tRNS", b"\x00", length=0x7FFFFFF0)
    s["promise-long-ztxt"] = SIG + ihdr(1, 1, 8, 0) + chunk(b"zTXt", b"k\0\0x", length=0x7FFFFFFF)
    s["length-over-limit"] = SIG + ihdr(1, 1, 8, 0) + chunk(b"prVt", b"", length=0x80000000)
    s["idat-length-over-limit"] = SIG + ihdr(1, 1, 8, 0) + chunk(b"IDAT", zlib.compress(b"\0\0"), length=0xFFFFFFFF)
    s["bomb"] = SIG + ihdr(4096, 4096, 8, 0) + chunk(b"IDAT", zlib.compress(b"\0" * (4097 * 512), 9)) + chunk(b"IEND")
    return s


def suite_streams():
    out = {}
    for name in sorted(os.listdir(SUITE)):
        if name.endswith(".png"):
            with open(os.path.join(SUITE, name), "rb") as f:
                out[name[:-4]] = f.read()
    return out


# Read options (read_fuzzer.cpp): transformations, extras, read mode, gammas, limits, colour,
# call sequence.
READ_OPTIONS = [
    bytes([0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00]),  # file layout, png_read_image
    bytes([0x01, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00]),  # expand, rows with display rows
    bytes([0x0D, 0x19, 0x26, 0x25, 0xFF, 0x40, 0x00]),  # expand+packing+gray_to_rgb, filler, gamma, passes
    bytes([0x03, 0x38, 0x87, 0x6A, 0x10, 0x80, 0x00]),  # expand+strip16, gamma+background from bKGD, rows()
    bytes([0x00, 0x40, 0x04, 0x00, 0x0F, 0x20, 0x00]),  # dither to 16 colours
    bytes([0x01, 0xC0, 0x14, 0x00, 0x40, 0x10, 0x00]),  # expand, full dither
    bytes([0xF4, 0x05, 0x2D, 0x00, 0x7F, 0x07, 0x00]),  # packing, bgr, swap, invert, shift, rgbx
    bytes([0x01, 0x30, 0x05, 0x03, 0x00, 0x55, 0x00]),  # expand, background unique gamma, need_expand
]

# Call sequences (option 6), each given to a few streams that reach the paths it takes.
CALL_SEQUENCES = [
    bytes([0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02]),  # interlace handling after the first row
    bytes([0x01, 0x01, 0x04, 0x00, 0x00, 0x00, 0x01]),  # requests after png_read_update_info
    bytes([0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08]),  # two rows past the last one
    bytes([0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20]),  # the main record as both records
    bytes([0x08, 0x00, 0x03, 0x00, 0x00, 0x00, 0x40]),  # png_read_rows, png_read_destroy
]
CALL_SEQUENCE_STREAMS = ["gen-2-8-1-9x9", "gen-0-1-1-3x5", "gen-3-4-0-9x9", "split-7",
                         "stray-stream-after", "anc-rgb"]

# Round-trip options: filter choice, level/strategy/interlace/row mode, flush, mem/window/extras.
ROUNDTRIP_OPTIONS = [
    bytes([0x00, 0x0F, 0x00, 0x3F]),
    bytes([0xF8, 0x49, 0x00, 0x3F]),
    bytes([0x04, 0x80, 0x03, 0xC7]),
    bytes([0x06, 0xD1, 0x01, 0x00]),
    bytes([0x58, 0x26, 0x00, 0x7A]),
]


def text_selector(key_len, compression):
    """The byte write_fuzzer.cpp turns into a keyword length (byte % 100) and a compression
    (kTextCompression[byte % 6]: -1, 0, -1, 0, 1, -7); the nearest available when the exact pair
    has no byte."""
    for k in range(256):
        if k % 100 == key_len % 100 and k % 6 == compression:
            return k
    return key_len % 100


def write_seed(width, height, depth_sel, ctype_sel, interlace, valid, num_palette, num_trans,
               texts, settings, layout, how, end):
    """A byte string in the order write_fuzzer.cpp consumes it. texts: (key length,
    compression selector, body); layout: the row-layout byte with its own parameter bytes."""
    b = bytearray()
    b += bytes([0]) + struct.pack(">H", width - 1)
    b += bytes([0]) + struct.pack(">H", height - 1)
    b += bytes([depth_sel, ctype_sel, interlace])
    b += struct.pack(">H", valid)
    b += struct.pack(">H", num_palette) + palette(num_palette)
    b += struct.pack(">H", num_trans) + bytes((i * 17) & 0xFF for i in range(num_trans))
    b += bytes([1]) + struct.pack(">HHHH", 1, 2, 3, 4)           # trans_values
    b += bytes([2]) + struct.pack(">HHHH", 100, 200, 300, 400)   # background
    for v in (18182, 12508, 13160, 25600, 13200, 12000, 24000, 6000, 2400):  # gamma, cHRM
        b += bytes([0]) + struct.pack(">H", v)
    b += bytes([5, 6, 5, 8, 8])                                   # sig_bit
    b += struct.pack(">HBBBBB", 2026, 12, 22, 11, 40, 0)           # mod_time
    b += struct.pack(">IIB", 3780, 3780, 1) + struct.pack(">iiB", 10, -10, 0)
    b += bytes([len(texts)])
    for key_len, compression, body in texts:
        b += bytes([text_selector(key_len, compression)])
        b += struct.pack(">H", len(body)) + b"k" * key_len + body
    b += settings + layout
    ctype = [0, 2, 3, 4, 6][ctype_sel % 5]
    depth = [1, 2, 4, 8, 16][depth_sel % 5]
    b += bytes([how])
    b += bytes((i * 7 + 3) & 0xFF for i in range(row_bytes(width, depth, ctype) * height))
    b += bytes([end])
    return bytes(b)


def write_streams():
    s = {}
    n = 0
    for ctype_sel in range(5):
        for depth_sel in range(5):
            ctype = [0, 2, 3, 4, 6][ctype_sel]
            depth = [1, 2, 4, 8, 16][depth_sel]
            if depth not in DEPTHS[ctype]:
                continue
            for interlace in (0, 1):
                n += 1
                s["w-%d-%d-%d" % (ctype, depth, interlace)] = write_seed(
                    5 + n % 7, 3 + n % 5, depth_sel, ctype_sel, interlace, 0x3FF,
                    1 << min(depth, 8) if ctype == 3 else 0, 2 if ctype == 3 else 0,
                    [(4, 0, b"hello world"), (5, 1, b"compressed " * 30)],
                    bytes([0x00, 0x00]), bytes([0x00]), n % 3, n % 4)
    # Keywords of every length around the limits, compressions the writer must correct.
    s["w-keywords"] = write_seed(4, 2, 3, 0, 0, 0, 0, 0,
                                 [(0, 1, b"empty key"), (1, 1, b"x"), (79, 0, b""), (80, 3, b"y"),
                                  (81, 4, b"z" * 100)], bytes([0x00, 0x00]), bytes([0x00]), 0, 1)
    # Settings and row layouts: every filter, levels, windows, flushes, packing, filler, shift.
    s["w-settings"] = write_seed(9, 7, 3, 1, 1, 0, 0, 0, [],
                                 bytes([0xF1, 0xF8, 9, 9, 1, 7, 0x05, 2]), bytes([0x00]), 1, 0)
    s["w-packing"] = write_seed(11, 3, 1, 0, 0, 0, 0, 0, [], bytes([0x00, 0x00]), bytes([0x01]),
                                2, 0)
    s["w-filler"] = write_seed(6, 4, 3, 1, 0, 0, 0, 0, [], bytes([0x00, 0x00]), bytes([0x0A]),
                               0, 0)
    s["w-shift"] = write_seed(6, 4, 4, 4, 0, 0x02, 0, 0, [], bytes([0x00, 0x00]),
                              bytes([0x10, 10, 10, 10, 10, 10]), 0, 0)
    s["w-palette-missing"] = write_seed(2, 2, 0, 2, 0, 0, 0, 0, [], bytes([0x00, 0x00]),
                                        bytes([0x00]), 0, 0)
    s["w-palette-300"] = write_seed(2, 2, 3, 2, 0, 0x08, 299, 299, [], bytes([0x00, 0x00]),
                                    bytes([0x00]), 0, 0)
    return s


def inflate_streams():
    """Seeds of the inflater target: zlib streams of every level and strategy, cut, damaged and
    followed by more bytes, and inputs of the block generator, each behind the eight bytes that
    choose how the stream is fed (inflate_fuzzer.cpp)."""
    def how(byte, row, strip, seed):
        return bytes([byte]) + struct.pack(">HBI", row, strip, seed)

    raw = bytearray()
    for i in range(6000):
        raw.append((i * 7 + (i // 97) * 13) & 0xFF if i % 5 else (raw[i - 97] if i >= 97 else 3))
    seeds = {}
    k = 0
    for level in (0, 1, 6, 9):
        for strategy in (zlib.Z_DEFAULT_STRATEGY, zlib.Z_FILTERED, zlib.Z_HUFFMAN_ONLY, zlib.Z_RLE,
                         zlib.Z_FIXED):
            for size in (0, 300, 6000):
                c = zlib.compressobj(level, zlib.DEFLATED, 15, 8, strategy)
                z = c.compress(bytes(raw[:size])) + c.flush()
                variants = {"whole": z, "cut": z[: len(z) * 2 // 3], "more": z + b"\x01\x02",
                            "flip": z[:len(z) // 2] + bytes([z[len(z) // 2] ^ 0x10]) + z[len(z) // 2 + 1:]}
                for name, v in variants.items():
                    byte = (k * 37) & 0x5F  # every way of feeding; the generator bit left clear
                    seeds["z-l%d-s%d-%d-%s" % (level, strategy, size, name)] = (
                        how(byte, 1 + k % 300, k % 5, k * 2654435761 & 0xFFFFFFFF) + v)
                    k += 1
    for g in range(40):
        body = bytes(((g * 131 + j * 29) ^ (j >> 3)) & 0xFF for j in range(64 + g * 8))
        seeds["gen-%d" % g] = how(0x20 | ((g * 11) & 0x5F), 1 + g * 7, g % 4, g * 40503) + body
    return seeds


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_corpus.py OUT_DIR")
    out = sys.argv[1]
    streams = dict(suite_streams())
    streams.update(generated_streams())
    targets = {"read": {}, "roundtrip": {}, "write": write_streams(), "inflate": inflate_streams()}
    for i, (name, data) in enumerate(sorted(streams.items())):
        # Two option sets per stream keep the seeds small; libFuzzer mutates the rest.
        for j in (i % len(READ_OPTIONS), (i * 5 + 3) % len(READ_OPTIONS)):
            targets["read"]["%s-o%d" % (name, j)] = READ_OPTIONS[j] + data
        if name in CALL_SEQUENCE_STREAMS:
            for j, opts in enumerate(CALL_SEQUENCES):
                targets["read"]["%s-s%d" % (name, j)] = opts + data
        k = i % len(ROUNDTRIP_OPTIONS)
        targets["roundtrip"]["%s-o%d" % (name, k)] = ROUNDTRIP_OPTIONS[k] + data
    for target, files in targets.items():
        d = os.path.join(out, target)
        os.makedirs(d, exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
        print("%s: %d seeds in %s" % (target, len(files), d))


if __name__ == "__main__":
    main()
