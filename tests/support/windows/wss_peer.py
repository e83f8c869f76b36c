#!/usr/bin/env python3
"""A Pusher-like WebSocket peer over TLS on loopback, for the Windows tests
of wss:// under wine (the Windows build has no TLS server of its own).

  wss_peer.py CERT KEY PORT_FILE

Serves TLS with CERT and KEY on a free loopback port, which it writes to
PORT_FILE once it listens. Every connection gets connection_established
first; each text message is then sent back as it came; a close is answered
with the same status.
"""
import base64
import hashlib
import json
import os
import socketserver
import ssl
import struct
import sys

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def read_exact(f, n):
    data = b""
    while len(data) < n:
        chunk = f.read(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def send_frame(f, opcode, payload):
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 1 << 16:
        head += bytes([126]) + struct.pack(">H", n)
    else:
        head += bytes([127]) + struct.pack(">Q", n)
    f.write(head + payload)
    f.flush()


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        f = self.rfile
        request = b""
        while not request.endswith(b"\r\n\r\n"):
            line = f.readline()
            if not line:
                return
            request += line
        key = ""
        for line in request.decode("latin-1").split("\r\n")[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "sec-websocket-key":
                key = value.strip()
        if not key:
            self.wfile.write(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
            return
        accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
        self.wfile.write(
            ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: %s\r\n\r\n" % accept).encode())
        established = {"socket_id": "1.2", "activity_timeout": 120}
        send_frame(self.wfile, 1, json.dumps(
            {"event": "pusher:connection_established", "data": json.dumps(established)}).encode())
        message = b""
        try:
            while True:
                b0, b1 = read_exact(f, 2)
                opcode = b0 & 0x0F
                n = b1 & 0x7F
                if n == 126:
                    n = struct.unpack(">H", read_exact(f, 2))[0]
                elif n == 127:
                    n = struct.unpack(">Q", read_exact(f, 8))[0]
                mask = read_exact(f, 4) if b1 & 0x80 else b"\0\0\0\0"
                payload = bytes(c ^ mask[i % 4] for i, c in enumerate(read_exact(f, n)))
                if opcode == 8:
                    send_frame(self.wfile, 8, payload[:2])
                    return
                if opcode == 9:
                    send_frame(self.wfile, 10, payload)
                    continue
                if opcode in (0, 1, 2):
                    message += payload
                    if b0 & 0x80:
                        send_frame(self.wfile, 1, message)
                        message = b""
        except (EOFError, ConnectionError, ssl.SSLError):
            return


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, cert, key):
        super().__init__(("127.0.0.1", 0), Handler)
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.load_cert_chain(cert, key)

    def get_request(self):
        sock, addr = self.socket.accept()
        sock.settimeout(30)
        try:
            return self.tls.wrap_socket(sock, server_side=True), addr
        except (ssl.SSLError, OSError):
            # A client that refuses the certificate: the next one is served.
            sock.close()
            raise OSError("handshake refused")

    def handle_error(self, request, client_address):
        pass


def main():
    cert, key, port_file = sys.argv[1:4]
    server = Server(cert, key)
    tmp = port_file + ".tmp"
    with open(tmp, "w") as out:
        out.write(str(server.server_address[1]))
    os.replace(tmp, port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
