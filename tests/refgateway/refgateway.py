#!/usr/bin/env python3
"""A reference Access Gateway and discovery servers, for tests and for trying the agent locally.

Serves, each on its own thread:
  * the IPv4 discovery server (UDP): one DiscResponse naming the address and port it saw;
  * the IPv6 discovery server (TCP): accepts and closes;
  * the reachability URL (HTTP GET): headers Date and Yourip, body the lower-case hex SHA-256 of
    the Date value, the 18-byte reachability marker and the enterprise name;
  * an ESP endpoint (UDP) for the six suites, bridged to a TUN device of its own;
  * the heartbeat responder on the tunnel address (UDP), which answers PING_INITIAL and
    PING_PORTCHAGE, sends PINGs of its own and announces a new seed when keys rotate.

Control: one JSON object per line on a Unix socket (--control), one JSON reply per line:
  {"cmd": "sa", ...}            install the security association (see cmd_sa)
  {"cmd": "rotate", ...}        new gateway seed: announced over the heartbeat, keys switched
  {"cmd": "fault", "service": "disc|disc6|http|esp|hb", "mode": "..."}
  {"cmd": "stats"}              counters and what was seen
  {"cmd": "send", "dst": "ip:port", "data": "hex"}   a UDP datagram from the gateway's stack
  {"cmd": "quit"}
Fault modes: none, silent (no answer at all), drop (ESP: drop datagrams), corrupt (flip a
byte of each answer), garbage (answer with bytes that do not decode), wrongdigest, nodate,
slow (answer after --slow seconds), uppercase, emptyip, badip (HTTP Yourip not an address).

Written from the protocol description, independently of the agent's own code.
"""

import argparse
import fcntl
import hashlib
import hmac
import http.server
import json
import os
import socket
import socketserver
import struct
import subprocess
import sys
import threading
import time
from email.utils import formatdate

from cryptography.hazmat.primitives import padding as _unused  # noqa: F401 (package check)
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives import serialization

DEFAULT_MARKER = b"zelt-test-marker18"

# ---------------------------------------------------------------------------------------------
# protobuf (proto3 wire format), only what the two schemas need

def _varint(v):
    v &= (1 << 64) - 1
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def _read_varint(b, i):
    shift, v = 0, 0
    while True:
        if i >= len(b):
            raise ValueError("truncated varint")
        c = b[i]
        i += 1
        v |= (c & 0x7F) << shift
        if not c & 0x80:
            return v, i
        shift += 7
        if shift >= 64:
            raise ValueError("varint overflow")


def encode(fields):
    """fields: list of (number, kind, value), kind 's' string/bytes, 'v' varint, 'm' message."""
    out = bytearray()
    for num, kind, val in fields:
        if kind == "v":
            if val:
                out += _varint(num << 3) + _varint(val)
        elif kind == "s":
            if val:
                if isinstance(val, str):
                    val = val.encode()
                out += _varint(num << 3 | 2) + _varint(len(val)) + val
        elif kind == "m":
            if val is not None:
                out += _varint(num << 3 | 2) + _varint(len(val)) + val
    return bytes(out)


def decode(b):
    """Returns {number: value} (last occurrence wins); varints as int, length-delimited as bytes."""
    i, out = 0, {}
    while i < len(b):
        key, i = _read_varint(b, i)
        num, wt = key >> 3, key & 7
        if wt == 0:
            out[num], i = _read_varint(b, i)
        elif wt == 2:
            n, i = _read_varint(b, i)
            if i + n > len(b):
                raise ValueError("truncated field")
            out[num] = bytes(b[i:i + n])
            i += n
        elif wt == 1:
            i += 8
        elif wt == 5:
            i += 4
        else:
            raise ValueError("unsupported wire type %d" % wt)
    if i > len(b):
        raise ValueError("truncated")
    return out


PING_INITIAL, PONG_INITIAL, PING_PORTCHAGE, PONG_PORTCHANGE, PING = 1, 2, 3, 4, 5
NAMES = {0: "INVALID_MSG", 1: "PING_INITIAL", 2: "PONG_INITIAL", 3: "PING_PORTCHAGE",
         4: "PONG_PORTCHANGE", 5: "PING"}


