#!/usr/bin/env python3
# udp-flood.py PID SECONDS: garbage at every UDP port process PID holds, for
# SECONDS: random bytes and records with a DTLS handshake or application-data
# header, each batch from fresh source ports. The ports are looked up again
# before every batch, so ones opened later are hit too. Prints the ports seen
# and the datagrams sent.
import os, random, socket, sys, time

pid, seconds = int(sys.argv[1]), float(sys.argv[2])

def ports():
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    found = set()
    for table, v6 in (("/proc/net/udp", False), ("/proc/net/udp6", True)):
        for line in open(table).read().splitlines()[1:]:
            fields = line.split()
            if fields[9] in inodes:
                found.add((v6, int(fields[1].split(":")[1], 16)))
    return found

seen, sent, end = set(), 0, time.monotonic() + seconds
while time.monotonic() < end:
    try:
        targets = ports()
    except OSError:
        break  # the process is gone
    seen |= targets
    if not targets:
        time.sleep(0.01)
        continue
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s4, socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s6:
        for _ in range(200):
            body = os.urandom(random.randint(1, 1400))
            kind = random.random()
            data = body if kind < 0.4 else bytes([22 if kind < 0.7 else 23, 0xFE, 0xFD]) + body
            for v6, port in targets:
                try:
                    if v6:
                        s6.sendto(data, ("::1", port))
                    else:
                        s4.sendto(data, ("127.0.0.1", port))
                    sent += 1
                except OSError:
                    pass  # a port that closed meanwhile, or a full buffer
print("ports", " ".join(f"{'udp6' if v6 else 'udp'}:{port}" for v6, port in sorted(seen)))
print("sent", sent)
