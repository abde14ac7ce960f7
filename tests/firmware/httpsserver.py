"""Loopback HTTPS file server for the firmware download tests and for scripts/run.sh.

Usage: httpsserver.py ROOT CERT KEY
Serves ROOT on 127.0.0.1 at a free port, prints the port on one line, and runs until killed
or until its standard input closes.

Besides the files under ROOT, paths that start with one of these give a server that fails:
  /status/CODE/...     answers with that HTTP status
  /stall/...           takes the request and never answers (until the client goes away)
  /nolength/PATH       serves PATH without a Content-Length: the body ends when the
                       connection closes, so its size is known only as it arrives
"""

import functools
import http.server
import os
import select
import shutil
import ssl
import sys
import threading


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        parts = self.path.lstrip("/").split("/", 2)
        if parts[0] == "status" and len(parts) > 1 and parts[1].isdigit():
            self.send_error(int(parts[1]))
        elif parts[0] == "stall":
            # Nothing is sent; the thread ends once the client closes the connection.
            select.select([self.connection], [], [], 120)
            self.close_connection = True
        elif parts[0] == "nolength" and len(parts) > 1:
            self.send_without_length("/".join(parts[1:]))
        else:
            super().do_GET()

    def send_without_length(self, relative):
        path = os.path.join(self.directory, relative)
        try:
            source = open(path, "rb")
        except OSError:
            self.send_error(404)
            return
        with source:
            self.close_connection = True
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                shutil.copyfileobj(source, self.wfile, 1 << 16)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass


def main():
    root, cert, key = sys.argv[1:4]
    handler = functools.partial(Handler, directory=root)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
