#!/usr/bin/env python3
"""Writes the fuzz targets' seeds into OUT/TARGET/: the text seeds of fuzz/corpus as
they are, and the binary ones (archives, compressed streams, Kermit answers) made
here, the same bytes every time, so that no generated file is kept in git."""
import gzip
import io
import os
import shutil
import struct
import sys
import tarfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

# Heatshrink streams (window 8 / look-ahead 4, wide: 11 / 4) and the Kermit
# receiver's answers, byte for byte.
HEX_SEEDS = {
    "heatshrink": {
        "backref.hs": "84b0d8ac602f0158",
        "far.hs": "8463f8",
        "literals.hs": "84a8596dd64b95a6f0",
        "small.hs": "43b0d883c0",
        "wide.hs": "d4b9596e76fbadcac765b9cbc009900112cb6eb200",
    },
    "kermit": {
        "empty-file.bin": "00013020597e2520402d234e312022212a523b0d012321593f0d01232259400d01232359410d"
                          "01232459420d01232559430d01232659440d01232759450d01232859460d01232959470d"
                          "01232a59480d01232b59490d",
        "long-capas.bin": "03013920597e2520402d2359317e2e217e7e212121212121212121230d012321593f0d0123"
                          "2259400d01232359410d01232459420d01232559430d01232659440d01232759450d",
        "nak.bin": "01013020597e2520402d234e312022212a523b0d0123214e340d",
        "noise.bin": "014b65726d69742072656164790d0a013020597e2520402d234e312022212a523b0d01230123"
                     "21593f0d",
        "whole-larger.bin": "28013020597e2520402d234e312022212a523b0d012321593f0d01232259400d01232359"
                            "410d01232459420d01232559430d01232659440d01232759450d01232859460d012329"
                            "59470d01232a59480d01232b59490d",
        "whole-small.bin": "01013020597e2520402d234e312022212a523b0d012321593f0d01232259400d01232359"
                           "410d01232459420d01232559430d01232659440d01232759450d01232859460d012329"
                           "59470d01232a59480d01232b59490d",
    },
}


def gz(data, level=9):
    return gzip.compress(data, compresslevel=level, mtime=0)


def stored_gz(data):
    packer = zlib.compressobj(0, zlib.DEFLATED, 31)
    return packer.compress(data) + packer.flush()


def tar(members, fmt):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=fmt) as archive:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.mtime = 0
            if isinstance(data, tuple):  # (tar type, link target)
                info.type, info.linkname = data
                archive.addfile(info)
            elif data is None:
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                archive.addfile(info)
            else:
                info.size = len(data)
                info.mode = 0o644
                archive.addfile(info, io.BytesIO(data))
    return out.getvalue()


def dfuse(targets, image_size_with_suffix=False, vendor=0x0483, product=0xDF11, device=0xFFFF):
    """A DfuSe file: targets is a list of element lists, each element (address, bytes)."""
    body = b""
    for elements in targets:
        data = b"".join(struct.pack("<II", address, len(payload)) + payload for address, payload in elements)
        body += (b"Target" + bytes([0, 1, 0, 0, 0]) + b"Pendrix".ljust(255, b"\0")
                 + struct.pack("<II", len(data), len(elements)) + data)
    image_size = 11 + len(body) + (16 if image_size_with_suffix else 0)
    image = b"DfuSe" + bytes([1]) + struct.pack("<I", image_size) + bytes([len(targets)]) + body
    suffix = struct.pack("<HHHH", device, product, vendor, 0x011A) + b"UFD" + bytes([16])
    image += suffix
    return image + struct.pack("<I", ~zlib.crc32(image) & 0xFFFFFFFF)


def coproc_transcript(stack, kermit_answers, verdict):
    """What the boot loader sends in a whole installation, the setup byte first."""
    image = b"Enter Wireless Image No(0-f)" if stack else b"Enter M4 Image No(1-f)"
    send = b"Send NWP firmware(*.rps) " if stack else b"Send MCU firmware(*.rps)"
    menu = b"".join(b"%d %d\r\n" % rate for rate in [(0, 9600), (1, 38400), (2, 230400), (3, 460800),
                                                       (4, 921600), (5, 115200)])
    return (bytes([1 if stack else 0]) + b"\r\nEnter 'U' to continue\r\n" + b"Change UART Baud Rate\r\n"
            + menu + b"UUUBaud Rate was updated successfully!\r\nEnter Next Command\r\n" + image
            + b"\r\n" + send + kermit_answers + verdict)


def heatshrink_literals(data, window=8, lookahead=4):
    """A heatshrink-compressed file ("HSDS" header) holding only literals: a 1 bit and the
    byte for each input byte, most significant bit first."""
    bits = []
    for byte in data:
        bits.append(1)
        bits.extend((byte >> (7 - i)) & 1 for i in range(8))
    bits.extend([0] * (-len(bits) % 8))
    stream = bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))
    return b"HSDS" + bytes([1, window, lookahead]) + stream


