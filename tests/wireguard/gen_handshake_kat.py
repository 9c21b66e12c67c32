#!/usr/bin/env python3
"""Independent reference for the handshake known-answer test.

Computes an initiation, a response and the transport keys for fixed keys,
ephemerals, timestamp and preshared key with Python's hashlib and the
`cryptography` package, and prints them as hex for handshake_kat_test.cpp.
Run by hand when the test's inputs change; the test itself never runs it.
"""
import hashlib
import hmac

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization


def H(*parts):
    h = hashlib.blake2s()
    for p in parts:
        h.update(p)
    return h.digest()


def HMAC(k, *parts):
    return hmac.new(k, b"".join(parts), hashlib.blake2s).digest()


def KDF(n, key, inp):
    prk = HMAC(key, inp)
    out, prev = [], b""
    for i in range(1, n + 1):
        prev = HMAC(prk, prev, bytes([i]))
        out.append(prev)
    return out


def MAC(key, data):
    return hashlib.blake2s(data, digest_size=16, key=key).digest()


def pub(priv):
    k = X25519PrivateKey.from_private_bytes(priv)
    return k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def dh(priv, pubkey):
    return X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(pubkey))


def aead(key, counter, pt, ad):
    return ChaCha20Poly1305(key).encrypt(b"\0" * 4 + counter.to_bytes(8, "little"), pt, ad)


def clamp(b):
    b = bytearray(b)
    b[0] &= 248
    b[31] = (b[31] & 127) | 64
    return bytes(b)


si = clamp(bytes(range(1, 33)))
sr = clamp(bytes(range(33, 65)))
ei = clamp(bytes(range(65, 97)))
er = clamp(bytes(range(97, 129)))
psk = bytes(range(129, 161))
ts = bytes.fromhex("400000006762a2a011000000")
idx_i, idx_r = 0x11223344, 0xAABBCCDD

Si, Sr, Ei, Er = pub(si), pub(sr), pub(ei), pub(er)
C = H(b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")
Hh = H(C, b"WireGuard v1 zx2c4 Jason@zx2c4.com")
Hh = H(Hh, Sr)
C = KDF(1, C, Ei)[0]
Hh = H(Hh, Ei)
C, k = KDF(2, C, dh(ei, Sr))
enc_static = aead(k, 0, Si, Hh)
Hh = H(Hh, enc_static)
C, k = KDF(2, C, dh(si, Sr))
enc_ts = aead(k, 0, ts, Hh)
Hh = H(Hh, enc_ts)
init = bytes([1, 0, 0, 0]) + idx_i.to_bytes(4, "little") + Ei + enc_static + enc_ts
mac1 = MAC(H(b"mac1----", Sr), init)
init = init + mac1 + b"\0" * 16

resp = bytes([2, 0, 0, 0]) + idx_r.to_bytes(4, "little") + idx_i.to_bytes(4, "little") + Er
Hh = H(Hh, Er)
C = KDF(1, C, Er)[0]
C = KDF(1, C, dh(er, Ei))[0]
C = KDF(1, C, dh(er, Si))[0]
C, tau, k = KDF(3, C, psk)
Hh = H(Hh, tau)
empty = aead(k, 0, b"", Hh)
resp += empty
resp += MAC(H(b"mac1----", Si), resp) + b"\0" * 16
t_send_i, t_recv_i = KDF(2, C, b"")

print("initiation", init.hex())
print("response", resp.hex())
print("initiator_send", t_send_i.hex())
print("initiator_recv", t_recv_i.hex())
print("transport", (bytes([4, 0, 0, 0]) + idx_r.to_bytes(4, "little") + (0).to_bytes(8, "little") +
                    aead(t_send_i, 0, b"hello, wireguard" , b"")).hex())
