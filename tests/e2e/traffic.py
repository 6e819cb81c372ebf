#!/usr/bin/python3
"""A VM's traffic for the fleet suite: UDP datagrams to the internet over IPv4 and IPv6.

usage: traffic.py CONTROL_DIR V4_ADDRESS V6_ADDRESS PAYLOAD PACKETS_PER_SECOND

Runs inside the VM's namespace until CONTROL_DIR/stop appears, then writes the Ethernet
frame bytes of every datagram the kernel took to CONTROL_DIR/sent. While CONTROL_DIR/pause
exists it sends nothing (a migration's switch-over) and says so with CONTROL_DIR/paused.
CONTROL_DIR/sent holds two numbers: frame bytes and frames.
Sends that fail (the interface is gone for a moment) are not counted.
"""
import os
import socket
import sys
import time

ETHERNET, IPV4, IPV6, UDP = 14, 20, 40, 8


def main():
    control, v4, v6, payload, rate = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), \
        float(sys.argv[5])
    socks = [(socket.socket(socket.AF_INET, socket.SOCK_DGRAM), (v4, 9), ETHERNET + IPV4 + UDP),
             (socket.socket(socket.AF_INET6, socket.SOCK_DGRAM), (v6, 9), ETHERNET + IPV6 + UDP)]
    data = b"x" * payload
    sent = frames = 0
    n = 0
    start = time.monotonic()
    while not os.path.exists(os.path.join(control, "stop")):
        if os.path.exists(os.path.join(control, "pause")):
            open(os.path.join(control, "paused"), "w").close()
            time.sleep(0.01)
            start, n = time.monotonic(), 0
            continue
        if os.path.exists(os.path.join(control, "paused")):
            os.remove(os.path.join(control, "paused"))
        sock, dest, headers = socks[n % 2]
        try:
            sock.sendto(data, dest)
            sent += headers + payload
            frames += 1
        except OSError:
            pass
        n += 1
        delay = start + n / rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    with open(os.path.join(control, "sent.tmp"), "w") as f:
        f.write(f"{sent} {frames}")
    os.rename(os.path.join(control, "sent.tmp"), os.path.join(control, "sent"))


if __name__ == "__main__":
    main()
