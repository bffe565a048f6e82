#!/usr/bin/env python3
"""Seed inputs for every harness, made from a virtual token's trace.

    fuzz/make_corpus.py TRACE OUT_DIR

TRACE is the trace file of a session (tools/demo.sh with SKF_DEMO_TRACE set
writes one: "> name hex" for each command, "< name hex" for its reply;
masked secret bytes "xx" are taken as zero). OUT_DIR/<harness>/ receives one
file per seed, named by its SHA-1. fuzz/make_corpus.sh runs the demo, this
script, and a libFuzzer merge that keeps only the seeds that add coverage.
"""
import hashlib
import os
import subprocess
import sys


def read_trace(path):
    exchanges = []
    command = None
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) != 3:
                continue
            data = bytes.fromhex(parts[2].replace("xx", "00"))
            if parts[0] == ">":
                command = data
            elif parts[0] == "<" and command is not None:
                exchanges.append((command, data))
                command = None
    return exchanges


def u16(n):
    return bytes([(n >> 8) & 0xFF, n & 0xFF])


API_CALLS = 26       # the calls of fuzz_api_replies
ROOM_1024 = 11       # its room choice for 1024 bytes
RAW_REPLY = 4        # its reply kind: the bytes as they stand, SW included


def api_replies(exchanges):
    """One step of each call, fed the token's replies to each kind of
    command in the trace (the first reply per CLA/INS, then the ones that
    followed it)."""
    seeds = []
    first = {}
    for i, (cmd, _) in enumerate(exchanges):
        first.setdefault(cmd[:2], i)
    for i in sorted(first.values()):
        replies = [r for _, r in exchanges[i:i + 3]]
        script = bytes([len(replies)])
        for r in replies:
            script += bytes([RAW_REPLY]) + u16(len(r)) + r
        for op in range(API_CALLS):
            seeds.append(bytes([1, op, ROOM_1024, 0]) + script)
    return seeds


def hid_reports(exchanges, header, report_size, large):
    """Replies laid out as the HID harnesses' reports (a length, then the
    bytes): the harnesses' own framing is left to the fuzzer."""
    seeds = []
    for _, reply in exchanges:
        body = reply[:report_size]
        n = len(body)
        length = u16(n) if large else bytes([n])
        seeds.append(header + length + body)
    return seeds


def scsi_reply(exchanges):
    seeds = []
    for _, reply in exchanges:
        # receive into 4096 bytes; transfer size 0x1000; one good answer
        seeds.append(bytes([0]) + u16(4096) + (4096).to_bytes(4, "little") + bytes([0]) + u16(len(reply)) + reply)
    return seeds


FILE_COMMANDS = [(0x80, 0x30), (0x80, 0x32), (0x80, 0x34), (0x80, 0x36), (0x80, 0x38), (0x80, 0x3A),
                 (0xC0, 0x54), (0xC0, 0x56), (0x80, 0xB4), (0x80, 0xB6), (0x80, 0xB8), (0x80, 0xBA),
                 (0xC0, 0x90)]


def vtoken_files(exchanges):
    seeds = []
    for cmd, _ in exchanges:
        if len(cmd) < 4:
            continue
        key = (cmd[0] & ~0x10, cmd[1])
        if key not in FILE_COMMANDS:
            continue
        data = cmd[7:7 + 255] if len(cmd) > 7 and cmd[4] == 0 else cmd[5:5 + 255]
        seeds.append(bytes([FILE_COMMANDS.index(key), cmd[2], cmd[3], len(data)]) + data)
    return seeds


def rsa_der():
    """Throwaway RSA keys made by OpenSSL for the occasion, in both layouts
    the parser reads, and an EC key it must refuse."""
    seeds = []
    for bits in (512, 1024, 2048):
        pem = subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", f"rsa_keygen_bits:{bits}"],
                             check=True, capture_output=True).stdout
        for args in (["pkcs8", "-topk8", "-nocrypt", "-outform", "DER"], ["rsa", "-outform", "DER", "-traditional"]):
            seeds.append(subprocess.run(["openssl"] + args, input=pem, check=True, capture_output=True).stdout)
    pem = subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"],
                         check=True, capture_output=True).stdout
    seeds.append(subprocess.run(["openssl", "pkey", "-outform", "DER"], input=pem, check=True,
                                capture_output=True).stdout)
    return seeds


STATEFUL_CALLS = 28  # the calls of fuzz_api_stateful


def api_stateful():
    """Each call on each kind of handle: the input's device (0), the
    application opened by the first step (1), the container opened by the
    second (2), with a block-sized buffer."""
    prologue = bytes([5, 0, 0, 0, 12, 1, 0, 0])
    return [prologue + bytes([op, handle, 3, 0]) for op in range(STATEFUL_CALLS) for handle in range(3)]


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    exchanges = read_trace(sys.argv[1])
    if not exchanges:
        sys.exit("no exchanges in " + sys.argv[1])
    commands = [c for c, _ in exchanges]
    harnesses = {
        "fuzz_api_replies": api_replies(exchanges),
        "fuzz_hid_chunked": hid_reports(exchanges, bytes([0, 2, 0x10, 0]), 65, False),
        "fuzz_hid_ctrlio": hid_reports(exchanges, bytes([0, 2, 0x10, 0]), 65, False),
        "fuzz_hid_large": hid_reports(exchanges, bytes([0, 2, 0x10, 0]), 1093, True),
        "fuzz_scsi_reply": scsi_reply(exchanges),
        "fuzz_vtoken_apdu": commands,
        "fuzz_vtoken_hid": commands,
        "fuzz_vtoken_files": vtoken_files(exchanges),
        "fuzz_rsa_der": rsa_der(),
        "fuzz_api_stateful": api_stateful(),
    }
    for name, seeds in harnesses.items():
        out = os.path.join(sys.argv[2], name)
        os.makedirs(out, exist_ok=True)
        for s in seeds:
            with open(os.path.join(out, hashlib.sha1(s).hexdigest()), "wb") as f:
                f.write(s)
        print(f"{name}: {len(set(seeds))} seeds")


if __name__ == "__main__":
    main()
