#!/usr/bin/env python3
"""Writes the small seed corpus of the fuzz targets into fuzz/corpus/<target>/.

ESP seeds are datagrams sealed with the fixed keys of esp_decode_fuzz.cpp (byte 0 picks the
algorithm); message seeds are hand-encoded proto3 messages, some with unknown fields and groups.
"""
import hashlib
import hmac
import os
import struct

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

HERE = os.path.dirname(os.path.abspath(__file__))
KEY = bytes(range(32))
SALT = bytes([1, 2, 3, 4])
SPI = 0x01020304


def trailer(n, block):
    pad = (-(n + 2)) % block
    return bytes(range(1, pad + 1)) + bytes([pad, 4])


def seal(algo, seq, payload):
    header = struct.pack(">II", SPI, seq)
    block = 16 if algo in (2, 3) else 4
    body = payload + trailer(len(payload), block)
    key = KEY[:16] if algo in (1, 3) else KEY
    if algo in (0, 1):
        iv = bytes(8 - 1) + bytes([seq])
        return header + iv + AESGCM(key).encrypt(SALT + iv, body, header)
    if algo in (2, 3):
        iv = bytes(range(16))
        enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
        signed = header + iv + enc.update(body) + enc.finalize()
        return signed + hmac.new(KEY, signed, hashlib.sha256).digest()[:12]
    if algo == 4:
        signed = header + body
        return signed + hmac.new(KEY, signed, hashlib.sha256).digest()[:12]
    return header + body


def varint(v):
    out = b""
    while v >= 0x80:
        out += bytes([(v & 0x7F) | 0x80])
        v >>= 7
    return out + bytes([v])


def key(field, wire):
    return varint(field << 3 | wire)


def s(field, text):
    data = text.encode() if isinstance(text, str) else text
    return key(field, 2) + varint(len(data)) + data


def u(field, v):
    return key(field, 0) + varint(v & 0xFFFFFFFFFFFFFFFF)


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def main():
    ipv4 = bytes([0x45, 0, 0, 28]) + bytes(16) + b"ping" * 2
    for algo in range(6):
        for seq, payload in enumerate([b"", ipv4, bytes([0x60]) + bytes(59)], start=1):
            write("fuzz_esp_decode", f"algo{algo}_{seq}", bytes([algo]) + seal(algo, seq, payload))

    unknown = s(12, "hi") + u(13, 5) + key(14, 5) + b"\1\2\3\4" + key(15, 3) + u(1, 1) + key(15, 4)
    write("fuzz_disc_request", "request", s(1, "1") + u(2, 1_700_000_000_123_456_789))
    write("fuzz_disc_request", "unknown", s(1, "1") + unknown)
    write("fuzz_disc_response", "response",
          s(1, "1") + u(2, 42) + s(3, "203.0.113.7") + u(4, 61000))
    write("fuzz_disc_response", "ipv6_unknown", s(3, "2001:db8::1") + u(4, 1 << 33) + unknown)
    seed = (s(1, "gw-seed-2") + s(2, "ab" * 32) + u(3, 1) + u(4, 2) + u(5, 3) + s(6, "hash")
            + u(7, 1) + u(8, 105))
    write("fuzz_seed", "seed", seed)
    write("fuzz_seed", "unknown", seed + unknown)
    write("fuzz_hb_msg", "ping", u(6, 7) + u(9, 5))
    write("fuzz_hb_msg", "pong_seed",
          s(1, "1") + s(2, "dev") + s(3, "1700000000") + s(4, "pag") + s(5, "gw-seed-1")
          + u(6, 99) + u(7, 1_700_000_000) + u(9, 2) + s(11, seed))
    write("fuzz_hb_msg", "negative_enum_unknown", u(9, -1) + s(11, b"") + unknown)

    # The adapter's large packets: a virtio header (native order, little-endian here) and the
    # packet, TCP over IPv4 and IPv6 and UDP over IPv4, each several segments long.
    def vnet(gso_type, hdr_len, gso_size, csum_start, csum_offset):
        return struct.pack("<BBHHHH", 1, gso_type, hdr_len, gso_size, csum_start, csum_offset)

    def ip4(proto, payload_len):
        return (bytes([0x45, 0]) + struct.pack(">H", 20 + payload_len) + bytes([0, 1, 0x40, 0, 64,
                proto, 0, 0]) + bytes([192, 0, 2, 1, 198, 51, 100, 130]))

    tcp = struct.pack(">HHIIBBHHH", 40000, 80, 1000, 2000, 5 << 4, 0x18, 65535, 0, 0)
    body = bytes(range(256)) + bytes(44)
    write("fuzz_offload", "tso4", vnet(1, 40, 100, 20, 16) + ip4(6, 20 + 300) + tcp + body)
    ip6 = (bytes([0x60, 0, 0, 0]) + struct.pack(">HBB", 20 + 300, 6, 64)
           + bytes.fromhex("20010db8000000000000000000000001")
           + bytes.fromhex("20010db8000000000000000000000002"))
    write("fuzz_offload", "tso6", vnet(4, 60, 100, 40, 16) + ip6 + tcp + body)
    udp = struct.pack(">HHHH", 40000, 53, 8 + 300, 0)
    write("fuzz_offload", "uso4", vnet(5, 28, 100, 20, 6) + ip4(17, 8 + 300) + udp + body)


if __name__ == "__main__":
    main()
