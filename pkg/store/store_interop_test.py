#!/usr/bin/env python3
"""Checks the store's file format against an independent AES-GCM implementation.

usage: store_interop_test.py <store_tool>
"""
import faulthandler
import hashlib
import json
import os
import stat
import subprocess
import sys
import tempfile
import unittest

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

TOOL = None
SERIAL = "PF3X9K2M"
RECORD = {
    "ActToken": "tok",
    "DeviceUID": "uid-1",
    "UserID": "una@acme.example",
    "PAGPreference": {"ID": "pag-1", "Type": "edge"},
    "UserName": "Una",
    "CertData": {"Key": "a2V5", "Cert": "/wA="},
}


def key(serial):
    return hashlib.sha256(serial.encode()).digest()


def run(*args, stdin=""):
    return subprocess.run([TOOL, *args], input=stdin, capture_output=True, text=True, timeout=30)


class Interop(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "data.dat")

    def tearDown(self):
        self.dir.cleanup()

    def test_store_file_opens_with_an_independent_decrypter(self):
        r = run("write", self.path, SERIAL, stdin=json.dumps(RECORD))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o600)
        blob = open(self.path, "rb").read()
        nonce, sealed = blob[:12], blob[12:]
        plain = AESGCM(key(SERIAL)).decrypt(nonce, sealed, None)
        self.assertEqual(len(blob), 28 + len(plain))
        self.assertEqual(
            plain.decode(),
            '{"ActToken":"tok","DeviceUID":"uid-1","UserID":"una@acme.example",'
            '"PAGPreference":{"ID":"pag-1","Type":"edge"},"UserName":"Una",'
            '"CertData":{"Key":"a2V5","Cert":"/wA="}}',
        )

    def test_store_reads_an_independently_sealed_file(self):
        nonce = os.urandom(12)
        plain = json.dumps(RECORD).encode()
        with open(self.path, "wb") as f:
            f.write(nonce + AESGCM(key(SERIAL)).encrypt(nonce, plain, None))
        r = run("read", self.path, SERIAL)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout), RECORD)

        r = run("read", self.path, "another-serial")
        self.assertEqual(r.returncode, 3)
        self.assertEqual(r.stderr.strip(), "decrypt: cipher: message authentication failed")


if __name__ == "__main__":
    # At its entry's limit a hung test prints every thread's stack and fails, rather than being
    # killed in silence by CTest a minute later.
    limit = os.environ.get("ZELT_TEST_TIMEOUT", "")
    if limit.isdigit() and int(limit) > 0:
        faulthandler.dump_traceback_later(int(limit), exit=True)
    TOOL = sys.argv.pop(1)
    unittest.main()
