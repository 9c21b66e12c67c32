#!/usr/bin/env python3
"""Writes the seed corpus of the filter fuzz target: one file per packet, the
first byte choosing the direction order (odd: inbound first). The found-*
files next to them are inputs a fuzzing run added, kept for the replay."""
import ipaddress
import os
import struct
import sys

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
os.makedirs(out, exist_ok=True)


def csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def ip(src, dst, proto, l4, frag=0, ident=1):
    s, d = ipaddress.ip_address(src), ipaddress.ip_address(dst)
    if s.version == 4:
        h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(l4), ident, frag, 64, proto, 0, s.packed, d.packed)
        h = h[:10] + struct.pack("!H", csum(h)) + h[12:]
        return h + l4
    return struct.pack("!IHBB16s16s", 0x60000000, len(l4), proto, 64, s.packed, d.packed) + l4


def pseudo(src, dst, proto, l4):
    s, d = ipaddress.ip_address(src), ipaddress.ip_address(dst)
    return s.packed + d.packed + struct.pack("!BBH", 0, proto, len(l4)) if s.version == 4 else \
        s.packed + d.packed + struct.pack("!IxxxB", len(l4), proto)


def tcp(src, dst, sp, dp, flags, opts=b"", payload=b""):
    opts += b"\0" * (-len(opts) % 4)
    h = struct.pack("!HHIIBBHHH", sp, dp, 1000, 0, (20 + len(opts)) // 4 << 4, flags, 65535, 0, 0) + opts + payload
    c = csum(pseudo(src, dst, 6, h) + h)
    return ip(src, dst, 6, h[:16] + struct.pack("!H", c) + h[18:])


def udp(src, dst, sp, dp, payload=b""):
    h = struct.pack("!HHHH", sp, dp, 8 + len(payload), 0) + payload
    c = csum(pseudo(src, dst, 17, h) + h)
    return ip(src, dst, 17, h[:6] + struct.pack("!H", c or 0xFFFF) + h[8:])


def icmp(src, dst, typ, code, ident, payload=b""):
    v6 = ":" in src
    h = struct.pack("!BBHHH", typ, code, 0, ident, 1) + payload
    c = csum((pseudo(src, dst, 58, h) if v6 else b"") + h)
    return ip(src, dst, 58 if v6 else 1, h[:2] + struct.pack("!H", c) + h[4:])


mss = b"\x02\x04\x05\xb4"
seeds = {
    "v4_syn_mss": (0, tcp("100.64.0.1", "100.64.0.2", 40000, 80, 0x02, mss)),
    "v4_syn_dnat": (1, tcp("100.64.0.2", "100.64.0.1", 40000, 22, 0x02, mss)),
    "v4_synack": (1, tcp("100.64.0.2", "100.64.0.1", 80, 40000, 0x12)),
    "v4_eol_then_mss": (0, tcp("100.64.0.1", "100.64.0.2", 1, 2, 0x02, b"\x00\x00\x00\x00" + mss)),
    "v4_bad_option": (0, tcp("100.64.0.1", "100.64.0.2", 1, 2, 0x02, b"\x01\x1e\x09\x00" + mss)),
    "v4_udp_hook": (0, udp("100.64.0.9", "100.64.0.1", 5000, 53, b"q")),
    "v4_udp_dnat": (1, udp("100.64.0.2", "100.64.0.1", 5000, 53, b"q")),
    "v4_icmp_echo": (0, icmp("100.64.0.1", "100.64.0.2", 8, 0, 7)),
    "v4_icmp_unreach": (1, icmp("100.64.0.2", "100.64.0.1", 3, 3, 0,
                                ip("100.64.0.1", "100.64.0.2", 17, struct.pack("!HHHH", 5000, 53, 8, 0)))),
    "v4_routed": (1, tcp("100.64.0.2", "10.1.2.3", 40000, 443, 0x02)),
    "v4_loopback": (1, udp("100.64.0.2", "127.0.0.1", 1, 2)),
    "v4_frag_first": (1, ip("100.64.0.2", "100.64.0.1", 17, struct.pack("!HHHH", 5000, 53, 40, 0) + b"x" * 16,
                            frag=0x2000, ident=9)),
    "v4_frag_tail": (1, ip("100.64.0.2", "100.64.0.1", 17, b"y" * 16, frag=3, ident=9)),
    "v6_tcp_syn": (0, tcp("fd00::1", "fd00::2", 40000, 80, 0x02, mss)),
    "v6_echo": (0, icmp("fd00::1", "fd00::2", 128, 0, 5)),
    "v6_echo_reply": (1, icmp("fd00::2", "fd00::1", 129, 0, 5)),
    "v6_frag_first": (1, ip("fd00::2", "fd00::1", 44, struct.pack("!BBHI", 17, 0, 1, 77) +
                            struct.pack("!HHHH", 5000, 53, 24, 0) + b"z" * 8)),
    "v6_hop_by_hop": (0, ip("fd00::1", "fd00::2", 0, b"\x11\x00" + b"\x00" * 6 + struct.pack("!HHHH", 1, 2, 8, 0))),
    "junk": (1, b"\x45\x00\x00\x50\x00"),
    "zero_total_length": (1, b"\x45\x00\x00\x00" + b"\x00" * 5 + b"\x06" + b"\x00" * 10 + b"\x00" * 20),
}
for name, (mode, pkt) in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([mode]) + pkt)
