#!/usr/bin/python3
"""A TCP relay on loopback that can delay what it carries: the fault runs put one between the
service and ZooKeeper, and one between the service and its database, so that the delay to either
can change while the service runs (this kernel has no netem qdisc).

  relay.py TARGET_PORT PORT_FILE CONTROL_SOCKET

Listens on 127.0.0.1 on a free port, writes that port to PORT_FILE (whole, by rename), and relays
each connection to 127.0.0.1:TARGET_PORT, both ways, byte for byte (TLS passes through). Each
chunk read is written on after the delay in force when it was read, in order. The control socket
(a Unix stream socket) takes one command per line and answers one JSON line:

  delay MS     the delay from now on, in milliseconds, each way ({"ok": true})
  accepts      the Unix times at which connections were accepted ({"ok": true, "accepts": [...]})

A connection the target refuses is closed at once. The relay ends on SIGTERM.
"""
import collections
import contextlib
import json
import os
import socket
import sys
import threading
import time

LOOPBACK = "127.0.0.1"


class Relay:
    def __init__(self, target_port):
        self.target_port = target_port
        self.delay = 0.0
        self.accepts = []
        self.lock = threading.Lock()

    def serve(self, listener):
        while True:
            client, _ = listener.accept()
            with self.lock:
                self.accepts.append(time.time())
            threading.Thread(target=self.connect, args=(client,), daemon=True).start()

    def connect(self, client):
        try:
            upstream = socket.create_connection((LOOPBACK, self.target_port), timeout=10)
        except OSError:
            client.close()
            return
        upstream.settimeout(None)
        for sock in (client, upstream):
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for src, dst in ((client, upstream), (upstream, client)):
            Pump(self, src, dst).start()

    def control(self, path):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(path)
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(path)
        server.listen(8)
        while True:
            conn, _ = server.accept()
            threading.Thread(target=self.command, args=(conn,), daemon=True).start()

    def command(self, conn):
        with conn, conn.makefile("rw") as f:
            for line in f:
                words = line.split()
                if len(words) == 2 and words[0] == "delay":
                    self.delay = max(0, int(words[1])) / 1000
                    answer = {"ok": True}
                elif words == ["accepts"]:
                    with self.lock:
                        answer = {"ok": True, "accepts": list(self.accepts)}
                else:
                    answer = {"ok": False, "error": f"unknown command {line.strip()!r}"}
                f.write(json.dumps(answer) + "\n")
                f.flush()


class Pump:
    """One direction of a connection: a reader stamps each chunk with when it may go on, a writer
    sends the chunks in order once their time comes. The end of either side ends both."""

    def __init__(self, relay, src, dst):
        self.relay, self.src, self.dst = relay, src, dst
        self.queue = collections.deque()
        self.ready = threading.Condition()

    def start(self):
        threading.Thread(target=self.read, daemon=True).start()
        threading.Thread(target=self.write, daemon=True).start()

    def read(self):
        while True:
            try:
                data = self.src.recv(65536)
            except OSError:
                data = b""
            with self.ready:
                self.queue.append((time.monotonic() + self.relay.delay, data))
                self.ready.notify()
            if not data:
                return

    def write(self):
        while True:
            with self.ready:
                while not self.queue:
                    self.ready.wait()
                due, data = self.queue.popleft()
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            if not data:
                self.end()
                return
            try:
                self.dst.sendall(data)
            except OSError:
                self.end()
                return

    def end(self):
        """The source ended or the destination failed: both sockets are closed, so the other
        direction ends too."""
        for sock in (self.src, self.dst):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    target_port, port_file, control_path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    relay = Relay(target_port)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((LOOPBACK, 0))
    listener.listen(128)
    threading.Thread(target=relay.control, args=(control_path,), daemon=True).start()
    while not os.path.exists(control_path):
        time.sleep(0.01)
    with open(port_file + ".tmp", "w") as f:
        f.write(f"{listener.getsockname()[1]}\n")
    os.rename(port_file + ".tmp", port_file)
    relay.serve(listener)


if __name__ == "__main__":
    main()
