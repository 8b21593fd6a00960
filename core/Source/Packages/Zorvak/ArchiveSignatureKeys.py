#!/usr/bin/env python3
"""The archive signature keys, with openssl.

  keys --openssl PROGRAM --key-dir DIR --header FILE [--keys PEMFILE]
      Writes the header that builds the public halves into the library: the
      weak key as an 84-byte CryptoAPI public-key blob, the strong key as a
      256-byte modulus and a 4-byte exponent, all little-endian. Without
      --keys the key pairs are made here once (512 bits and 2048 bits,
      e = 65537) and kept in DIR; with --keys the file's PEM keys (public or
      private, one of 512 bits and one of 2048 bits, in any order) are used.
      DIR then holds weak-public.pem and strong-public.pem, and weak.pem and
      strong.pem when the private halves are known: they sign the test and
      sample archives and never leave the build tree.

  raw --openssl PROGRAM KEY.pem PREFIX
      The key's numbers as little-endian files of the modulus' size:
      PREFIX-n.bin, PREFIX-e.bin (4 bytes), PREFIX-d.bin (private keys only)
      and PREFIX-blob.bin (the CryptoAPI public-key blob).
"""
import argparse
import os
import re
import subprocess
import sys

WEAK_BITS = 512
STRONG_BITS = 2048


def fail(message):
    sys.exit("ArchiveSignatureKeys: " + message)


def run(openssl, *args, data=None):
    result = subprocess.run([openssl, *args], input=data, capture_output=True)
    if result.returncode != 0:
        fail("openssl %s failed: %s" % (" ".join(args), result.stderr.decode(errors="replace").strip()))
    return result.stdout


def hex_field(text, names):
    # openssl -text prints a number either on its line ("publicExponent:
    # 65537 (0x10001)") or as indented hex lines after "name:".
    for name in names:
        m = re.search(r"^%s: (\d+) \(0x[0-9a-f]+\)$" % name, text, re.M)
        if m:
            return int(m.group(1))
        m = re.search(r"^%s:\s*\n((?:\s+[0-9a-f:]+\n?)+)" % name, text, re.M)
        if m:
            return int(re.sub(r"[\s:]", "", m.group(1)), 16)
    return None


class Key:
    def __init__(self, openssl, pem):
        self.pem = pem
        self.private = b"PRIVATE KEY" in pem
        if b"ENCRYPTED" in pem:
            fail("an encrypted private key cannot be read at build time")
        args = ["pkey", "-noout", "-text"] + ([] if self.private else ["-pubin"])
        text = run(openssl, *args, data=pem).decode()
        self.n = hex_field(text, ["modulus", "Modulus"])
        self.e = hex_field(text, ["publicExponent", "Exponent"])
        self.d = hex_field(text, ["privateExponent"]) if self.private else None
        if self.n is None or self.e is None:
            fail("not an RSA key:\n" + text[:200])
        self.bits = self.n.bit_length()
        self.size = (self.bits + 7) // 8
        self.public_pem = run(openssl, "pkey", "-pubout", *([] if self.private else ["-pubin"]), data=pem)

    def blob(self):
        # BLOBHEADER: PUBLICKEYBLOB (6), version 2, reserved 0, CALG_RSA_SIGN
        # (0x2400); RSAPUBKEY: "RSA1", bit length, public exponent; modulus.
        return (bytes([6, 2, 0, 0]) + (0x2400).to_bytes(4, "little") + b"RSA1"
                + self.bits.to_bytes(4, "little") + self.e.to_bytes(4, "little")
                + self.n.to_bytes(self.size, "little"))


def split_pem(data):
    return [m.group(0) for m in re.finditer(rb"-----BEGIN ([A-Z ]+)-----.*?-----END \1-----\s*", data, re.S)]


def write_if_changed(path, data):
    if os.path.exists(path) and open(path, "rb").read() == data:
        os.utime(path)
        return
    with open(path + ".new", "wb") as f:
        f.write(data)
    os.replace(path + ".new", path)