def hb_message(msg_type, trans_id, device_id, seed_id, peer_device_id, peer_seed_id,
               new_seed=None):
    seed = None
    if new_seed is not None:
        seed = encode([(1, "s", new_seed["id"]), (2, "s", new_seed["public"]),
                       (3, "v", int(time.time())), (6, "s", new_seed["hash"]),
                       (7, "v", 1), (8, "v", new_seed["id_in_ep"])])
    return encode([(1, "s", "1"), (2, "s", device_id), (3, "s", seed_id),
                   (4, "s", peer_device_id), (5, "s", peer_seed_id), (6, "v", trans_id),
                   (7, "v", int(time.time())), (9, "v", msg_type), (11, "m", seed)])

# ---------------------------------------------------------------------------------------------
# ESP suites

GCM256, GCM128, CBC256, CBC128, NULL_SHA256, NULL = range(6)


def _h(key, msg):
    return hmac.new(key, msg, hashlib.sha256).digest()


def _trailer(n, block):
    p = (block - (n + 2) % block) % block
    return bytes(range(1, p + 1)) + bytes([p, 4])


class SA:
    """One direction: spi, algorithm, 32-byte key, 4-byte salt."""

    def __init__(self, spi, algo, key, salt):
        self.spi, self.algo, self.key, self.salt = spi, algo, key, salt
        if algo in (GCM256, GCM128):
            self.gcm = AESGCM(key[:32] if algo == GCM256 else key[:16])
        self.aes_key = key[:32] if algo == CBC256 else key[:16]


class Coder:
    def __init__(self, egress, ingress):
        self.egress, self.ingress, self.seq = egress, ingress, 0

    def encode(self, payload):
        sa = self.egress
        self.seq = (self.seq + 1) & 0xFFFFFFFF
        hdr = struct.pack(">II", sa.spi, self.seq)
        if sa.algo in (GCM256, GCM128):
            iv = os.urandom(8)
            body = payload + _trailer(len(payload), 4)
            return hdr + iv + sa.gcm.encrypt(sa.salt[:4] + iv, body, hdr)
        if sa.algo in (CBC256, CBC128):
            iv = os.urandom(16)
            body = payload + _trailer(len(payload), 16)
            enc = Cipher(algorithms.AES(sa.aes_key), modes.CBC(iv)).encryptor()
            out = hdr + iv + enc.update(body) + enc.finalize()
            return out + _h(sa.key, out)[:12]
        out = hdr + payload + _trailer(len(payload), 4)
        if sa.algo == NULL_SHA256:
            out += _h(sa.key, out)[:12]
        return out

    def decode(self, d):
        """The payload with its trailer removed, or raises ValueError."""
        sa = self.ingress
        if len(d) < 8:
            raise ValueError("short")
        spi = struct.unpack(">I", d[:4])[0]
        if spi != sa.spi:
            raise ValueError("spi %x" % spi)
        if sa.algo in (GCM256, GCM128):
            if len(d) < 32:
                raise ValueError("short")
            try:
                body = sa.gcm.decrypt(sa.salt[:4] + d[8:16], d[16:], d[:8])
            except Exception as e:  # InvalidTag
                raise ValueError("tag") from e
        elif sa.algo in (CBC256, CBC128):
            if len(d) < 36 or (len(d) - 36) % 16:
                raise ValueError("size")
            if not hmac.compare_digest(_h(sa.key, d[:-12])[:12], d[-12:]):
                raise ValueError("icv")
            dec = Cipher(algorithms.AES(sa.aes_key), modes.CBC(d[8:24])).decryptor()
            body = dec.update(d[24:-12]) + dec.finalize()
        elif sa.algo == NULL_SHA256:
            if len(d) < 20 or not hmac.compare_digest(_h(sa.key, d[:-12])[:12], d[-12:]):
                raise ValueError("icv")
            body = d[8:-12]
        else:
            body = d[8:]
        if len(body) < 2 or body[-1] != 4 or body[-2] + 2 > len(body):
            raise ValueError("trailer")
        return body[:len(body) - 2 - body[-2]]


