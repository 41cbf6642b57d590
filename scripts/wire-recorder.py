#!/usr/bin/env python3
"""Writes one line per IPv4 UDP datagram seen on a network interface:
monotonic seconds, source, destination, UDP payload bytes. Runs until stopped.
   wire-recorder.py INTERFACE OUTPUT
It needs CAP_NET_RAW in the interface's network namespace (root of that
namespace's user namespace is enough)."""
import signal
import socket
import struct
import sys
import time

ETH_P_IP = 0x0800


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    interface, output = sys.argv[1], sys.argv[2]
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    # Datagram packet sockets hand over the IP packet without the link header.
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_IP))
    s.bind((interface, 0))
    with open(output, "w", buffering=1) as out:
        while True:
            packet = s.recv(65535)
            if len(packet) < 20 or packet[9] != socket.IPPROTO_UDP:
                continue
            header = (packet[0] & 0x0F) * 4
            if len(packet) < header + 8:
                continue
            length = struct.unpack("!H", packet[header + 4:header + 6])[0] - 8
            out.write("%.6f %s %s %d\n" % (time.clock_gettime(time.CLOCK_MONOTONIC), socket.inet_ntoa(packet[12:16]),
                                           socket.inet_ntoa(packet[16:20]), length))


if __name__ == "__main__":
    sys.exit(main())