def c_array(name, data):
    rows = [", ".join("0x%02x" % b for b in data[i:i + 12]) for i in range(0, len(data), 12)]
    return "constexpr uint8_t %s[%d] = {\n    %s,\n};\n" % (name, len(data), ",\n    ".join(rows))


def make_keys(openssl):
    pems = []
    for bits in (WEAK_BITS, STRONG_BITS):
        pems.append(run(openssl, "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:%d" % bits,
                        "-pkeyopt", "rsa_keygen_pubexp:65537"))
    return pems


def command_keys(args):
    os.makedirs(args.key_dir, exist_ok=True)
    source_file = os.path.join(args.key_dir, "source.txt")
    source = os.path.abspath(args.keys) if args.keys else "made by the build"
    previous = open(source_file).read().strip() if os.path.exists(source_file) else None
    if args.keys:
        pems = split_pem(open(args.keys, "rb").read())
    elif previous == source and all(os.path.exists(os.path.join(args.key_dir, n)) for n in ("weak.pem", "strong.pem")):
        pems = [open(os.path.join(args.key_dir, n), "rb").read() for n in ("weak.pem", "strong.pem")]
    else:
        pems = make_keys(args.openssl)
    keys = [Key(args.openssl, pem) for pem in pems]
    weak = [k for k in keys if k.bits == WEAK_BITS]
    strong = [k for k in keys if k.bits == STRONG_BITS]
    if len(keys) != 2 or len(weak) != 1 or len(strong) != 1:
        fail("%s must hold one %d-bit and one %d-bit RSA key" % (args.keys, WEAK_BITS, STRONG_BITS))
    weak, strong = weak[0], strong[0]
    for key in (weak, strong):
        if key.e >= 1 << 32:
            fail("a public exponent must fit in 32 bits")

    for name, key in (("weak", weak), ("strong", strong)):
        # A private half that no longer matches the public one must not stay.
        private = os.path.join(args.key_dir, name + ".pem")
        if os.path.exists(private) and open(private, "rb").read() != key.pem:
            os.remove(private)
        if key.private and not os.path.exists(private):
            fd = os.open(os.path.join(args.key_dir, name + ".pem"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "wb") as f:
                f.write(key.pem)
        write_if_changed(os.path.join(args.key_dir, name + "-public.pem"), key.public_pem)
    write_if_changed(source_file, (source + "\n").encode())

    header = ("// The archive signature keys' public halves (%s).\n"
              "// Written by ArchiveSignatureKeys.py at build time; not a source file.\n"
              "#pragma once\n#include <cstdint>\n\n"
              "namespace Vardmoor::ArchiveSignatureKeys {\n\n" % source)
    header += c_array("WeakKeyBlob", weak.blob())
    header += c_array("StrongModulus", strong.n.to_bytes(256, "little"))
    header += c_array("StrongExponent", strong.e.to_bytes(4, "little"))
    header += "\n}  // namespace Vardmoor::ArchiveSignatureKeys\n"
    os.makedirs(os.path.dirname(os.path.abspath(args.header)), exist_ok=True)
    write_if_changed(args.header, header.encode())


def command_raw(args):
    key = Key(args.openssl, open(args.pem, "rb").read())
    out = {"n": key.n.to_bytes(key.size, "little"), "e": key.e.to_bytes(4, "little"), "blob": key.blob()}
    if key.d is not None:
        out["d"] = key.d.to_bytes(key.size, "little")
    for name, data in out.items():
        with open("%s-%s.bin" % (args.prefix, name), "wb") as f:
            f.write(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    keys = sub.add_parser("keys")
    keys.add_argument("--openssl", default="openssl")
    keys.add_argument("--key-dir", required=True)
    keys.add_argument("--header", required=True)
    keys.add_argument("--keys", default="")
    raw = sub.add_parser("raw")
    raw.add_argument("--openssl", default="openssl")
    raw.add_argument("pem")
    raw.add_argument("prefix")
    args = parser.parse_args()
    {"keys": command_keys, "raw": command_raw}[args.command](args)


if __name__ == "__main__":
    main()
