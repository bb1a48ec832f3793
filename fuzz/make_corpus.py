#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<name>/.

A few small, valid or nearly valid inputs per target, from which the fuzzer
mutates. Run it again after changing it; the files are committed, and the
fuzz script runs the targets on scratch copies so that they never grow here.
"""
import hashlib
import os
import shutil

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def uvarint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def b58(data):
    n = int.from_bytes(data, "big")
    out = ""
    while n > 0:
        n, r = divmod(n, 58)
        out = ALPHABET[r] + out
    zeros = len(data) - len(data.lstrip(b"\0"))
    return "1" * zeros + out


def sha256_mh(data):
    return b"\x12\x20" + hashlib.sha256(data).digest()


def field(num, wire, payload):
    key = uvarint(num << 3 | wire)
    if wire == 2:
        return key + uvarint(len(payload)) + payload
    return key + payload


def pblink(mh, name, size):
    return field(1, 2, mh) + field(2, 2, name.encode()) + field(3, 0, uvarint(size))


def pbnode(links, data=None):
    out = b"".join(field(2, 2, l) for l in links)
    if data is not None:
        out += field(1, 2, data)
    return out


def set_header(version=1, fanout=256, seed=0x12345678):
    msg = field(1, 0, uvarint(version)) + field(2, 0, uvarint(fanout))
    msg += field(3, 5, seed.to_bytes(4, "little"))
    return uvarint(len(msg)) + msg


EMPTY = sha256_mh(b"")
FILE_DATA = b"\x08\x02\x12\x03abc\x18\x03"
DIR_DATA = b"\x08\x01"
V1 = uvarint(1) + uvarint(0x70) + EMPTY

SEEDS = {
    "multihash": [
        EMPTY,
        b"\x11\x14" + hashlib.sha1(b"").digest(),
        b"\x14\x40" + hashlib.sha3_512(b"").digest(),
        b"\x05\x01\x05",
        b"\x12\x20\xaa",
    ],
    "base58": [b"", b"\0\0\x01", b"\x39", EMPTY, b58(EMPTY).encode(), b"11z21"],
    "cid_cast": [
        EMPTY,
        V1,
        b"\x00\x55" + EMPTY,
        uvarint(1) + uvarint(1 << 63) + EMPTY,
        b"\x02" + EMPTY,
    ],
    "cid_decode": [
        b58(EMPTY).encode(),
        ("z" + b58(V1)).encode(),
        ("z" + b58(b"\x00\x55" + EMPTY)).encode(),
        b"z",
        b"Qm0fTbBqBPQ7VNxZEYEj14VmRuZBkqFbiwReogJgS1zR1n",
    ],
    "dshelp": [
        EMPTY,
        V1,
        b"/CIQAAAAA",
        b"CIQ\r\nAB",
        b"ab",
    ],
    "dskey": [
        b"",
        b"//a//b//",
        b"/a/b/../../../c",
        b"blocks\0/ABC",
        b"x/a:b:c/./..\0..",
    ],
    "pbnode": [
        b"",
        pbnode([pblink(EMPTY, "a", 10)], DIR_DATA),
        field(1, 2, b"x") + field(2, 2, pblink(EMPTY, "", 0)) + b"\x18\x05",
        b"\x2b\x08\x01\x2c" + pbnode([], b""),
        b"\x0a\x05\x01",
    ],
    "dagnode": [
        b"",
        pbnode([pblink(EMPTY, "b", 3), pblink(EMPTY, "a", 5), pblink(EMPTY, "B", 0)], FILE_DATA),
        pbnode([pblink(EMPTY, "", 0)] * 3, set_header(1, 2)),
        pbnode([pblink(b"\x12\x20\xaa", "x", 1)]),
    ],
    "unixfs": [
        FILE_DATA,
        DIR_DATA,
        b"\x08\x01\x20\x05\x20\x07",
        b"\x08\x01\x22\x02\x05\x07",
        b"\x08\x09\x3a\x00",
        b"\x12\x00",
    ],
    "pinheader": [
        b"\x03" + set_header(1, 2),
        b"\x00" + set_header(1, 0, 7),
        b"\x00" + set_header(2, 0),
        b"\x01" + uvarint(3) + b"\x08\x01\x20" + b"tail",
        b"\x00\x80",
    ],
    "config": [
        b"{}",
        b"null",
        b'{"Identity":{"PeerID":"Qm","PrivKey":"k"},"Datastore":{"Type":"leveldb",'
        b'"Params":{"b":[1,2.5,"x<"],"a":null},"NoSync":true,"StorageGCWatermark":90},'
        b'"Bootstrap":["/a"],"Gateway":{"HTTPHeaders":{"X":["y"]}},"addresses":{"swarm":[]}}',
        b'{"a":{"b":[true,false,null,1e3,-0.5]},"c":"\\u00e9\\ud83d\\ude00"}',
    ],
    "lockfile": [
        b'{"OwnerPID":4242}\n',
        b'{"ownerpid":7,"x":[1]} trailing',
        b'{"OwnerPID":null}',
        b'{"OwnerPID":1.5}',
        b"[1]",
    ],
}


def main():
    for name, inputs in SEEDS.items():
        d = os.path.join(ROOT, name)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        for i, data in enumerate(inputs):
            with open(os.path.join(d, "seed-%02d" % i), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
