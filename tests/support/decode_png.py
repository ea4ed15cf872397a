#!/usr/bin/env python3
"""Decodes an 8-bit RGBA PNG file with Python's zlib and prints "WIDTH HEIGHT" and then its
pixels as one line of hexadecimal (row-major, 4 bytes a pixel). Every chunk's CRC, the chunk
order, the zlib stream's checksum and each row's filter are checked; any fault exits non-zero."""
import struct
import sys
import zlib


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def decode(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit("not a PNG signature")
    chunks, pos = [], 8
    while pos < len(data):
        (size,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + size]
        (crc,) = struct.unpack(">I", data[pos + 8 + size:pos + 12 + size])
        if zlib.crc32(kind + body) != crc:
            sys.exit("bad CRC in " + kind.decode("latin-1"))
        chunks.append((kind, body))
        pos += 12 + size
    if not chunks or chunks[0][0] != b"IHDR" or chunks[-1] != (b"IEND", b""):
        sys.exit("IHDR must come first and an empty IEND last")
    width, height, depth, colour, method, filtering, interlace = struct.unpack(
        ">IIBBBBB", chunks[0][1])
    if (depth, colour, method, filtering, interlace) != (8, 6, 0, 0, 0):
        sys.exit("not a non-interlaced 8-bit RGBA image")
    inflater = zlib.decompressobj()
    raw = inflater.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    if not inflater.eof or inflater.unused_data:
        sys.exit("the zlib stream is incomplete or has trailing bytes")
    stride = width * 4
    if len(raw) != height * (stride + 1):
        sys.exit("%d bytes of scanlines, not %d" % (len(raw), height * (stride + 1)))
    pixels, prev = bytearray(), bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        if kind > 4:
            sys.exit("unknown filter %d on row %d" % (kind, y))
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            predictor = (0, a, b, (a + b) // 2, paeth(a, b, c))[kind]
            line[i] = (line[i] + predictor) & 0xFF
        pixels += line
        prev = line
    return width, height, pixels


if __name__ == "__main__":
    with open(sys.argv[1], "rb") as f:
        w, h, px = decode(f.read())
    print(w, h)
    print(px.hex())
