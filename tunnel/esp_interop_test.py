#!/usr/bin/env python3
"""The device's ESP coder and key derivation against an independent implementation.

The gateway's side is written here with the `cryptography` package: it derives its keys, salts and
SPI from the same seeds, opens every datagram that the device's coder (driven through a helper
program) seals, and seals datagrams that the device's coder must open, for every algorithm.
Usage: esp_interop_test.py <helper program>
"""
import faulthandler
import hashlib
import hmac
import json
import os
import struct
import subprocess
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

GCM256, GCM128, CBC256, CBC128, NULL_SHA256, NULL = range(6)
NAMES = ["AEAD_AES_GCM256", "AEAD_AES_GCM128", "AES_CBC256_SHA256", "AES_CBC128_SHA256",
         "NULL_SHA256", "NULL"]
NEXT_HEADER = 4


def H(key, msg):
    return hmac.new(key, msg, hashlib.sha256).digest()


def raw_public(pub):
    return pub.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def trailer(n, block):
    pad = (-(n + 2)) % block
    return bytes(range(1, pad + 1)) + bytes([pad, NEXT_HEADER])


def block_of(algo):
    return 16 if algo in (CBC256, CBC128) else 4


def aes_key(algo, key):
    return key[:16] if algo in (GCM128, CBC128) else key[:32]


def seal(algo, key, salt, spi, seq, payload):
    """The gateway's encoder."""
    header = struct.pack(">II", spi, seq)
    body = payload + trailer(len(payload), block_of(algo))
    if algo in (GCM256, GCM128):
        iv = os.urandom(8)
        return header + iv + AESGCM(aes_key(algo, key)).encrypt(salt[:4] + iv, body, header)
    if algo in (CBC256, CBC128):
        iv = os.urandom(16)
        enc = Cipher(algorithms.AES(aes_key(algo, key)), modes.CBC(iv)).encryptor()
        signed = header + iv + enc.update(body) + enc.finalize()
        return signed + H(key[:32], signed)[:12]
    if algo == NULL_SHA256:
        signed = header + body
        return signed + H(key[:32], signed)[:12]
    return header + body


def open_packet(algo, key, salt, packet):
    """The gateway's decoder: returns (spi, seq, payload with trailer)."""
    spi, seq = struct.unpack(">II", packet[:8])
    if algo in (GCM256, GCM128):
        iv = packet[8:16]
        body = AESGCM(aes_key(algo, key)).decrypt(salt[:4] + iv, packet[16:], packet[:8])
    elif algo in (CBC256, CBC128):
        want = H(key[:32], packet[:-12])[:12]
        assert hmac.compare_digest(want, packet[-12:]), "ICV mismatch"
        dec = Cipher(algorithms.AES(aes_key(algo, key)), modes.CBC(packet[8:24])).decryptor()
        body = dec.update(packet[24:-12]) + dec.finalize()
    elif algo == NULL_SHA256:
        assert hmac.compare_digest(H(key[:32], packet[:-12])[:12], packet[-12:]), "ICV mismatch"
        body = packet[8:-12]
    else:
        body = packet[8:]
    return spi, seq, body


def spi_of(base, size, local_id, peer_id):
    m = 0xFFFFFFFF
    return (m - ((((base - 1) & m) * size & m) + ((local_id + peer_id) & m) % size)) & m


