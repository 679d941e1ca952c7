#!/usr/bin/env python3
# Records the TCP segments to and from one port on the loopback interface,
# with the kernel's timestamp of each, until SIGTERM or SIGINT. One line per
# segment (pure ACKs included, with 0 payload bytes; SYN, FIN and RST
# segments left out):
#
#   <unix time ns> <src ip> <src port> <dst ip> <dst port> <payload bytes>
#
# The first line is "ready" once the socket is bound, so a caller can wait
# for it. Needs root (a packet socket). A kernel filter passes only segments
# of the port, so other loopback traffic costs nothing here.
#
#   capture.py PORT OUT_FILE
import signal
import socket
import ctypes
import struct
import sys

ETH_P_ALL = 0x0003
SO_ATTACH_FILTER = 26
SO_TIMESTAMPNS = 35
PACKET_OUTGOING = 4


def port_filter(port):
    # IPv4, TCP, source or destination port equal to `port`; the first 128
    # bytes of a match (headers only), nothing of the rest.
    code = [
        (0x28, 0, 0, 12),        # ldh [12]            ethertype
        (0x15, 0, 8, 0x0800),    # jeq IPv4 else drop
        (0x30, 0, 0, 23),        # ldb [23]            protocol
        (0x15, 0, 6, 6),         # jeq TCP else drop
        (0xB1, 0, 0, 14),        # ldxb 4*([14]&0xf)   IP header length
        (0x48, 0, 0, 14),        # ldh [x+14]          source port
        (0x15, 2, 0, port),      # jeq port: accept
        (0x48, 0, 0, 16),        # ldh [x+16]          destination port
        (0x15, 0, 1, port),      # jeq port else drop
        (0x06, 0, 0, 128),       # accept 128 bytes
        (0x06, 0, 0, 0),         # drop
    ]
    program = b''.join(struct.pack('HBBI', *insn) for insn in code)
    blob = ctypes.create_string_buffer(program)
    fprog = struct.pack('HL', len(code), ctypes.addressof(blob))
    return fprog, blob  # the program must outlive the attach call


def main():
    port = int(sys.argv[1])
    out = open(sys.argv[2], 'w', buffering=1)
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    fprog, blob = port_filter(port)
    s.setsockopt(socket.SOL_SOCKET, SO_ATTACH_FILTER, fprog)
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.bind(('lo', 0))
    stopping = False

    def stop(*_):
        nonlocal stopping
        stopping = True
        s.close()
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    out.write('ready\n')
    while not stopping:
        try:
            data, anc, _flags, addr = s.recvmsg(128, 64)
        except OSError:
            break
        # Loopback shows each segment twice: leaving and arriving. The
        # leaving copy carries the time of the send.
        if addr[2] != PACKET_OUTGOING or len(data) < 14 + 20:
            continue
        ts = None
        for level, kind, value in anc:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                sec, nsec = struct.unpack('qq', value[:16])
                ts = sec * 1_000_000_000 + nsec
        if ts is None:
            continue
        ip = data[14:]
        ihl = (ip[0] & 0x0F) * 4
        total = struct.unpack('!H', ip[2:4])[0]
        tcp = ip[ihl:]
        if len(tcp) < 13:
            continue
        sport, dport = struct.unpack('!HH', tcp[0:4])
        doff = (tcp[12] >> 4) * 4
        payload = total - ihl - doff
        if tcp[13] & 0x07:  # FIN, SYN, RST
            continue
        out.write(f'{ts} {socket.inet_ntoa(ip[12:16])} {sport} {socket.inet_ntoa(ip[16:20])} {dport} {payload}\n')
    out.close()


if __name__ == '__main__':
    main()
