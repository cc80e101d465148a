# A stand-in push service over HTTPS for the push relay's tests: answers every POST as its mode
# says and writes each request (path, content type, body) as one JSON line to the log.
# Usage: push_stub.py CERT KEY MODE LOG; prints the port it listens on.
import http.server
import json
import ssl
import sys

cert, key, mode, log = sys.argv[1:5]
ANSWERS = {
    "accepted202": (202, {"state": "accepted"}),
    "held202": (202, {"state": "held"}),
    "accepted200": (200, {"state": "accepted"}),
    "redirect307": (307, {"state": "accepted"}),
    # Well formed and accepting, but far longer than any answer of the service.
    "long202": (202, {"state": "accepted", "pad": "x" * (1 << 20)}),
}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(log, "a") as f:
            f.write(json.dumps({"path": self.path, "contentType": self.headers.get("Content-Type"),
                                "body": json.loads(body)}) + "\n")
        if mode == "endless202":
            # An accepting answer with no length that never ends: the relay must stop reading.
            self.send_response(202)
            self.send_header("Content-Type", "application/json")
            self.end_headers()
            try:
                self.wfile.write(b'{"state":"accepted","pad":"')
                while True:
                    self.wfile.write(b"x" * 65536)
            except OSError:
                return
        status, answer = ANSWERS[mode]
        payload = json.dumps(answer).encode()
        self.send_response(status)
        if status == 307:
            self.send_header("Location", self.path)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
