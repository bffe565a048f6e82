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


# The I/O service's messages (src/device/device_winrpc.h): a header (magic,
# operation code, result, zero), all numbers 32-bit little-endian.
RPC_MAGIC = b"qzkr"
RPC_ENUMERATE, RPC_OPEN, RPC_CLOSE, RPC_SEND, RPC_RECEIVE, RPC_TRANSMIT = 1000, 1001, 1002, 1003, 1004, 1005
RPC_RAW_IN = 1008
RPC_SMALL, RPC_LARGE = 2096, 16420
RPC_DATA_ROOM = 2072
RPC_FAILED, RPC_RECEIVE_FAILED = 1, 2
FAMILY = b"tqvr"                    # the build's mass-storage family text
SCSI_INQUIRY = bytes([0x12, 0, 0, 0, 0x80, 0, 0, 0, 0])  # the presence probe, 128 bytes in
BUS = "/tmp/skf-vbus-1000"
# What the service lists on a bus with the demo's token and a mass-storage
# one (its path case-proof: a capital as '%' and the small letter).
LISTED = [f"vbus:{BUS}/hid#vid_1209&pid_0001#VIRT0001.sock",
          f"vbus:{BUS}/usbstor#cdrom&ven_tqvr&prod_vtoken#%v%i%r%t0002.sock"]
DEVICE_ID = 1


def le32(n):
    return (n & 0xFFFFFFFF).to_bytes(4, "little")


def padded(b, n):
    return b[:n] + bytes(n - min(len(b), n))


def rpc(code, result, body=b"", size=RPC_SMALL):
    """A whole message: the header, then `body`, zero to `size`."""
    return padded(RPC_MAGIC + le32(code) + le32(result) + le32(0) + body, size)


def data_body(data, length=None):
    return le32(DEVICE_ID) + le32(len(data) if length is None else length) + data


def raw_body(block, length, data=b""):
    return le32(DEVICE_ID) + block[:1] + block[1:9] + bytes(3) + le32(length) + data


def inquiry_data():
    """The mass-storage token's inquiry data: CD-ROM, removable, its vendor,
    product and revision padded with blanks."""
    d = bytearray(128)
    d[0:5] = bytes([0x05, 0x80, 0x05, 0x02, 31])
    d[8:16] = b"tqvr".ljust(8)
    d[16:32] = b"vtoken".ljust(16)
    d[32:36] = b"1.00"
    return bytes(d)


def first_of_each_kind(exchanges):
    """The first exchange of each CLA/INS of the trace."""
    seen, out = set(), []
    for cmd, reply in exchanges:
        if cmd[:2] not in seen and len(cmd) <= RPC_DATA_ROOM and len(reply) <= RPC_DATA_ROOM:
            seen.add(cmd[:2])
            out.append((cmd, reply))
    return out


def iosvc_message(exchanges):
    """The requests the pipe transport sends for the demo's session: the
    listing, an open of a listed path, each kind of command sent, received
    and transmitted on the ID the open gave, the presence probe, a close."""
    seeds = [rpc(RPC_ENUMERATE, 0, FAMILY), rpc(RPC_ENUMERATE, 0)]
    seeds += [rpc(RPC_OPEN, 0, p.encode()) for p in LISTED]
    for cmd, reply in first_of_each_kind(exchanges):
        seeds.append(rpc(RPC_SEND, 0, data_body(cmd)))
        seeds.append(rpc(RPC_RECEIVE, 0, le32(DEVICE_ID) + le32(RPC_DATA_ROOM)))
        seeds.append(rpc(RPC_TRANSMIT, 0, data_body(cmd)))
    seeds.append(rpc(RPC_RAW_IN, 0, raw_body(SCSI_INQUIRY, 128), RPC_LARGE))
    seeds.append(rpc(RPC_CLOSE, 0, le32(DEVICE_ID)))
    return seeds


WINRPC_ENUMERATE, WINRPC_OPEN, WINRPC_OPEN_CLOSE, WINRPC_SEND = 0, 1, 2, 3
WINRPC_RECEIVE, WINRPC_TRANSMIT, WINRPC_RAW_IN, WINRPC_PROBE = 4, 5, 6, 7


def winrpc_reply(exchanges):
    """The service's replies to each operation of fuzz_winrpc_reply (its
    operation byte, the caller's room, the reply) as the service gives them
    for the demo's session: the listing, an open with its ID, the token's
    replies to each kind of command, the inquiry data of the presence probe;
    and the service's refusal of each."""
    def seed(op, room, reply):
        return bytes([op]) + u16(room) + reply

    listing = b"".join(padded(p.encode(), 256) for p in LISTED)
    opened = padded(LISTED[0].encode(), 260) + le32(DEVICE_ID)
    raw_in = rpc(RPC_RAW_IN, 0, raw_body(SCSI_INQUIRY, 128, inquiry_data()), RPC_LARGE)
    seeds = [
        seed(WINRPC_ENUMERATE, 8, rpc(RPC_ENUMERATE, len(LISTED), padded(FAMILY, 32) + listing)),
        seed(WINRPC_ENUMERATE, 1, rpc(RPC_ENUMERATE, len(LISTED), padded(FAMILY, 32) + listing)),
        seed(WINRPC_ENUMERATE, 8, rpc(RPC_ENUMERATE, 0, padded(FAMILY, 32))),
        seed(WINRPC_OPEN, 0, rpc(RPC_OPEN, 0, opened)),
        seed(WINRPC_OPEN_CLOSE, 0, rpc(RPC_OPEN, 0, opened)),
        seed(WINRPC_RAW_IN, 128, raw_in),
        seed(WINRPC_PROBE, 0, raw_in),
    ]
    for cmd, reply in first_of_each_kind(exchanges):
        seeds.append(seed(WINRPC_SEND, 0, rpc(RPC_SEND, 0, data_body(cmd, 0))))
        for op, code in ((WINRPC_RECEIVE, RPC_RECEIVE), (WINRPC_TRANSMIT, RPC_TRANSMIT)):
            seeds.append(seed(op, RPC_DATA_ROOM, rpc(code, 0, data_body(reply))))
            seeds.append(seed(op, len(reply), rpc(code, 0, data_body(reply))))
    # Refusals: only the header comes back, with the result failed (the
    # transmit's receive failure is a result of its own).
    for op, code in ((WINRPC_ENUMERATE, RPC_ENUMERATE), (WINRPC_OPEN, RPC_OPEN), (WINRPC_SEND, RPC_SEND),
                     (WINRPC_RECEIVE, RPC_RECEIVE), (WINRPC_TRANSMIT, RPC_TRANSMIT), (WINRPC_RAW_IN, RPC_RAW_IN)):
        seeds.append(seed(op, RPC_DATA_ROOM, rpc(code, RPC_FAILED, size=16)))
    seeds.append(seed(WINRPC_TRANSMIT, RPC_DATA_ROOM, rpc(RPC_TRANSMIT, RPC_RECEIVE_FAILED, size=16)))
    return seeds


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
        "fuzz_iosvc_message": iosvc_message(exchanges),
        "fuzz_winrpc_reply": winrpc_reply(exchanges),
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
