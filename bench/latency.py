# Shared by the latency benches' drivers.
#
# WakeFloor: the machine's own wake-up floor, measured beside a bench in the same minutes: a child
# process waits on one end of a socket pair, and the bench's driver sends it the time every
# 5-15 ms from its sleeps. What the child measures is how late one sleeping process wakes for
# bytes another just wrote, which bounds what any road across processes can do at that moment.
# Usage: probe = WakeFloor(); use probe.sleep(seconds) for every sleep of the driver; then
# probe.finish() returns the delays in seconds.
import json
import os
import random
import socket
import time


class WakeFloor:
    def __init__(self):
        self._ours, theirs = socket.socketpair()
        self._child = os.fork()
        if self._child == 0:
            self._ours.close()
            self._receive(theirs)
        theirs.close()
        self._due = self._next()

    @staticmethod
    def _receive(sock):
        delays = []
        pending = b""
        while True:
            data = sock.recv(4096)
            now = time.time()
            if not data:
                break
            pending += data
            *stamps, pending = pending.split(b"\n")
            delays += [now - float(s) for s in stamps]
        sock.sendall(json.dumps(delays).encode())
        sock.close()
        os._exit(0)

    @staticmethod
    def _next():
        return time.time() + random.uniform(0.005, 0.015)

    def sleep(self, seconds):
        """Sleeps in this process, sending the probe's stamps when due."""
        end = time.time() + seconds
        while True:
            now = time.time()
            if now >= self._due:
                self._ours.sendall(b"%.6f\n" % time.time())
                self._due = self._next()
                continue
            if now >= end:
                return
            time.sleep(min(end, self._due) - now)

    def finish(self):
        self._ours.shutdown(socket.SHUT_WR)
        received = b""
        while chunk := self._ours.recv(1 << 20):
            received += chunk
        os.waitpid(self._child, 0)
        return json.loads(received.decode())


def summary(values):
    """samples, p50, p99, min, max (ms) and how many passed 1 ms, of delays in seconds."""
    values = sorted(values)
    if not values:
        return "no samples"
    pick = lambda q: values[min(len(values) - 1, max(0, int(q * len(values) + 0.999) - 1))]
    return (f"samples {len(values)}  p50 {pick(0.5) * 1000:.3f} ms  p99 {pick(0.99) * 1000:.3f} ms  "
            f"min {values[0] * 1000:.3f} ms  max {values[-1] * 1000:.3f} ms  "
            f"over 1 ms: {sum(v > 0.001 for v in values)}")
