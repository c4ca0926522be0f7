#!/usr/bin/python3
"""A real SMTP server for the mail tests: implicit TLS, AUTH for one user.

Every accepted message is written to OUT/<n>.json (envelope, decoded headers,
decoded body and attachments, raw bytes). Prints "READY <port>" once
listening, and stops when its standard input closes (the test ended or died).
Recipients whose address starts with "refused" are refused with 550; after a
message to one whose address starts with "quitfails", QUIT is answered with 421.
"""
import argparse
import base64
import email
import email.header
import email.policy
import json
import os
import socket
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def decoded(value):
    return str(email.header.make_header(email.header.decode_header(value or "")))


class Handler:
    def __init__(self, out):
        self.out = out
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("refused"):
            return "550 5.1.1 mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        raw = envelope.original_content
        msg = email.message_from_bytes(raw)
        parts = []
        for part in msg.walk():
            if part.is_multipart():
                continue
            parts.append({
                "content_type": part.get_content_type(),
                "charset": part.get_content_charset(),
                "filename": part.get_filename(),
                "data_b64": base64.b64encode(part.get_payload(decode=True) or b"").decode(),
            })
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "login": session.auth_data.login.decode() if session.auth_data else None,
            "subject": decoded(msg["Subject"]),
            "from": decoded(msg["From"]),
            "to": decoded(msg["To"]),
            "date": msg["Date"],
            "message_id": msg["Message-ID"],
            "raw_b64": base64.b64encode(raw).decode(),
            "parts": parts,
        }
        session.quit_fails = any(r.startswith("quitfails") for r in envelope.rcpt_tos)
        self.count += 1
        path = os.path.join(self.out, "%d.json" % self.count)
        with open(path + ".tmp", "w") as f:
            json.dump(record, f)
        os.rename(path + ".tmp", path)
        return "250 OK"

    async def handle_QUIT(self, server, session, envelope):
        if getattr(session, "quit_fails", False):
            return "421 4.3.2 goodbye refused"
        return "221 Bye"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--out", required=True)
    a = p.parse_args()

    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = auth_data.login == a.user.encode() and auth_data.password == a.password.encode()
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(a.cert, a.key)
    port = free_port()
    controller = Controller(Handler(a.out), hostname="127.0.0.1", port=port, ssl_context=context,
                            authenticator=authenticate, auth_require_tls=False,
                            server_hostname="127.0.0.1")
    controller.start()
    print("READY %d" % port, flush=True)
    sys.stdin.read()
    controller.stop()


if __name__ == "__main__":
    main()
