#!/usr/bin/env python3
"""Records real transfers and cuts the seed corpora of the peer-facing fuzz
targets out of them.

Usage: fuzz/record_corpus.py path/to/kavit

Runs the built program on a small generated tree (text, binary and empty
files, a symlink, subdirectories, older destination copies so that deltas
travel) through a remote shell that keeps a copy of both directions of the
channel, then writes, under fuzz/corpus/<target>/:
  flist_recv_fuzz    the sender's file list and everything after it, behind
                     the option and version bytes the target reads first;
  exclude_recv_fuzz  the exclude lists receiving clients sent;
  token_recv_fuzz    each reply of the recorded streams, from its layout to
                     its file checksum;
  multiplex_fuzz     recorded streams cut into data frames, with messages;
  sums_match_fuzz    basis and file pairs from the tree.
"""

import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "fuzz", "corpus")

# The client keeps its end open until the remote shell ends, so the copy of
# its direction is stopped once the far end has ended.
RSH = """#!/bin/sh
[ "$1" = "-l" ] && shift 2
shift
rm -f "$KAVIT_RECORD.fifo"
mkfifo "$KAVIT_RECORD.fifo"
exec 3<&0
tee "$KAVIT_RECORD.up" <&3 > "$KAVIT_RECORD.fifo" &
copy=$!
"$@" < "$KAVIT_RECORD.fifo" | tee "$KAVIT_RECORD.down"
kill $copy 2>/dev/null
"""


def write(path, data, mtime=1600000000):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (mtime, mtime))


def make_tree(top):
    rnd = random.Random(12)
    src, dst = os.path.join(top, "src"), os.path.join(top, "dst")
    text = b"".join(b"line %d of a text file that changes a little\n" % i for i in range(400))
    binary = bytes(rnd.randrange(256) for _ in range(9000))
    write(os.path.join(src, "notes.txt"), text.replace(b"line 200", b"LINE 200"))
    write(os.path.join(dst, "notes.txt"), text, 1500000000)
    write(os.path.join(src, "data.bin"), binary[:4000] + b"inserted" + binary[4000:])
    write(os.path.join(dst, "data.bin"), binary, 1500000000)
    write(os.path.join(src, "empty"), b"")
    write(os.path.join(src, "sub/deeper/small"), b"small file\n")
    write(os.path.join(src, "sub/new.txt"), text[:3000])
    write(os.path.join(src, "core"), b"an excluded name\n")
    os.symlink("notes.txt", os.path.join(src, "link"))
    return src, dst


def record(kavit, top, args, tag):
    rsh = os.path.join(top, "tee-rsh")
    if not os.path.exists(rsh):
        with open(rsh, "w") as f:
            f.write(RSH)
        os.chmod(rsh, 0o755)
    src, dst = make_tree(os.path.join(top, tag))
    rec = os.path.join(top, tag + ".rec")
    env = dict(os.environ, KAVIT_RECORD=rec)
    cmd = [kavit] + args + ["-e", rsh, "--kavit-path", kavit, "localhost:" + src + "/", dst + "/"]
    subprocess.run(cmd, env=env, check=True, stdout=subprocess.DEVNULL, timeout=60)
    with open(rec + ".up", "rb") as f:
        up = f.read()
    with open(rec + ".down", "rb") as f:
        down = f.read()
    return up, down


class reader:
    def __init__(self, data, at=0):
        self.data, self.at = data, at

    def byte(self):
        self.at += 1
        return self.data[self.at - 1]

    def i32(self):
        self.at += 4
        return struct.unpack_from("<i", self.data, self.at - 4)[0]

    def take(self, n):
        self.at += n
        return self.data[self.at - n:self.at]


def skip_list(r):
    """Steps over a file list sent under -r alone, and the io_error word."""
    while True:
        flags = r.byte()
        if flags == 0:
            break
        if flags & 0x20:
            r.byte()
        n = r.i32() if flags & 0x40 else r.byte()
        r.take(n)
        if r.i32() == -1:
            r.take(8)
        if not flags & 0x80:
            r.i32()
        if not flags & 0x02:
            r.i32()
    r.i32()


def replies(down):
    """Each reply of a sending server's stream, from layout to checksum."""
    r = reader(down, 8)
    skip_list(r)
    out = []
    while r.at < len(down):
        index = r.i32()
        if index == -1:
            continue
        start = r.at
        r.take(12)
        while True:
            t = r.i32()
            if t == 0:
                break
            if t > 0:
                r.take(t)
        r.take(16)
        out.append(down[start:r.at])
    return out


def frames(data, rnd):
    out = b""
    at = 0
    while at < len(data):
        n = min(len(data) - at, rnd.choice([1, 4, 100, 4092, 30000]))
        out += struct.pack("<I", (7 << 24) | n) + data[at:at + n]
        at += n
        if rnd.random() < 0.3:
            text = b"a message from the far end\n"
            out += struct.pack("<I", ((7 + rnd.choice([1, 2])) << 24) | len(text)) + text
    return out


def save(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def main():
    kavit = os.path.abspath(sys.argv[1])
    top = tempfile.mkdtemp(prefix="kavit-record-")
    try:
        rnd = random.Random(5)
        # Option bytes of flist_recv_fuzz: 1 links, 2 hard links, 4 owner,
        # 8 group, 16 devices, 32 checksum.
        runs = [
            ("plain", ["-r"], 0x00),
            ("archive", ["-a"], 0x1D),
            ("archive_hard_links", ["-aH"], 0x1F),
            ("checksum", ["-rc"], 0x20),
            ("excludes", ["-r", "--exclude=core", "--include=*.txt", "-C"], 0x00),
        ]
        for tag, args, options in runs:
            up, down = record(kavit, top, args, tag)
            save("flist_recv_fuzz", tag, bytes([options, 0]) + down[8:])
            save("exclude_recv_fuzz", tag, b"\x01" + up[4:])
            if tag in ("plain", "excludes"):
                for i, reply in enumerate(replies(down)):
                    save("token_recv_fuzz", "%s_%d" % (tag, i), b"\x00" + reply)
                save("multiplex_fuzz", tag, bytes([rnd.randrange(256)]) + frames(down, rnd))
        # Option bytes of sums_match_fuzz: 1 full strong sums, 2 compression,
        # 4 a changed set, then the block length's index (8: 700 bytes).
        src, dst = make_tree(os.path.join(top, "pairs"))
        for name, options in (("notes.txt", 0x41), ("data.bin", 0x40), ("notes.txt", 0x4E)):
            with open(os.path.join(dst, name), "rb") as f:
                basis = f.read()[:8000]
            with open(os.path.join(src, name), "rb") as f:
                new = f.read()[:8000]
            seed = bytes([options]) + struct.pack("<H", len(basis)) + basis + new
            save("sums_match_fuzz", "%s_%02x" % (name, options), seed)
        save("sums_match_fuzz", "same_file", bytes([0x41]) + struct.pack("<H", 3000) + basis[:3000])
    finally:
        shutil.rmtree(top)


if __name__ == "__main__":
    main()
