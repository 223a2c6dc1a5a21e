#!/usr/bin/env python3
"""Seeds for inflate_fuzz, made by zlib (raw deflate), 7z (raw Deflate64 taken out of a zip) and
the small Deflate64 writer below.

    inflate_seeds.py <corpus folder> <scratch folder>

Each seed is the target's control byte followed by a raw stream; every stream goes in whole and
in small pieces. Blocks of every kind, empty blocks, many short blocks, and streams whose end or
whose block headers fall near the decoder's 64 KiB input buffer edge.

7z never writes a length above 258 or a distance above 32 KiB, so the writer below makes the
Deflate64 streams that do (length code 285 with its 16 extra bits, distance codes 30 and 31). What
each of them decodes to goes into <scratch folder>/long-far/<name>, and the longest such length
and farthest distance into <scratch folder>/long-far/written, one "name length distance" a line:
the inflater's tests decode the seeds against them.
"""
import heapq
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


# Deflate64 streams with what 7z never writes: lengths above 258 (code 285 and its 16 extra bits)
# and distances above 32 KiB (codes 30 and 31), in fixed and dynamic blocks.
LEN_EXTRA = [max(0, (i - 4) // 4) for i in range(28)]  # codes 257..284; 285 is apart
LEN_BASE = [3]
for extra in LEN_EXTRA[:-1]:
    LEN_BASE.append(LEN_BASE[-1] + (1 << extra))
DIST_EXTRA = [max(0, c // 2 - 1) for c in range(32)]
DIST_BASE = [1]
for extra in DIST_EXTRA[:-1]:
    DIST_BASE.append(DIST_BASE[-1] + (1 << extra))
CODE_LENGTH_ORDER = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15]


class Bits:
    """LSB-first, as deflate packs its bits."""

    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def put(self, value, bits):
        self.acc |= value << self.n
        self.n += bits
        while self.n >= 8:
            self.out.append(self.acc & 0xFF)
            self.acc >>= 8
            self.n -= 8

    def code(self, code, length):
        """A Huffman code goes most significant bit first."""
        self.put(int(format(code, f"0{length}b")[::-1], 2), length)

    def align(self):
        if self.n:
            self.put(0, 8 - self.n)

    def finish(self):
        self.align()
        return bytes(self.out)


# A token is a literal byte, or a match (length, distance), or (length, distance, True) to send a
# length below 259 through code 285 too.
def length_symbol(token):
    length = token[0]
    assert 3 <= length <= 65538
    if length > 258 or len(token) > 2:
        return 285, 16, length - 3
    i = max(i for i in range(28) if LEN_BASE[i] <= length)
    return 257 + i, LEN_EXTRA[i], length - LEN_BASE[i]


def distance_symbol(distance):
    assert 1 <= distance <= 65536
    c = max(c for c in range(32) if DIST_BASE[c] <= distance)
    return c, DIST_EXTRA[c], distance - DIST_BASE[c]


def code_lengths(freq, limit):
    """Huffman code lengths of the used symbols, none above `limit` (flattening the counts until
    they fit); a lone symbol gets one bit."""
    used = [s for s, f in enumerate(freq) if f]
    lens = [0] * len(freq)
    if not used:
        return lens
    if len(used) == 1:
        lens[used[0]] = 1
        return lens
    weights = [freq[s] for s in used]
    while True:
        heap = [(w, n, (s,)) for n, (s, w) in enumerate(zip(used, weights))]
        heapq.heapify(heap)
        depth = dict.fromkeys(used, 0)
        n = len(heap)
        while len(heap) > 1:
            w1, _, a = heapq.heappop(heap)
            w2, _, b = heapq.heappop(heap)
            for s in a + b:
                depth[s] += 1
            heapq.heappush(heap, (w1 + w2, n, a + b))
            n += 1
        if max(depth.values()) <= limit:
            for s in used:
                lens[s] = depth[s]
            return lens
        weights = [w // 2 + 1 for w in weights]


def canonical(lens):
    codes = [0] * len(lens)
    code = 0
    for length in range(1, 16):
        for s, l in enumerate(lens):
            if l == length:
                codes[s] = code
                code += 1
        code <<= 1
    return codes


def put_dynamic_header(bits, lit_lens, dist_lens):
    nlen = max(257, max(s for s, l in enumerate(lit_lens) if l) + 1)
    ndist = max(1, max((s for s, l in enumerate(dist_lens) if l), default=0) + 1)
    seq = lit_lens[:nlen] + dist_lens[:ndist]
    rle = []  # (symbol, extra bits, extra value); runs may cross from lengths into distances
    i = 0
    while i < len(seq):
        l = seq[i]
        run = 1
        while i + run < len(seq) and seq[i + run] == l:
            run += 1
        if l == 0 and run >= 3:
            n = min(run, 138)
            rle.append((18, 7, n - 11) if n >= 11 else (17, 3, n - 3))
            i += n
        elif l != 0 and run >= 4:
            n = min(run - 1, 6)
            rle += [(l, 0, 0), (16, 2, n - 3)]
            i += 1 + n
        else:
            rle.append((l, 0, 0))
            i += 1
    freq = [0] * 19
    for sym, _, _ in rle:
        freq[sym] += 1
    assert sum(1 for f in freq if f) >= 2, "the code-length code must be complete"
    cl_lens = code_lengths(freq, 7)
    cl_codes = canonical(cl_lens)
    ncode = max(4, max(i for i, s in enumerate(CODE_LENGTH_ORDER) if cl_lens[s]) + 1)
    bits.put(nlen - 257, 5)
    bits.put(ndist - 1, 5)
    bits.put(ncode - 4, 4)
    for s in CODE_LENGTH_ORDER[:ncode]:
        bits.put(cl_lens[s], 3)
    for sym, extra, value in rle:
        bits.code(cl_codes[sym], cl_lens[sym])
        bits.put(value, extra)


def deflate64(blocks, facts):
    """A raw Deflate64 stream of blocks ("fixed" | "dynamic", tokens) or ("stored", bytes). Adds
    to `facts` the longest length sent above 258 and the farthest distance sent above 32 KiB."""
    bits = Bits()
    for n, (kind, content) in enumerate(blocks):
        bits.put(int(n == len(blocks) - 1), 1)
        if kind == "stored":
            bits.put(0, 2)
            bits.align()
            bits.put(len(content), 16)
            bits.put(len(content) ^ 0xFFFF, 16)
            bits.out += content
            continue
        lit_freq = [0] * 288
        dist_freq = [0] * 32
        lit_freq[256] = 1
        for t in content:
            if isinstance(t, int):
                lit_freq[t] += 1
            else:
                lit_freq[length_symbol(t)[0]] += 1
                dist_freq[distance_symbol(t[1])[0]] += 1
        if kind == "fixed":
            bits.put(1, 2)
            lit_lens = [8] * 144 + [9] * 112 + [7] * 24 + [8] * 8
            dist_lens = [5] * 32
        else:
            bits.put(2, 2)
            lit_lens = code_lengths(lit_freq[:286], 15)
            dist_lens = code_lengths(dist_freq, 15)
            put_dynamic_header(bits, lit_lens, dist_lens)
        lit_codes = canonical(lit_lens)
        dist_codes = canonical(dist_lens)
        for t in content:
            if isinstance(t, int):
                bits.code(lit_codes[t], lit_lens[t])
                continue
            sym, extra, value = length_symbol(t)
            bits.code(lit_codes[sym], lit_lens[sym])
            bits.put(value, extra)
            dsym, dextra, dvalue = distance_symbol(t[1])
            bits.code(dist_codes[dsym], dist_lens[dsym])
            bits.put(dvalue, dextra)
            if sym == 285 and t[0] > 258:
                facts["length"] = max(facts["length"], t[0])
            if dsym >= 30:
                facts["distance"] = max(facts["distance"], t[1])
        bits.code(lit_codes[256], lit_lens[256])
    return bits.finish()


def decoded(blocks):
    out = bytearray()
    for kind, content in blocks:
        if kind == "stored":
            out += content
            continue
        for t in content:
            if isinstance(t, int):
                out.append(t)
                continue
            length, distance = t[0], t[1]
            start = len(out) - distance
            assert start >= 0
            # An overlapping copy repeats the last `distance` bytes.
            out += (out[start:] * (length // distance + 1))[:length]
    return bytes(out)


def history(literals, size):
    """Literals, then matches at mixed distances and lengths up to `size` bytes of output: far
    matches then copy something other than one repeated stretch."""
    tokens = list(noise(literals))
    have = literals
    while have < size:
        if rng.random() < 0.3:
            tokens.append(rng.getrandbits(8))
            have += 1
        length = rng.randint(3, 600)
        tokens.append((length, rng.randint(1, min(have, 65536))))
        have += length
    return tokens, have


tokens, have = history(2048, 80000)
tokens += [
    (65538, 65536),  # the longest length at the farthest distance
    (259, 32769),  # the shortest length past 258, code 30's nearest distance
    (258, 49152),  # code 284's longest, code 30's farthest
    (4000, 49153),  # code 31's nearest
    (3, 40000, True),  # code 285 with extra bits 0
    (258, 100, True),
    (65538, 1),  # one byte over and over
    (1000, 7),  # an overlapping copy
]
have += 65538 + 259 + 258 + 4000 + 3 + 258 + 65538 + 1000
# Past the decoder's 1 MiB window, so it slides with far matches on both sides.
while have < 1400000:
    tokens.append(rng.getrandbits(8))
    length = rng.randint(30000, 65538)
    tokens.append((length, rng.randint(32769, 65536)))
    have += 1 + length
third = (len(tokens) - 2048) // 3
cut1, cut2 = 2048 + third, 2048 + 2 * third
made = {
    "long-far-fixed": [("fixed", tokens)],
    "long-far-dynamic": [("dynamic", tokens)],
    # Matches reach back across blocks of every kind.
    "long-far-blocks": [
        ("dynamic", tokens[:cut1]),
        ("stored", noise(1000)),
        ("fixed", tokens[cut1:cut2]),
        ("dynamic", tokens[cut2:]),
    ],
    "long-far-small": [
        ("fixed", list(noise(16)) + [(3000, 16), (5000, 2999), (30000, 7001), (30000, 37000), (65538, 65536), (300, 49153)])
    ],
}
written = os.path.join(scratch, "long-far")
os.makedirs(written, exist_ok=True)
d64_made = {}
with open(os.path.join(written, "written"), "w") as listing:
    for name, blocks in made.items():
        facts = {"length": 0, "distance": 0}
        d64_made[name] = deflate64(blocks, facts)
        with open(os.path.join(written, name), "wb") as f:
            f.write(decoded(blocks))
        listing.write(f"{name} {facts['length']} {facts['distance']}\n")

# Control byte: bit 0 picks Deflate64, bit 1 reads in pieces of 1 + (byte >> 2). Deflate64 always
# compares a whole read with one in those pieces.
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
for name, stream in d64_made.items():
    for control in (pieces(1) | 1, pieces(7) | 1, pieces(33) | 1, pieces(64) | 1):
        write(name, control, stream)