def derive(gw_private, device_public, device_hash, gw_hash):
    """The gateway's (egress, ingress) keys and salts: the mirror image of the device's."""
    shared = gw_private.exchange(X25519PublicKey.from_public_bytes(device_public))
    gw_public = gw_private.public_key().public_bytes(serialization.Encoding.Raw,
                                                     serialization.PublicFormat.Raw)
    L, P = device_hash, gw_hash
    device_in_key = _h(L, _h(P, shared))
    device_out_key = _h(P, _h(L, shared))
    device_in_salt = _h(P, gw_public)[10:14]
    device_out_salt = _h(L, device_public)[10:14]
    return (device_in_key, device_in_salt), (device_out_key, device_out_salt)


def spi_of(base, size, local_id, peer_id):
    m = 0xFFFFFFFF
    return (m - ((((base - 1) & m) * size & m) + ((local_id + peer_id) & m) % size)) & m

# ---------------------------------------------------------------------------------------------


def udp_payload(pkt):
    """The payload of an IPv4 UDP packet, or None for anything else."""
    if len(pkt) < 28 or pkt[0] >> 4 != 4 or pkt[9] != 17:
        return None
    return pkt[(pkt[0] & 0x0F) * 4 + 8:]


def open_tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR)
    ifr = struct.pack("16sH", name.encode(), 0x0001 | 0x1000)  # IFF_TUN | IFF_NO_PI
    fcntl.ioctl(fd, 0x400454CA, ifr)  # TUNSETIFF
    return fd


def log(*a):
    print("refgateway:", *a, file=sys.stderr, flush=True)


