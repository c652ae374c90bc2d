#!/usr/bin/env python3
"""Small misbehaving RDP servers for the bridge's tests, on 127.0.0.1.

    fake_rdp.py MODE [CERT KEY]

Prints the port it listens on, then serves connections until killed:
  silent       accepts and never answers
  partial      answers the connection request with the first half of a
               connection confirm, then never says more
  nego-silent  confirms TLS security, then never answers the TLS handshake
  tls-silent   confirms TLS security, completes the handshake with CERT and
               KEY, then never answers
  tls10        confirms TLS security, offers only TLS 1.0
  rdp-only     answers that the server only offers standard RDP security
  closing      closes every connection at once
  nla-drop     confirms CredSSP security, completes the handshake with CERT
               and KEY, reads the client's first CredSSP message (which holds
               no credential yet) and closes the connection

Each accepted connection is also reported as a line "connexion".
"""
import socket
import ssl
import sys
import threading
import warnings

# X.224 Connection Confirm with an RDP Negotiation Response selecting
# PROTOCOL_SSL (MS-RDPBCGR 2.2.1.2).
CONFIRM_SSL = bytes.fromhex("030000130ed00000123400" "0200080001000000")
# The same selecting PROTOCOL_HYBRID (CredSSP).
CONFIRM_HYBRID = bytes.fromhex("030000130ed00000123400" "0200080002000000")
# The same with an RDP Negotiation Failure: SSL_NOT_ALLOWED_BY_SERVER.
FAILURE_NO_SSL = bytes.fromhex("030000130ed00000123400" "0300080002000000")


def read_request(conn):
    """Reads one TPKT-framed packet (the X.224 Connection Request)."""
    header = b""
    while len(header) < 4:
        chunk = conn.recv(4 - len(header))
        if not chunk:
            return False
        header += chunk
    left = int.from_bytes(header[2:4], "big") - 4
    while left > 0:
        chunk = conn.recv(left)
        if not chunk:
            return False
        left -= len(chunk)
    return True


def hold(conn):
    """Keeps the connection open without a word until the peer leaves."""
    try:
        while conn.recv(4096):
            pass
    except OSError:
        pass


def serve(conn, mode, context):
    with conn:
        if mode == "silent":
            hold(conn)
            return
        if mode == "closing":
            return
        if not read_request(conn):
            return
        if mode == "partial":
            conn.sendall(CONFIRM_SSL[:10])
            hold(conn)
            return
        if mode == "rdp-only":
            conn.sendall(FAILURE_NO_SSL)
            hold(conn)
            return
        conn.sendall(CONFIRM_HYBRID if mode == "nla-drop" else CONFIRM_SSL)
        if mode == "nego-silent":
            hold(conn)
            return
        try:
            tls = context.wrap_socket(conn, server_side=True)
        except (ssl.SSLError, OSError):
            return
        if mode == "nla-drop":
            tls.recv(4096)
            return
        hold(tls)


def main():
    mode = sys.argv[1]
    context = None
    if mode in ("tls-silent", "tls10", "nla-drop"):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        if mode == "tls10":
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                context.minimum_version = ssl.TLSVersion.TLSv1
                context.maximum_version = ssl.TLSVersion.TLSv1
            context.set_ciphers("ALL:@SECLEVEL=0")
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        print("connexion", flush=True)
        threading.Thread(target=serve, args=(conn, mode, context), daemon=True).start()


if __name__ == "__main__":
    main()