def binary_seeds():
    text = b"Pendrix resources: " + bytes(range(256)) + bytes(range(256))[::-1]
    long_dir = "l" * 120 + "/" + "m" * 60 + "/"
    long_tree = [(long_dir.split("/")[0] + "/", None), (long_dir, None), (long_dir + "f.txt", b"long\n")]
    kermit_empty = bytes.fromhex(HEX_SEEDS["kermit"]["empty-file.bin"])[1:]
    pages = bytes(range(256)) * 80
    return {
        "coproc_dialogue": {
            "m4-success.bin": coproc_transcript(False, kermit_empty, b"\r\nUpgradation Successful\r\n"),
            "nwp-success.bin": coproc_transcript(True, kermit_empty, b"\r\nUpgradation Successful\r\n"),
            "m4-failed.bin": coproc_transcript(False, kermit_empty, b"Upgradation Failed"),
            "nwp-nak.bin": coproc_transcript(True, bytes.fromhex(HEX_SEEDS["kermit"]["nak.bin"])[1:], b""),
        },
        "dfu": {
            "one-element.dfu": dfuse([[(0x08000000, pages[:20000])]]),
            "two-targets.dfu": dfuse([[(0x08000000, pages[:8192]), (0x08004000, pages[:100])],
                                      [(0x08010000, pages[:3000])]]),
            "option-bytes.dfu": dfuse([[(0x08002000, pages[:512]), (0x1FFF7800, pages[:48])]]),
            "size-with-suffix.dfu": dfuse([[(0x08000000, pages[:64])]], image_size_with_suffix=True),
            "wildcard-ids.dfu": dfuse([[(0x083FE000, pages[:8192])]], vendor=0xFFFF, product=0xFFFF),
        },
        "gzip": {
            "empty.gz": gz(b""),
            "stored.gz": stored_gz(b"x" * 300),
            "text.gz": gz(text),
            "two-members.gz": gz(b"first member\n") + gz(b"second member\n"),
        },
        "tar_unpack": {
            "ustar.tar": tar([("a/", None), ("a/b/", None), ("a/b/deep.bin", b"deep"), ("a/x.txt", b"hello\n")],
                             tarfile.USTAR_FORMAT),
            "gnu-longname.tar": tar(long_tree + [("a/x.txt", b"hello\n")], tarfile.GNU_FORMAT),
            "traversal.tar": tar([("../escape.txt", b"out\n"), ("/abs/root.txt", b"abs\n"),
                                  ("a/../../up.txt", b"up\n"), ("./ok/./fine.txt", b"ok\n"),
                                  ("..", None), ("b/..", None)], tarfile.USTAR_FORMAT),
            "links.tar": tar([("out-link", (tarfile.SYMTYPE, "/tmp")), ("out-link/x.txt", b"through\n"),
                              ("hard", (tarfile.LNKTYPE, "../../etc/passwd")), ("d/", None),
                              ("d/up", (tarfile.SYMTYPE, "..")), ("d/up/y.txt", b"y\n")], tarfile.USTAR_FORMAT),
            "file-then-dir.tar": tar([("same", b"file\n"), ("same/", None), ("same/inner.txt", b"x\n"),
                                      ("SAME/other.txt", b"y\n")], tarfile.USTAR_FORMAT),
            "ustar.tar.gz": gz(tar([("g/", None), ("g/z.txt", b"zipped " * 40)], tarfile.USTAR_FORMAT)),
            "ustar.tar.hs": heatshrink_literals(tar([("h/", None), ("h/s.txt", b"shrunk\n")],
                                                     tarfile.USTAR_FORMAT)),
        },
        "tar": {
            "ustar.tar": tar([("a/", None), ("a/b/", None), ("a/b/deep.bin", b"deep"), ("a/empty.txt", b""),
                              ("a/x.txt", b"hello\n")], tarfile.USTAR_FORMAT),
            "gnu-longname.tar": tar(long_tree + [("a/x.txt", b"hello\n")], tarfile.GNU_FORMAT),
            "pax.tar": tar(long_tree, tarfile.PAX_FORMAT),
        },
    }


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make-seeds.py OUT")
    out = sys.argv[1]
    corpus = os.path.join(HERE, "corpus")
    for target in os.listdir(corpus):
        shutil.copytree(os.path.join(corpus, target), os.path.join(out, target), dirs_exist_ok=True)
    made = binary_seeds()
    for target, files in HEX_SEEDS.items():
        made.setdefault(target, {}).update({name: bytes.fromhex(text) for name, text in files.items()})
    # pendrix-pack check: the first byte picks the package or card file the rest replaces
    # (0 manifest, 7 session file, 8 installed resource Manifest); a lone byte checks the
    # package as built.
    check = made.setdefault("pack_check", {})
    check["whole-package.bin"] = bytes([0])
    for selector, source in ((0, "update_manifest"), (7, "session_file"), (8, "resource_manifest")):
        folder = os.path.join(corpus, source)
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), "rb") as f:
                check["%d-%s" % (selector, name)] = bytes([selector]) + f.read()
    for target, files in made.items():
        os.makedirs(os.path.join(out, target), exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(out, target, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