class Gateway:
    def __init__(self, args):
        self.args = args
        self.marker = args.marker.encode()
        self.enterprise = args.enterprise.encode()
        self.lock = threading.Lock()
        self.faults = {}
        self.coder = None
        self.old_coder = None
        self.device_addr = None  # where ESP goes: the last source of a good datagram
        self.stats = {"disc": 0, "disc6": 0, "http": 0, "esp_in": 0, "esp_out": 0,
                      "esp_bad": 0, "nat": [], "hb_in": [], "hb_out": 0, "hb_trans": []}
        self.sa_info = None
        self.pending_seed = None
        self.switch_to = None
        self.switch_on = None  # the heartbeat datagram after which switch_to takes over
        self.hb_peer = None
        self.stopping = threading.Event()

    def fault(self, service):
        with self.lock:
            return self.faults.get(service, "none")

    # ---- discovery ----------------------------------------------------------------------
    def serve_disc(self, sock):
        while not self.stopping.is_set():
            try:
                data, src = sock.recvfrom(2048)
            except OSError:
                return
            with self.lock:
                self.stats["disc"] += 1
            # Whatever a datagram holds, it ends at most its own answer, never the server.
            try:
                self.answer_disc(sock, data, src)
            except Exception as e:  # noqa: BLE001
                log("discovery request from %s:%d dropped: %r" % (src[0], src[1], e))

    def answer_disc(self, sock, data, src):
        mode = self.fault("disc")
        if mode == "silent":
            return
        if mode == "slow":
            time.sleep(self.args.slow)
        req = decode(data)
        # The request's fields must have their schema's wire types: version a string, the
        # transmit time a varint.
        if not isinstance(req.get(1, b""), bytes) or not isinstance(req.get(2, 0), int):
            raise ValueError("fields of unexpected wire types")
        ip = src[0] if mode != "emptyip" else ""
        if mode == "badip":
            ip = "not-an-ip"
        reply = encode([(1, "s", req.get(1, b"1")), (2, "v", req.get(2, 0)),
                        (3, "s", ip), (4, "v", src[1])])
        if mode == "garbage":
            reply = b"\x1a\x7fxx"
        elif mode == "corrupt":
            reply = b"\x22" + reply[1:]
        sock.sendto(reply, src)

    def serve_disc6(self, sock):
        while not self.stopping.is_set():
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            with self.lock:
                self.stats["disc6"] += 1
            conn.close()

    # ---- reachability --------------------------------------------------------------------
    def http_handler(self):
        gw = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def handle(self):
                try:
                    super().handle()
                except OSError:
                    pass  # the client gave up (a time-out test): nothing to report

            def do_GET(self):
                with gw.lock:
                    gw.stats["http"] += 1
                mode = gw.fault("http")
                if mode == "silent":
                    time.sleep(gw.args.slow)
                    return
                if mode == "slow":
                    time.sleep(gw.args.slow)
                date = formatdate(usegmt=True)
                digest = hashlib.sha256(date.encode() + gw.marker + gw.enterprise).hexdigest()
                if mode == "wrongdigest":
                    digest = hashlib.sha256(b"x" + date.encode()).hexdigest()
                elif mode == "uppercase":
                    digest = digest.upper()
                elif mode == "garbage":
                    digest = "garbage"
                body = (digest + "\n").encode()
                self.send_response_only(404 if gw.args.status404 else 200)
                if mode != "nodate":
                    self.send_header("Date", date)
                yourip = self.client_address[0]
                if mode == "badip":
                    yourip = "nowhere"
                self.send_header("Yourip", "  " + yourip + " ")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)

        return Handler

    # ---- ESP -----------------------------------------------------------------------------
    def serve_esp(self, sock, tun):
        while not self.stopping.is_set():
            try:
                data, src = sock.recvfrom(70000)
            except OSError:
                return
            if data == b"XXXXX":
                with self.lock:
                    self.stats["nat"].append([time.monotonic(), src[1], src[0]])
                continue
            mode = self.fault("esp")
            if mode in ("silent", "drop"):
                continue
            with self.lock:
                coders = [c for c in (self.coder, self.old_coder) if c]
            payload = None
            for c in coders:
                try:
                    payload = c.decode(data)
                    break
                except ValueError:
                    pass
            if payload is None:
                with self.lock:
                    self.stats["esp_bad"] += 1
                continue
            with self.lock:
                self.stats["esp_in"] += 1
                self.device_addr = src
            try:
                os.write(tun, payload)
            except OSError as e:
                log("tun write:", e)

    def serve_tun(self, sock, tun):
        while not self.stopping.is_set():
            try:
                pkt = os.read(tun, 70000)
            except OSError:
                return
            mode = self.fault("esp")
            with self.lock:
                coder, dst = self.coder, self.device_addr
            if coder is None or dst is None or mode == "silent":
                continue
            with self.lock:
                d = coder.encode(pkt)
                self.stats["esp_out"] += 1
                # Keys switch right after the datagram that announces the seed: the pinger's own
                # PINGs can reach the adapter before it, and must not switch them early.
                if self.switch_to is not None and udp_payload(pkt) == self.switch_on:
                    self.coder, self.old_coder = self.switch_to, self.coder
                    self.switch_to = self.switch_on = None
                    self.sa_info["gw_seed_id"] = self.sa_info.pop("gw_seed_id_next")
            if mode == "corrupt":
                d = d[:-1] + bytes([d[-1] ^ 1])
            elif mode == "garbage":
                d = os.urandom(len(d))
            try:
                sock.sendto(d, dst)
            except OSError as e:
                log("esp send:", e)

    # ---- heartbeat -----------------------------------------------------------------------
    def hb_send(self, sock, msg_type, trans_id):
        with self.lock:
            info = self.sa_info
            seed = self.pending_seed
            peer = self.hb_peer
            if info is None or peer is None:
                return
            if seed is not None:
                # This message announces the seed under the old keys; the TUN reader switches
                # to the new keys once it has sealed it.
                self.switch_to = seed["coder"]
                self.pending_seed = None
                self.sa_info["gw_seed_id_next"] = seed["id"]
            data = hb_message(msg_type, trans_id, info["gw_device_id"], info["gw_seed_id"],
                              info["device_id"], info["device_seed_id"], seed)
            if seed is not None:
                self.switch_on = data
        sock.sendto(data, peer)
        with self.lock:
            self.stats["hb_out"] += 1

    def serve_hb(self, sock):
        while not self.stopping.is_set():
            try:
                data, src = sock.recvfrom(70000)
            except OSError:
                return
            mode = self.fault("hb")
            try:
                m = decode(data)
            except ValueError:
                continue
            t = m.get(9, 0)
            with self.lock:
                self.hb_peer = src
                self.stats["hb_in"].append(NAMES.get(t, str(t)))
                self.stats["hb_trans"].append(m.get(6, 0))
            if mode == "silent":
                continue
            if mode == "garbage":
                sock.sendto(b"\xff", src)
                continue
            if t == PING_INITIAL:
                self.hb_send(sock, PONG_INITIAL, m.get(6, 0))
            elif t == PING_PORTCHAGE:
                self.hb_send(sock, PONG_PORTCHANGE, m.get(6, 0))

    def hb_pinger(self, sock):
        trans = int.from_bytes(os.urandom(4), "big")
        while not self.stopping.wait(self.args.hb_interval):
            if self.fault("hb") in ("silent", "garbage"):
                continue
            self.hb_send(sock, PING, trans)

    # ---- control -------------------------------------------------------------------------
    def cmd_sa(self, c):
        """Keys from both seeds, as the device derives them, mirrored."""
        gw_private = X25519PrivateKey.generate()
        device_public = bytes.fromhex(c["device_public"])
        (e_key, e_salt), (i_key, i_salt) = derive(gw_private, device_public,
                                                  c["device_hash"].encode(), c["gw_hash"].encode())
        spi = spi_of(c["spi_base"], c["spi_buffer_size"], c["device_id_in_ep"], c["gw_id_in_ep"])
        coder = Coder(SA(spi, c["algo"], e_key, e_salt), SA(spi, c["algo"], i_key, i_salt))
        with self.lock:
            self.coder, self.old_coder = coder, None
            self.sa_info = dict(c, gw_private=gw_private, device_public=device_public,
                                device_seed_id=c.get("device_seed_id", ""))
        pub = gw_private.public_key().public_bytes(serialization.Encoding.Raw,
                                                   serialization.PublicFormat.Raw)
        return {"gw_public": pub.hex(), "spi": spi}

    def cmd_rotate(self, c):
        with self.lock:
            info = dict(self.sa_info)
        gw_private = X25519PrivateKey.generate()
        (e_key, e_salt), (i_key, i_salt) = derive(gw_private, info["device_public"],
                                                  info["device_hash"].encode(),
                                                  c["hash"].encode())
        spi = spi_of(info["spi_base"], info["spi_buffer_size"], info["device_id_in_ep"],
                     c["id_in_ep"])
        algo = info["algo"]
        coder = Coder(SA(spi, algo, e_key, e_salt), SA(spi, algo, i_key, i_salt))
        pub = gw_private.public_key().public_bytes(serialization.Encoding.Raw,
                                                   serialization.PublicFormat.Raw)
        seed = {"id": c["seed_id"], "public": pub.hex(), "hash": c["hash"],
                "id_in_ep": c["id_in_ep"], "coder": coder}
        with self.lock:
            self.pending_seed = seed
            # Until the device has switched, its datagrams may come under either key.
            self.old_coder = coder
        self.hb_send(self.hb_sock, PING, 1)
        return {"spi": spi}

    def control(self, line):
        c = json.loads(line)
        cmd = c.get("cmd")
        if cmd == "sa":
            return self.cmd_sa(c)
        if cmd == "rotate":
            return self.cmd_rotate(c)
        if cmd == "fault":
            with self.lock:
                self.faults[c["service"]] = c["mode"]
            return {}
        if cmd == "stats":
            with self.lock:
                s = json.loads(json.dumps(self.stats))
            now = time.monotonic()
            s["nat_age"] = [now - t for t, _, _ in s["nat"]]
            return s
        if cmd == "send":
            host, port = c["dst"].rsplit(":", 1)
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.sendto(bytes.fromhex(c["data"]), (host, int(port)))
            return {}
        if cmd == "hb_now":
            self.hb_send(self.hb_sock, c.get("type", PING), c.get("trans", 1))
            return {}
        if cmd == "quit":
            self.stopping.set()
            return {}
        return {"error": "unknown command"}

    def serve_control(self, path):
        gw = self

        class H(socketserver.StreamRequestHandler):
            def handle(self):
                for line in self.rfile:
                    try:
                        reply = gw.control(line)
                    except Exception as e:  # report, keep serving
                        reply = {"error": repr(e)}
                    self.wfile.write((json.dumps(reply) + "\n").encode())
                    self.wfile.flush()

        if os.path.exists(path):
            os.unlink(path)
        srv = socketserver.ThreadingUnixStreamServer(path, H)
        srv.daemon_threads = True
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        return srv


