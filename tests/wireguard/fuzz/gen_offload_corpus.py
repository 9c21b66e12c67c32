#!/usr/bin/env python3
"""Writes the offload fuzzer's seeds: super-packets as a TUN read hands them
over, and batches of TCP segments as the receive path writes them."""
import hashlib
import os
import struct
import sys

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "offload_corpus")


def csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def packet(v6=False, udp=False, seq=1000, ip_id=100, payload=b"", flags=0x10, sport=40000, opts=b""):
    proto = 17 if udp else 6
    if udp:
        l4 = struct.pack("!HHHH", sport, 5201, 8 + len(payload), 0)
    else:
        l4 = struct.pack("!HHIIBBHHH", sport, 5201, seq, 77, (20 + len(opts)) // 4 << 4, flags, 512, 0, 0) + opts
    seg = l4 + payload
    if v6:
        src, dst = b"\xfd" + b"\0" * 14 + b"\1", b"\xfd" + b"\0" * 14 + b"\2"
        ip = struct.pack("!IHBB", 6 << 28, len(seg), proto, 64) + src + dst
    else:
        src, dst = bytes([100, 64, 0, 1]), bytes([100, 64, 0, 2])
        ip = struct.pack("!BBHHHBBH", 0x45, 0, 20 + len(seg), ip_id, 0x4000, 64, proto, 0) + src + dst
        ip = ip[:10] + struct.pack("!H", csum(ip)) + ip[12:]
    pseudo = src + dst + struct.pack("!BBH", 0, proto, len(seg))
    c = csum(pseudo + seg)
    at = 6 if udp else 16
    seg = seg[:at] + struct.pack("!H", c or 0xFFFF) + seg[at + 2:]
    return ip + seg


def vnet(flags=1, gso=0, hdr_len=0, gso_size=0, start=0, off=0):
    return struct.pack("<BBHHHH", flags, gso, hdr_len, gso_size, start, off)


def pat(n, seed):
    return bytes(((seed + i) * 2654435761 >> 24) & 0xFF for i in range(n))


ts = bytes([1, 1, 8, 10, 0, 0, 0, 5, 0, 0, 0, 9])
seeds = [
    b"\0" + vnet(1, 1, 52, 1380, 20, 16) + packet(payload=pat(5000, 1), flags=0x18, opts=ts),
    b"\0" + vnet(1, 4, 60, 1368, 40, 16) + packet(v6=True, payload=pat(4000, 2)),
    b"\0" + vnet(1, 5, 28, 1392, 20, 6) + packet(udp=True, payload=pat(3000, 3)),
    b"\0" + vnet(1, 0, 0, 0, 20, 16) + packet(payload=pat(300, 4)),
    b"\0" + vnet(0) + packet(udp=True, v6=True, payload=pat(100, 5)),
]


def batch(pkts):
    return b"\1" + b"".join(struct.pack("!H", len(p)) + p for p in pkts)


flow = [packet(seq=1000 + 1000 * i, ip_id=100 + i, payload=pat(1000, i)) for i in range(4)]
other = [packet(sport=40001, seq=9000 + 800 * i, ip_id=200 + i, payload=pat(800, 9 + i)) for i in range(3)]
flow6 = [packet(v6=True, seq=50 + 1200 * i, payload=pat(1200, 20 + i), opts=ts) for i in range(5)]
seeds += [
    batch(flow),
    batch([x for pair in zip(flow, other) for x in pair]),
    batch(flow[:2] + [packet(seq=3000, ip_id=102, flags=0x10)] + flow[2:]),
    batch(flow6 + [packet(udp=True, payload=pat(50, 1))]),
    batch(flow[:3] + [packet(seq=4000, ip_id=103, payload=pat(400, 3), flags=0x18)]),
]
os.makedirs(out, exist_ok=True)
for s in seeds:
    with open(os.path.join(out, hashlib.sha1(s).hexdigest()), "wb") as f:
        f.write(s)
