#!/usr/bin/env python3
"""Seeds for inflate_fuzz, made by zlib (raw deflate) and 7z (raw Deflate64 taken out of a zip).

    inflate_seeds.py <corpus folder> <scratch folder>

Each seed is the target's control byte followed by a raw stream; every stream goes in whole and
in small pieces. Blocks of every kind, empty blocks, many short blocks, and streams whose end or
whose block headers fall near the decoder's 64 KiB input buffer edge.
"""
import os
import random
import subprocess
import sys
import zipfile
import zlib

IN_CAP = 64 << 10

corpus, scratch = (os.path.abspath(p) for p in sys.argv[1:3])
rng = random.Random(7)


def text(n):
    words = [b"kelvane", b"quarrion", b"hello", b"patch", b"depot", b"0x1f", b"\n", b"  ", b"archive"]
    out = bytearray()
    while len(out) < n:
        out += rng.choice(words) + b" "
    return bytes(out[:n])


def noise(n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def raw(data, level=6, strategy=zlib.Z_DEFAULT_STRATEGY, flush_every=0, flush=zlib.Z_BLOCK):
    c = zlib.compressobj(level, zlib.DEFLATED, -15, 8, strategy)
    out = b""
    step = flush_every or len(data) or 1
    for i in range(0, len(data), step):
        out += c.compress(data[i : i + step])
        if flush_every:
            out += c.flush(flush)
    return out + c.flush(zlib.Z_FINISH)


def stored_prefix(n):
    """Non-final stored blocks holding n bytes: a stream appended to them stays valid."""
    out = b""
    data = noise(n)
    for i in range(0, n, 65535):
        part = data[i : i + 65535]
        out += bytes([0]) + len(part).to_bytes(2, "little") + (len(part) ^ 0xFFFF).to_bytes(2, "little") + part
    return out


plain = {
    "empty": raw(b""),
    "byte": raw(b"x"),
    "stored": raw(text(3000), level=0),
    "fixed": raw(text(5000), strategy=zlib.Z_FIXED),
    "dynamic": raw(text(20000)),
    "huffman-only": raw(text(8000), strategy=zlib.Z_HUFFMAN_ONLY),
    "rle": raw(b"a" * 3000 + text(500), strategy=zlib.Z_RLE),
    # A sync flush ends in an empty stored block, a partial flush in empty fixed blocks.
    "empty-stored-blocks": raw(text(2000), flush_every=300, flush=zlib.Z_SYNC_FLUSH),
    "empty-fixed-blocks": raw(text(2000), flush_every=300, flush=zlib.Z_PARTIAL_FLUSH),
    "short-dynamic-blocks": raw(text(6000), flush_every=40),
    "short-fixed-blocks": raw(text(3000), strategy=zlib.Z_FIXED, flush_every=25),
}
# Streams that end just short of, at, and just past the input buffer's edge.
for n in (IN_CAP - 40, IN_CAP - 6, IN_CAP - 5, IN_CAP + 3, IN_CAP + 30):
    plain[f"stored-ends-{n}"] = raw(noise(n - 5), level=0)
data = text(400000)
for target in (IN_CAP - 20, IN_CAP + 20):
    lo, hi = 0, len(data)
    while lo < hi:
        mid = (lo + hi) // 2
        if len(raw(data[:mid])) < target:
            lo = mid + 1
        else:
            hi = mid
    plain[f"dynamic-ends-{target}"] = raw(data[:lo])
# Short dynamic blocks whose headers straddle the edge.
tail = raw(text(3000), flush_every=30)
for back in (3, 11, 19, 29):
    plain[f"headers-at-edge-{back}"] = stored_prefix(IN_CAP - back - 5) + tail

# Deflate64 from 7z: the entry's compressed bytes as the local header frames them.
src = os.path.join(scratch, "d64")
os.makedirs(src, exist_ok=True)
files = {
    "text": text(60000),
    "far": (noise(40000) * 3) + b"z" * 70000,
    "edge": noise(IN_CAP - 200) + text(3000),
}
for name, content in files.items():
    with open(os.path.join(src, name), "wb") as f:
        f.write(content)
d64 = {}
archive = os.path.join(scratch, "d64.zip")
if subprocess.run(["7z", "a", "-tzip", "-mm=Deflate64", archive, "."], cwd=src, stdout=subprocess.DEVNULL).returncode == 0:
    with open(archive, "rb") as f:
        whole = f.read()
    for info in zipfile.ZipFile(archive).infolist():
        if info.compress_type != 9:
            continue
        at = info.header_offset
        start = at + 30 + int.from_bytes(whole[at + 26 : at + 28], "little") + int.from_bytes(whole[at + 28 : at + 30], "little")
        d64[info.filename] = whole[start : start + info.compress_size]

# Control byte: bit 0 picks Deflate64, bit 1 reads in pieces of 1 + (byte >> 2).
def pieces(size):
    return ((size - 1) << 2) | 2


def write(name, control, stream):
    with open(os.path.join(corpus, f"inflate-{name}-{control:02x}"), "wb") as f:
        f.write(bytes([control]) + stream)


for name, stream in plain.items():
    for control in (0, pieces(1), pieces(7), pieces(33), pieces(64)):
        write(name, control, stream)
for name in ("empty", "stored", "fixed", "empty-stored-blocks", "headers-at-edge-11"):
    for control in (1, pieces(5) | 1):
        write(name, control, plain[name])
for name, stream in d64.items():
    for control in (1, pieces(1) | 1, pieces(7) | 1, pieces(33) | 1, pieces(64) | 1):
        write(f"d64-{name}", control, stream)