def hostport(s):
    host, port = s.rsplit(":", 1)
    return host.strip("[]"), int(port)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--disc", default="0.0.0.0:3478", help="IPv4 discovery server, UDP")
    p.add_argument("--disc-also", action="append", default=[],
                   help="a further IPv4 discovery server, UDP (repeatable)")
    p.add_argument("--disc6", default="", help="IPv6 discovery server, TCP ([addr]:port)")
    p.add_argument("--http", default="0.0.0.0:8080", help="reachability URL server")
    p.add_argument("--esp", default="0.0.0.0:4500", help="ESP endpoint, UDP")
    p.add_argument("--tun", default="", help="TUN device name (none: no ESP bridge)")
    p.add_argument("--tun-addr", default="198.51.100.1/24", help="the tunnel's address")
    p.add_argument("--hb-port", type=int, default=4501, help="heartbeat port on the tunnel address")
    p.add_argument("--hb-interval", type=float, default=20.0, help="seconds between own PINGs")
    p.add_argument("--marker", default=DEFAULT_MARKER.decode(), help="18-byte reachability marker")
    p.add_argument("--enterprise", default="", help="enterprise name in the digest")
    p.add_argument("--status404", action="store_true", help="answer reachability with 404")
    p.add_argument("--slow", type=float, default=3.0, help="seconds of delay of the slow faults")
    p.add_argument("--control", default="", help="Unix socket of the control channel")
    args = p.parse_args()
    if len(args.marker.encode()) != 18:
        p.error("the reachability marker must be 18 bytes")

    gw = Gateway(args)
    ready = {}
    threads = []

    def start(fn, *a):
        t = threading.Thread(target=fn, args=a, daemon=True)
        t.start()
        threads.append(t)

    d = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    d.bind(hostport(args.disc))
    ready["disc"] = d.getsockname()[1]
    start(gw.serve_disc, d)
    for extra in args.disc_also:
        # A socket per address: a reply must leave from the address the probe went to.
        dx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        dx.bind(hostport(extra))
        start(gw.serve_disc, dx)
    if args.disc6:
        d6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        d6.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        d6.bind(hostport(args.disc6))
        d6.listen(16)
        ready["disc6"] = d6.getsockname()[1]
        start(gw.serve_disc6, d6)
    http.server.ThreadingHTTPServer.allow_reuse_address = True
    hs = http.server.ThreadingHTTPServer(hostport(args.http), gw.http_handler())
    hs.daemon_threads = True
    ready["http"] = hs.server_address[1]
    start(hs.serve_forever)
    e = socket.socket(socket.AF_INET6 if ":" in hostport(args.esp)[0] else socket.AF_INET,
                      socket.SOCK_DGRAM)
    e.bind(hostport(args.esp))
    ready["esp"] = e.getsockname()[1]
    if args.tun:
        tun = open_tun(args.tun)
        subprocess.run(["ip", "addr", "add", args.tun_addr, "dev", args.tun], check=True)
        subprocess.run(["ip", "link", "set", args.tun, "mtu", "1500", "up"], check=True)
        start(gw.serve_esp, e, tun)
        start(gw.serve_tun, e, tun)
        hb = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        hb.bind((args.tun_addr.split("/")[0], args.hb_port))
        gw.hb_sock = hb
        ready["hb"] = args.hb_port
        start(gw.serve_hb, hb)
        start(gw.hb_pinger, hb)
    else:
        start(gw.serve_esp, e, -1)
    if args.control:
        gw.serve_control(args.control)
    print(json.dumps({"ready": ready}), flush=True)
    try:
        gw.stopping.wait()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
