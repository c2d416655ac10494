#!/usr/bin/env python3
"""A save store whose listing answers are padded to a given size (the same bytes each
time), made as they are sent: for the peak memory of a pass that reads them.

padded_store.py PORT PADDING_BYTES FOLDER...: lists one save, "Game.srm", in each
folder under /saves/<folder>/, padded with white space, and serves its content.
Prints "ready" once it listens on 127.0.0.1:PORT."""
import hashlib
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port, padding, folders = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]


def content(folder):
    return f"saved in {folder}".encode()


class Store(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_PROPFIND(self):
        folder = self.path.strip("/").split("/")[-1]
        if folder not in folders:
            self.send_error(404)
            return
        body = content(folder)
        head = (f'<?xml version="1.0"?><d:multistatus xmlns:d="DAV:"><d:response>'
                f'<d:href>/saves/{folder}/Game.srm</d:href><d:propstat><d:prop>'
                f'<d:getcontentlength>{len(body)}</d:getcontentlength>'
                f'<d:getetag>"{hashlib.sha256(body).hexdigest()}"</d:getetag>'
                f'<d:getlastmodified>Mon, 01 Jun 2026 12:00:00 GMT</d:getlastmodified>'
                f'</d:prop></d:propstat></d:response>').encode()
        tail = b"</d:multistatus>"
        self.send_response(207)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(head) + padding + len(tail)))
        self.end_headers()
        self.wfile.write(head)
        chunk = b" \n" * (1 << 19)
        left = padding
        while left > 0:
            piece = chunk[:left]
            self.wfile.write(piece)
            left -= len(piece)
        self.wfile.write(tail)

    def do_GET(self):
        parts = self.path.strip("/").split("/")
        if len(parts) != 3 or parts[1] not in folders or parts[2] != "Game.srm":
            self.send_error(404)
            return
        body = content(parts[1])
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = ThreadingHTTPServer(("127.0.0.1", port), Store)
print("ready", flush=True)
server.serve_forever()