def main():
    helper = sys.argv[1]
    device_private = os.urandom(32)
    device_pub = raw_public(X25519PrivateKey.from_private_bytes(device_private).public_key())
    gateway = X25519PrivateKey.generate()
    gateway_pub = raw_public(gateway.public_key())
    device_hash = os.urandom(24)
    gateway_hash = b"gateway-seed-hash-text"
    local = {"hash": device_hash.hex(), "spi_base": 3, "spi_buffer_size": 256,
             "id_in_endpoint": 250}
    peer = {"public_hex": gateway_pub.hex(), "hash": gateway_hash.hex(), "id_in_endpoint": 10}

    # The gateway's own derivation: its local hash is the device's peer hash and vice versa.
    shared = gateway.exchange(X25519PublicKey.from_public_bytes(device_pub))
    gw_in_key = H(gateway_hash, H(device_hash, shared))
    gw_out_key = H(device_hash, H(gateway_hash, shared))
    gw_in_salt = H(device_hash, device_pub)[10:14]
    gw_out_salt = H(gateway_hash, gateway_pub)[10:14]
    spi = spi_of(3, 256, 250, 10)
    assert spi == 0xFFFFFFFF - 516

    lengths = [0, 1, 2, 3, 15, 16, 17, 60, 1400]
    payloads = {a: [bytes([0x45 if n % 2 else 0x60]) + os.urandom(max(n - 1, 0)) if n else b""
                    for n in lengths] for a in range(6)}
    gateway_packets = {a: [seal(a, gw_out_key, gw_out_salt, spi, i + 1, p)
                           for i, p in enumerate(payloads[a])] for a in range(6)}
    # One tampered packet per algorithm that authenticates.
    for a in (GCM256, GCM128, CBC256, CBC128, NULL_SHA256):
        bad = bytearray(gateway_packets[a][-1])
        bad[-1] ^= 1
        gateway_packets[a].append(bytes(bad))

    request = {
        "device_private": device_private.hex(),
        "local_seed": local,
        "peer_seed": peer,
        "cases": [{"algo": a, "payloads": [p.hex() for p in payloads[a]],
                   "packets": [p.hex() for p in gateway_packets[a]]} for a in range(6)],
    }
    out = subprocess.run([helper], input=json.dumps(request).encode(), capture_output=True,
                         check=True, timeout=30)
    resp = json.loads(out.stdout)

    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)

    check(resp["device_public"] == device_pub.hex(), "device public key")
    check(resp["local_public_hex"] == device_pub.hex(), "local seed public hex")
    check(resp["spi"] == spi, f"SPI {resp['spi']:#x} != {spi:#x}")
    check(resp["in_key"] == gw_out_key.hex(), "device inKey mirrors gateway outKey")
    check(resp["out_key"] == gw_in_key.hex(), "device outKey mirrors gateway inKey")
    check(resp["in_salt"] == gw_out_salt.hex(), "device inSalt mirrors gateway outSalt")
    check(resp["out_salt"] == gw_in_salt.hex(), "device outSalt mirrors gateway inSalt")

    for case in resp["cases"]:
        a = case["algo"]
        name = NAMES[a]
        for i, (hexpacket, payload) in enumerate(zip(case["encoded"], payloads[a])):
            packet = bytes.fromhex(hexpacket)
            try:
                got_spi, seq, body = open_packet(a, gw_in_key, gw_in_salt, packet)
            except Exception as e:  # noqa: BLE001 - any failure to open is the finding
                failures.append(f"{name}: gateway cannot open device packet {i}: {e!r}")
                continue
            check(got_spi == spi, f"{name}: SPI of device packet {i}")
            check(seq == i + 1, f"{name}: sequence number {seq} of device packet {i}")
            check(body == payload + trailer(len(payload), block_of(a)),
                  f"{name}: payload and trailer of device packet {i}")
        for i, result in enumerate(case["decoded"]):
            if i < len(payloads[a]):
                want = payloads[a][i] + trailer(len(payloads[a][i]), block_of(a))
                check(result.get("payload") == want.hex(),
                      f"{name}: device decode of gateway packet {i}: {result}")
            else:
                check("decrypt and athenticate" in result.get("error", ""),
                      f"{name}: tampered packet accepted: {result}")

    if failures:
        print("\n".join(failures))
        return 1
    print(f"ok: {sum(len(c['encoded']) for c in resp['cases'])} device packets opened, "
          f"{sum(len(c['decoded']) for c in resp['cases'])} gateway packets checked")
    return 0


if __name__ == "__main__":
    # At its entry's limit a hung test prints every thread's stack and fails, rather than being
    # killed in silence by CTest a minute later.
    limit = os.environ.get("ZELT_TEST_TIMEOUT", "")
    if limit.isdigit() and int(limit) > 0:
        faulthandler.dump_traceback_later(int(limit), exit=True)
    sys.exit(main())
