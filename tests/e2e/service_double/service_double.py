#!/usr/bin/env python3
"""A stand-in for the hosted service's agent API, for tests and demonstrations.

    service_double.py serve --state-dir DIR --listen ADDR:PORT [--cert PEM --key PEM]
                            [--listen-plain ADDR:PORT ...] [--quiet]
    service_double.py set KEY=VALUE ... --state-dir DIR
    service_double.py fault NAME [--path P] [--count N] [--code C] [--message M] --state-dir DIR
    service_double.py show --state-dir DIR
    service_double.py requests --state-dir DIR [--path SUFFIX] [--since SEQ]
                               [--wait SECONDS] [--min N]
    service_double.py tail --state-dir DIR [--all] [--no-follow]

`serve` answers POST /api/agent/v1/heartbeat, /checks and /events and GET /config the way
the service does, over HTTPS when given a certificate (HTTP/1.1, keep-alive). Everything it
knows lives in the state directory, so that tests in other processes can steer it and read
what arrived:

    state.json     what to answer (claim status, revisions, configuration, faults); read
                   afresh for every request, written by `set` and `fault`
    requests.jsonl every request received, one JSON object a line, written before the reply
    batches.jsonl  batch ids already taken, per kind (a restart keeps them)
    server.json    pid and listening addresses of the running server

Python 3, standard library only.
"""

import argparse
import contextlib
import datetime
import fcntl
import gzip
import http.server
import json
import os
import re
import signal
import socket
import ssl
import sys
import tempfile
import threading
import time
import uuid
import zlib

API_PREFIX = "/api/agent/v1"
ENDPOINTS = {
    API_PREFIX + "/heartbeat": "POST",
    API_PREFIX + "/checks": "POST",
    API_PREFIX + "/events": "POST",
    API_PREFIX + "/config": "GET",
}
SERIAL_RE = re.compile(r"KVR(?:-[23456789ABCDEFGHJKMNPQRSTVWXYZ]{4}){4}")
AUTH_SCHEME = "CorvaneSerial "

# What the agent reads at most: bodies made to exceed these must really exceed them after
# any decoding.
SUCCESS_READ_LIMIT = 1 << 20
ERROR_READ_LIMIT = 4096
# Request bodies beyond this (after gzip decoding) are refused, so that a broken client
# cannot fill the test machine's memory.
MAX_REQUEST_BODY = 32 << 20

DEFAULT_STATE = {
    "claim_status": "unclaimed",
    "site_id": "",
    "poll_interval_seconds": 0,
    "desired_config_revision": 0,
    "desired_version": "",
    # null: the default managed configuration at desired_config_revision; anything else is
    # served as it stands, valid or not.
    "config": None,
    # null: any well-formed serial is accepted.
    "expected_serial": None,
    "gzip_replies": False,
    "redirect_host": "elsewhere.corvane.test",
    "redirect_status": 302,
    "faults": {},
}
SETTABLE = [k for k in DEFAULT_STATE if k != "faults"]

DEFAULT_AGENT_CONFIG = {
    "revision": 0,
    "interface": "",
    "gateway_interval_seconds": 5,
    "internet_interval_seconds": 10,
    "dns_interval_seconds": 30,
    "http_interval_seconds": 60,
    "public_targets": None,
    "update_channel": "stable",
    "log_level": "info",
}

# Faults whose reply is a 200 (or the normal status) after the request was handled as usual:
# a batch they answer is taken, so its resend is answered as a duplicate, as a real service
# that failed only on the way back would do.
AFTER_HANDLING = ("cut", "garbage", "trailing", "oversize")
# Faults that answer instead of the service: nothing is taken.
INSTEAD = ("status502html", "oversize_error", "redirect_other_host", "redirect_http")
NAMED_FAULTS = ("none", "hang") + INSTEAD + AFTER_HANDLING
FAULT_HELP = """\
faults (for every path, or with --path for one endpoint; a path's own fault comes first):
  none                 clear (without --path: every fault; with it: that path's)
  statusNNN            status NNN (201-599) with an ErrorResponse (--code, --message);
                       204 and 304 carry no body
  status502html        502 with an HTML page
  hang                 read the request and never answer, until this fault is cleared or
                       replaced (then the request is answered normally) or the server stops
  cut                  handle the request, send the head with the full Content-Length,
                       half of the body, and close the connection
  garbage              handle the request, answer 200 with a body that is not JSON
  trailing             handle the request, answer normally with junk after the JSON record
  oversize             handle the request, answer 200 with a well-formed record of more than
                       1 MiB whose real keys come only after the first MiB
  oversize_error       answer 500 with an ErrorResponse of more than 4096 bytes whose code
                       comes only after the first 4096 bytes
  redirect_other_host  redirect (redirect_status, default 302) to the same path on
                       https://REDIRECT_HOST (redirect_host); not applied on that host
  redirect_http        redirect to the same path on http:// and the same host name (the
                       first --listen-plain port, else 80); applied only to HTTPS requests
  --count N makes a fault apply to the next N matching requests only; then it is spent and
  the requests after it are answered normally.
"""


def utc_now_text():
    return datetime.datetime.now(datetime.timezone.utc).isoformat(
        timespec="microseconds").replace("+00:00", "Z")


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


# --- the state directory ------------------------------------------------------------------


class StateDir:
    def __init__(self, path):
        self.path = os.path.abspath(path)
        self.state_path = os.path.join(self.path, "state.json")
        self.lock_path = os.path.join(self.path, "state.lock")
        self.requests_path = os.path.join(self.path, "requests.jsonl")
        self.batches_path = os.path.join(self.path, "batches.jsonl")
        self.server_path = os.path.join(self.path, "server.json")

    def ensure(self):
        os.makedirs(self.path, exist_ok=True)

    @contextlib.contextmanager
    def locked(self):
        """Serialises read-modify-write of state.json between processes."""
        self.ensure()
        with open(self.lock_path, "a") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            try:
                yield
            finally:
                fcntl.flock(f, fcntl.LOCK_UN)

    def read_raw(self):
        try:
            with open(self.state_path, encoding="utf-8") as f:
                raw = json.load(f)
        except FileNotFoundError:
            return {}
        if not isinstance(raw, dict):
            raise ValueError(f"{self.state_path}: not a JSON object")
        return raw

    def read(self):
        state = json.loads(json.dumps(DEFAULT_STATE))
        state.update(self.read_raw())
        if not isinstance(state.get("faults"), dict):
            state["faults"] = {}
        return state

    def write_raw(self, raw):
        # Readers never take the lock: they must only ever see a whole file.
        self.ensure()
        fd, tmp = tempfile.mkstemp(prefix=".state-", suffix=".tmp", dir=self.path)
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                json.dump(raw, f, indent=2, ensure_ascii=False)
                f.write("\n")
            os.chmod(tmp, 0o644)
            os.replace(tmp, self.state_path)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(tmp)
            raise

    def update(self, change):
        with self.locked():
            raw = self.read_raw()
            change(raw)
            self.write_raw(raw)


def normalize_path(path):
    """"checks", "/checks" and "/api/agent/v1/checks" all name the same endpoint."""
    if path in ("*", ""):
        return "*"
    if not path.startswith("/"):
        path = "/" + path
    if not path.startswith(API_PREFIX + "/"):
        path = API_PREFIX + path
    return path


# --- the server ---------------------------------------------------------------------------


class Reply:
    def __init__(self, status, body=b"", content_type="application/json", record=None):
        self.status = status
        self.body = body
        self.content_type = content_type
        self.headers = []
        self.cut = False
        self.record = record  # the JSON sent, kept in the request log


class Service:
    """What all listeners share: the state directory, the batches taken, the request log."""

    def __init__(self, state_dir, quiet):
        self.sd = state_dir
        self.quiet = quiet
        self.stop = threading.Event()
        self.plain_port = None
        self.tls_port = None
        self._fault_lock = threading.Lock()
        self._batch_lock = threading.Lock()
        self._log_lock = threading.Lock()
        self._conn_lock = threading.Lock()
        self._connections = 0
        self._batches = set()
        self._seq = 0
        self._last_good_state = json.loads(json.dumps(DEFAULT_STATE))
        self.sd.ensure()
        with contextlib.suppress(FileNotFoundError):
            with open(self.sd.batches_path, encoding="utf-8") as f:
                for line in f:
                    with contextlib.suppress(ValueError, KeyError, TypeError):
                        b = json.loads(line)
                        self._batches.add((b["kind"], b["batch_id"]))
        with contextlib.suppress(FileNotFoundError):
            with open(self.sd.requests_path, "rb") as f:
                self._seq = sum(1 for _ in f)

    def next_connection(self):
        with self._conn_lock:
            self._connections += 1
            return self._connections

    def state(self):
        # A state.json edited by hand may be broken for a moment: keep answering from the
        # last one that was whole.
        try:
            self._last_good_state = self.sd.read()
        except (OSError, ValueError) as e:
            self.say(f"state.json unreadable ({e}); using the last good state")
        return self._last_good_state

    def take_fault(self, path, applies):
        """The fault for this request, its count taken; None when none applies."""
        with self._fault_lock, self.sd.locked():
            try:
                raw = self.sd.read_raw()
            except (OSError, ValueError):
                return None
            faults = raw.get("faults") if isinstance(raw.get("faults"), dict) else {}
            for scope in (path, "*"):
                f = faults.get(scope)
                if not isinstance(f, dict) or f.get("remaining") == 0:
                    continue
                if not applies(f.get("name", "")):
                    continue
                taken = dict(f, scope=scope)
                if isinstance(f.get("remaining"), int):
                    f["remaining"] -= 1
                    self.sd.write_raw(raw)
                return taken
            return None

    def fault_still_set(self, fault):
        try:
            f = self.sd.read_raw().get("faults", {}).get(fault["scope"])
        except (OSError, ValueError, AttributeError):
            return True
        return isinstance(f, dict) and f.get("id") == fault.get("id")

    def take_batch(self, kind, batch_id):
        """True when the batch is new (and now taken), False for a repeat."""
        with self._batch_lock:
            if (kind, batch_id) in self._batches:
                return False
            with open(self.sd.batches_path, "a", encoding="utf-8") as f:
                f.write(compact({"kind": kind, "batch_id": batch_id}) + "\n")
                f.flush()
                os.fsync(f.fileno())
            self._batches.add((kind, batch_id))
            return True

    def log_request(self, record):
        with self._log_lock:
            self._seq += 1
            record = {"seq": self._seq, **record}
            line = compact(record)
            with open(self.sd.requests_path, "a", encoding="utf-8") as f:
                f.write(line + "\n")
        if not self.quiet:
            self.say(format_request(record, mark_plain=self.tls_port is not None))

    def say(self, text):
        print(text, file=sys.stderr, flush=True)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "corvane-service-double/1"
    # Idle keep-alive connections are closed after this long, like a real front end.
    timeout = 120

    def setup(self):
        super().setup()
        self.service = self.server.service
        self.connection_id = self.service.next_connection()
        self.connection_requests = 0
        self.scheme = "https" if isinstance(self.connection, ssl.SSLSocket) else "http"
        if self.scheme == "https":
            # Bounded by the handler's timeout, set on the socket by the base class.
            self.connection.do_handshake()

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def do_GET(self):
        self.handle_request()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_GET

    # --- reading the request ----------------------------------------------------------------

    def read_body(self):
        """The raw body bytes, or raises ValueError for a body that cannot be read."""
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            chunks, total = [], 0
            while True:
                size_line = self.rfile.readline(1024)
                if not size_line:
                    raise ValueError("chunked body cut short")
                size = int(size_line.split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline(8192) not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                total += size
                if total > MAX_REQUEST_BODY:
                    raise OverflowError("request body too large")
                chunks.append(self.rfile.read(size))
                self.rfile.readline(8)
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        length = int(length)
        if length < 0:
            raise ValueError("negative Content-Length")
        if length > MAX_REQUEST_BODY:
            raise OverflowError("request body too large")
        body = self.rfile.read(length)
        if len(body) != length:
            raise ValueError("body cut short")
        return body

    @staticmethod
    def decode_body(raw, encoding):
        encoding = encoding.strip().lower()
        if encoding in ("", "identity") or not raw:
            return raw
        if encoding != "gzip":
            raise ValueError(f"unsupported Content-Encoding {encoding!r}")
        d = zlib.decompressobj(wbits=31)
        out = d.decompress(raw, MAX_REQUEST_BODY + 1)
        if len(out) > MAX_REQUEST_BODY or d.unconsumed_tail:
            raise OverflowError("gzip body too large")
        if not d.eof:
            raise ValueError("gzip body cut short")
        return out

    # --- one request ------------------------------------------------------------------------

    def handle_request(self):
        svc = self.service
        self.connection_requests += 1
        path, _, query = self.path.partition("?")
        record = {
            "time": utc_now_text(),
            "remote": f"{self.client_address[0]}:{self.client_address[1]}",
            "scheme": self.scheme,
            "connection": self.connection_id,
            "connection_request": self.connection_requests,
            "method": self.command,
            "path": path,
        }
        if query:
            record["query"] = query
        record["http_version"] = self.request_version
        record["headers"] = [[k, v] for k, v in self.headers.items()]

        body_problem = None
        decoded = b""
        try:
            raw = self.read_body()
            record["body_bytes"] = len(raw)
            decoded = self.decode_body(raw, self.headers.get("Content-Encoding", ""))
        except OverflowError as e:
            body_problem = (413, "payload_too_large", str(e))
            self.close_connection = True
        except ValueError as e:
            body_problem = (400, "bad_request", f"request body: {e}")
            self.close_connection = True
        parsed, is_json = None, False
        if decoded:
            try:
                parsed, is_json = json.loads(decoded.decode("utf-8")), True
                record["body"] = parsed
            except ValueError:
                record["body_text"] = decoded.decode("utf-8", errors="replace")
        if body_problem:
            record["body_error"] = body_problem[2]

        state = svc.state()
        host = (self.headers.get("Host") or "").strip()
        host_name = re.sub(r":\d+$", "", host).strip("[]").lower()

        def applies(name):
            if name == "redirect_http":
                return self.scheme == "https"
            if name == "redirect_other_host":
                return host_name != str(state.get("redirect_host", "")).lower()
            return True

        fault = svc.take_fault(path, applies)
        name = fault["name"] if fault else ""
        if fault:
            record["fault"] = name

        logged = False
        if name == "hang":
            # Logged now, so that a test sees the request arrive; its status stays null.
            record["status"] = None
            svc.log_request(record)
            logged = True
            while svc.fault_still_set(fault):
                if svc.stop.wait(0.1):
                    self.close_connection = True
                    return
            name = ""
            state = svc.state()

        if name in INSTEAD or name.startswith("status"):
            reply = self.fault_reply(fault, state, path, query, host_name)
        else:
            reply = self.answer(state, path, parsed, is_json, body_problem, record)
            if name in AFTER_HANDLING:
                reply = self.spoil(name, reply)

        if state.get("gzip_replies") is True and reply.body and accepts_gzip(
                self.headers.get("Accept-Encoding", "")):
            reply.body = gzip.compress(reply.body)
            reply.headers.append(("Content-Encoding", "gzip"))

        if not logged:
            record["status"] = reply.status
            if reply.record is not None:
                record["reply"] = reply.record
            svc.log_request(record)
        self.send(reply)

    def send(self, reply):
        try:
            self.send_response(reply.status)
            for k, v in reply.headers:
                self.send_header(k, v)
            no_body = reply.status in (204, 304) or 100 <= reply.status < 200
            if not no_body:
                self.send_header("Content-Type", reply.content_type)
                self.send_header("Content-Length", str(len(reply.body)))
            self.end_headers()
            if no_body or self.command == "HEAD":
                return
            if reply.cut:
                self.wfile.write(reply.body[: len(reply.body) // 2])
                self.wfile.flush()
                self.close_connection = True
                # No TLS close_notify: the peer sees the connection end mid-body.
                with contextlib.suppress(OSError):
                    socket.socket.shutdown(self.connection, socket.SHUT_RDWR)
                return
            self.wfile.write(reply.body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, socket.timeout):
            self.close_connection = True

    # --- the service's own answers --------------------------------------------------------

    @staticmethod
    def meta():
        return {"request_id": "req-" + uuid.uuid4().hex[:16], "server_time": utc_now_text()}

    def json_reply(self, status, obj):
        r = Reply(status, compact(obj).encode("utf-8"), record=obj)
        r.headers.append(("X-Request-Id", obj["request_id"]))
        return r

    def error_reply(self, status, code, message):
        return self.json_reply(status, dict(self.meta(), code=code, message=message))

    def check_auth(self, state, record):
        values = self.headers.get_all("Authorization") or []
        if len(values) != 1:
            return "missing Authorization header" if not values else "Authorization sent twice"
        value = values[0]
        if not value.startswith(AUTH_SCHEME):
            return "Authorization scheme is not CorvaneSerial"
        serial = value[len(AUTH_SCHEME):]
        record["serial"] = serial
        if not SERIAL_RE.fullmatch(serial):
            return "malformed serial"
        expected = state.get("expected_serial")
        if expected and serial != expected:
            return "unknown serial"
        return None

    def answer(self, state, path, parsed, is_json, body_problem, record):
        if path not in ENDPOINTS:
            return self.error_reply(404, "not_found", f"no such endpoint {path}")
        if self.command != ENDPOINTS[path]:
            r = self.error_reply(405, "method_not_allowed", f"{path} takes {ENDPOINTS[path]}")
            r.headers.append(("Allow", ENDPOINTS[path]))
            return r
        auth_problem = self.check_auth(state, record)
        if auth_problem:
            record["auth_error"] = auth_problem
            return self.error_reply(401, "unauthorized", auth_problem)
        if body_problem:
            return self.error_reply(*body_problem)

        kind = path[len(API_PREFIX) + 1:]
        if kind == "config":
            config = state.get("config")
            if config is None:
                config = dict(DEFAULT_AGENT_CONFIG,
                              revision=state.get("desired_config_revision", 0))
            return self.json_reply(200, dict(self.meta(), config=config))
        if not is_json or not isinstance(parsed, dict):
            return self.error_reply(400, "bad_request", "the body is not a JSON object")
        if kind == "heartbeat":
            r = self.meta()
            r["claim_status"] = state.get("claim_status")
            if state.get("site_id"):
                r["site_id"] = state["site_id"]
            r["desired_config_revision"] = state.get("desired_config_revision")
            if state.get("desired_version"):
                r["desired_version"] = state["desired_version"]
            r["poll_interval_seconds"] = state.get("poll_interval_seconds")
            return self.json_reply(200, r)
        # checks or events
        batch_id, records = parsed.get("batch_id"), parsed.get("records")
        if not isinstance(batch_id, str) or not batch_id:
            return self.error_reply(400, "bad_request", "batch_id missing or not a string")
        if not isinstance(records, list):
            return self.error_reply(400, "bad_request", "records missing or not a list")
        record["batch_id"] = batch_id
        new = self.service.take_batch(kind, batch_id)
        record["duplicate"] = not new
        return self.json_reply(200, dict(self.meta(), accepted=len(records) if new else 0,
                                         duplicate=not new))

    # --- faults -------------------------------------------------------------------------------

    def fault_reply(self, fault, state, path, query, host_name):
        name = fault["name"]
        target = path + ("?" + query if query else "")
        if name.startswith("redirect"):
            status = state.get("redirect_status")
            status = status if isinstance(status, int) and 300 <= status < 400 else 302
            if name == "redirect_http":
                port = self.service.plain_port or 80
                location = f"http://{host_name}{'' if port == 80 else f':{port}'}{target}"
            else:
                port = self.service.tls_port or 443
                redirect_host = state.get("redirect_host")
                location = f"https://{redirect_host}{'' if port == 443 else f':{port}'}{target}"
            r = Reply(status, f"<a href=\"{location}\">moved</a>\n".encode(), "text/html")
            r.headers.append(("Location", location))
            return r
        if name == "status502html":
            return Reply(502, b"<html><head><title>502 Bad Gateway</title></head><body>"
                         b"<center><h1>502 Bad Gateway</h1></center></body></html>\n",
                         "text/html")
        if name == "oversize_error":
            obj = self.meta()
            obj["detail"] = "x" * (ERROR_READ_LIMIT * 2)
            obj["code"] = fault.get("code") or "internal_error"
            obj["message"] = fault.get("message") or "oversize error body"
            r = Reply(500, compact(obj).encode())
            return r
        status = int(name[len("status"):])
        r = self.error_reply(status, fault.get("code") or "injected_fault",
                             fault.get("message") or f"injected status {status}")
        if status in (204, 304):
            r.body, r.record = b"", None
        return r

    def spoil(self, name, reply):
        if name == "cut":
            reply.cut = True
        elif name == "garbage":
            reply = Reply(200, b"<html><body>Service temporarily overloaded</body></html>\n",
                          "application/json")
        elif name == "trailing":
            reply.body += b"\n<!-- served by the edge cache -->{\"not\": \"this\"\n"
        elif name == "oversize":
            # Well-formed, but whatever the agent needs lies past the first MiB.
            obj = reply.record or self.meta()
            padded = {"request_id": obj.get("request_id", ""),
                      "padding": "x" * (SUCCESS_READ_LIMIT + 65536)}
            padded.update({k: v for k, v in obj.items() if k != "request_id"})
            reply = Reply(200, compact(padded).encode())
        return reply


def accepts_gzip(accept_encoding):
    for part in accept_encoding.split(","):
        token, _, params = part.strip().partition(";")
        if token.strip().lower() not in ("gzip", "x-gzip"):
            continue
        m = re.search(r"q\s*=\s*([0-9.]+)", params)
        if not m or float(m.group(1)) > 0:
            return True
    return False


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, service, tls_context):
        family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        self.address_family = family
        super().__init__(address, Handler)
        self.service = service
        self.tls_context = tls_context

    def get_request(self):
        sock, addr = super().get_request()
        if self.tls_context is not None:
            # The handshake runs in the connection's own thread (Handler.setup), so a slow
            # client never holds up the accept loop.
            sock = self.tls_context.wrap_socket(sock, server_side=True,
                                                do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        e = sys.exc_info()[1]
        if isinstance(e, (ConnectionError, ssl.SSLError, socket.timeout, TimeoutError)):
            return
        super().handle_error(request, client_address)


def parse_address(text):
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit():
        raise argparse.ArgumentTypeError(f"{text!r} is not ADDR:PORT")
    return host.strip("[]") or "0.0.0.0", int(port)


def cmd_serve(args):
    if bool(args.cert) != bool(args.key):
        sys.exit("service_double: --cert and --key go together")
    sd = StateDir(args.state_dir)
    sd.ensure()
    with contextlib.suppress(FileNotFoundError):
        os.unlink(sd.server_path)
    service = Service(sd, args.quiet)
    tls = None
    if args.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)
    servers = []
    for addr in args.listen:
        servers.append(Server(addr, service, tls))
    for addr in args.listen_plain:
        servers.append(Server(addr, service, None))
    # Where the redirect faults send a client: the first listener of each kind.
    if tls:
        service.tls_port = servers[0].server_address[1]
    if args.listen_plain:
        service.plain_port = servers[len(args.listen)].server_address[1]

    def stop(signum, frame):
        service.stop.set()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    threads = [threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.2},
                                daemon=True) for s in servers]
    for t in threads:
        t.start()
    listeners = [{"scheme": "https" if s.tls_context else "http",
                  "address": s.server_address[0], "port": s.server_address[1]}
                 for s in servers]
    info = {"pid": os.getpid(), "listeners": listeners, "started": utc_now_text()}
    tmp = sd.server_path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(info, f)
        f.write("\n")
    os.replace(tmp, sd.server_path)
    urls = ", ".join(f"{x['scheme']}://{x['address']}:{x['port']}" for x in listeners)
    service.say(f"service double listening on {urls}; state in {sd.path}")
    while not service.stop.wait(1):
        pass
    for s in servers:
        s.shutdown()
        s.server_close()
    with contextlib.suppress(FileNotFoundError):
        os.unlink(sd.server_path)
    service.say("service double stopped")


# --- steering ---------------------------------------------------------------------------------


def parse_value(text):
    if text.startswith("@"):
        with open(text[1:], encoding="utf-8") as f:
            return json.load(f)
    try:
        return json.loads(text)
    except ValueError:
        return text


def cmd_set(args):
    changes = []
    for item in args.assignments:
        key, sep, value = item.partition("=")
        if not sep:
            sys.exit(f"service_double: set: {item!r} is not KEY=VALUE")
        if key not in SETTABLE:
            sys.exit(f"service_double: set: unknown key {key!r} (keys: {', '.join(SETTABLE)})")
        try:
            changes.append((key, parse_value(value)))
        except (OSError, ValueError) as e:
            sys.exit(f"service_double: set {key}: {e}")

    def change(raw):
        for key, value in changes:
            if value is None:
                raw.pop(key, None)
            else:
                raw[key] = value

    sd = StateDir(args.state_dir)
    sd.update(change)
    print(compact({k: v for k, v in sd.read().items() if k in dict(changes)}))


def cmd_fault(args):
    name = args.name
    status = re.fullmatch(r"status(\d{3})", name)
    if name not in NAMED_FAULTS and not status:
        sys.exit(f"service_double: unknown fault {name!r}\n{FAULT_HELP}")
    if status and not 201 <= int(status.group(1)) <= 599:
        sys.exit("service_double: statusNNN takes a status from 201 to 599")
    if args.count is not None and args.count < 1:
        sys.exit("service_double: --count takes a number of requests, at least 1")
    scope = normalize_path(args.path or "*")

    def change(raw):
        faults = raw.get("faults") if isinstance(raw.get("faults"), dict) else {}
        if name == "none":
            if args.path:
                faults.pop(scope, None)
            else:
                faults = {}
        else:
            entry = {"name": name, "id": uuid.uuid4().hex[:12]}
            if args.count is not None:
                entry["remaining"] = args.count
            if args.code:
                entry["code"] = args.code
            if args.message:
                entry["message"] = args.message
            faults[scope] = entry
        raw["faults"] = faults

    sd = StateDir(args.state_dir)
    sd.update(change)
    print(compact(sd.read()["faults"]))


def cmd_show(args):
    sd = StateDir(args.state_dir)
    out = sd.read()
    try:
        with open(sd.server_path, encoding="utf-8") as f:
            out["server"] = json.load(f)
    except (OSError, ValueError):
        out["server"] = None
    print(json.dumps(out, indent=2, ensure_ascii=False))


def read_records(path):
    """Every whole line of the request log (a line still being written is left out)."""
    try:
        with open(path, encoding="utf-8") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    out = []
    for line in data.split("\n")[:-1]:
        with contextlib.suppress(ValueError):
            out.append(json.loads(line))
    return out


def cmd_requests(args):
    sd = StateDir(args.state_dir)
    deadline = time.monotonic() + (args.wait or 0)
    while True:
        chosen = [r for r in read_records(sd.requests_path)
                  if r.get("seq", 0) > args.since and
                  (not args.path or r.get("path", "").endswith(args.path))]
        if len(chosen) >= args.min or time.monotonic() >= deadline:
            break
        time.sleep(0.1)
    for r in chosen:
        print(compact(r))
    if args.wait is not None and len(chosen) < args.min:
        print(f"service_double: {len(chosen)} of {args.min} requests within {args.wait} s",
              file=sys.stderr)
        return 1
    return 0


# --- the human-readable stream ---------------------------------------------------------------


def redact(serial):
    return f"KVR-…-{serial[-4:]}" if SERIAL_RE.fullmatch(serial or "") else "KVR-…"


def counted(items):
    counts = {}
    for i in items:
        counts[i] = counts.get(i, 0) + 1
    return ", ".join(f"{k}×{n}" if n > 1 else k for k, n in counts.items())


def format_request(r, mark_plain):
    """One line for a person; mark_plain flags plain-HTTP requests (when HTTPS is the rule)."""
    try:
        when = datetime.datetime.fromisoformat(r["time"].replace("Z", "+00:00"))
        clock = when.astimezone().strftime("%H:%M:%S")
    except (KeyError, ValueError):
        clock = "--:--:--"
    path = r.get("path", "")
    short = path[len(API_PREFIX):] if path.startswith(API_PREFIX + "/") else path
    parts = [clock, r.get("method", "?"), short]
    body = r.get("body") if isinstance(r.get("body"), dict) else {}
    records = body.get("records") if isinstance(body.get("records"), list) else None
    if "batch_id" in body:
        parts.append(f"batch={str(body['batch_id'])[:12]}")
    if short == "/checks" and records is not None:
        failed = [f"{x.get('check_type', '?')} {x.get('status', '?')}" for x in records
                  if isinstance(x, dict) and x.get("status") != "ok"]
        parts.append(f"{len(records)} records" +
                     (f" ({len(failed)} not ok: {counted(failed)})" if failed else ""))
    elif short == "/events" and records is not None:
        kinds = [x.get("event_type", "?") for x in records if isinstance(x, dict)]
        parts.append(f"{len(records)} events" + (f": {counted(kinds)}" if kinds else ""))
    elif short == "/heartbeat" and body:
        health = body.get("health") if isinstance(body.get("health"), dict) else {}
        net = body.get("network") if isinstance(body.get("network"), dict) else {}
        parts.append(f"v{body.get('version', '?')} {body.get('platform', '?')}/"
                     f"{body.get('architecture', '?')} rev={body.get('config_revision', '?')} "
                     f"spool={health.get('spool_checks', '?')}c/{health.get('spool_events', '?')}e")
        if net.get("gateway"):
            gw = " ".join(str(net[k]) for k in ("gateway_vendor", "gateway_model") if net.get(k))
            parts.append(f"gw={net['gateway']}" + (f" ({gw})" if gw else ""))
    elif r.get("body_text"):
        parts.append(f"[{r.get('body_bytes', 0)} bytes, not JSON]")
    if mark_plain and r.get("scheme") == "http":
        parts.append("(plain http)")
    status = r.get("status")
    answer = "→ " + ("hanging" if status is None else str(status))
    reply = r.get("reply") if isinstance(r.get("reply"), dict) else {}
    if r.get("duplicate"):
        answer += " duplicate"
    if short == "/heartbeat" and status == 200:
        answer += f" {reply.get('claim_status')} rev={reply.get('desired_config_revision')}"
    if short == "/config" and status == 200 and isinstance(reply.get("config"), dict):
        answer += f" rev={reply['config'].get('revision')}"
    if r.get("auth_error"):
        answer += f" ({r['auth_error']})"
    elif "serial" in r and status != 200:
        answer += f" ({redact(r['serial'])})"
    if r.get("fault"):
        answer += f" [fault {r['fault']}]"
    if r.get("body_error"):
        answer += f" ({r['body_error']})"
    return " ".join(parts + [answer])


def serves_https(sd):
    try:
        with open(sd.server_path, encoding="utf-8") as f:
            return any(x.get("scheme") == "https" for x in json.load(f)["listeners"])
    except (OSError, ValueError, KeyError, TypeError, AttributeError):
        return False


def cmd_tail(args):
    sd = StateDir(args.state_dir)
    from_start = args.all
    while not os.path.exists(sd.requests_path):
        if args.no_follow:
            return 0
        # Whatever the log holds once it appears is new.
        from_start = True
        time.sleep(0.2)
    mark_plain = serves_https(sd)
    with open(sd.requests_path, encoding="utf-8") as f:
        if not from_start:
            f.seek(0, os.SEEK_END)
        pending = ""
        while True:
            chunk = f.read()
            if chunk:
                pending += chunk
                *lines, pending = pending.split("\n")
                for line in lines:
                    with contextlib.suppress(ValueError):
                        print(format_request(json.loads(line), mark_plain), flush=True)
                continue
            if args.no_follow:
                return 0
            time.sleep(0.2)


# --- command line -----------------------------------------------------------------------------


def main(argv=None):
    p = argparse.ArgumentParser(
        prog="service_double.py",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="A stand-in for the hosted service's agent API (heartbeat, checks, "
                    "events, config), for tests and demonstrations. Every subcommand works "
                    "on one state directory; `serve` reads it afresh for every request, so "
                    "the other subcommands steer a running server.",
        epilog="example (by hand, plain HTTP on loopback):\n"
               "  service_double.py serve --listen 127.0.0.1:8080 --state-dir /tmp/sd &\n"
               "  service_double.py tail --state-dir /tmp/sd &\n"
               "  curl -H 'Authorization: CorvaneSerial KVR-2345-6789-ABCD-EFGH' \\\n"
               "       http://127.0.0.1:8080/api/agent/v1/config\n"
               "  service_double.py set claim_status=claimed --state-dir /tmp/sd\n"
               "  service_double.py fault status500 --path checks --count 3 --state-dir /tmp/sd\n")
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def with_state_dir(sp):
        sp.add_argument("--state-dir", required=True, metavar="DIR",
                        help="the double's state directory")
        return sp

    s = with_state_dir(sub.add_parser(
        "serve", help="run the server until interrupted or terminated",
        description="Serve the agent API. Writes DIR/server.json (pid, listeners) once every "
                    "listener is bound, and removes it on an orderly stop. Port 0 picks a "
                    "free port (see server.json)."))
    s.add_argument("--listen", action="append", type=parse_address, required=True,
                   metavar="ADDR:PORT", help="listen here: HTTPS with --cert/--key, else HTTP "
                   "(repeatable; IPv6 as [::1]:8443)")
    s.add_argument("--listen-plain", action="append", type=parse_address, default=[],
                   metavar="ADDR:PORT", help="also listen here with plain HTTP, where "
                   "redirect_http sends the client (repeatable)")
    s.add_argument("--cert", metavar="PEM", help="server certificate chain (PEM)")
    s.add_argument("--key", metavar="PEM", help="its private key (PEM)")
    s.add_argument("--quiet", action="store_true",
                   help="do not print a line per request on standard error")
    s.set_defaults(func=cmd_serve)

    s = with_state_dir(sub.add_parser(
        "set", help="change what the server answers",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Set KEY=VALUE in state.json. VALUE is taken as JSON when it parses "
                    "(30, true, null, {\"a\":1}; '\"30\"' for the string 30), else as a "
                    "string; @FILE "
                    "reads JSON from FILE; null restores the default.",
        epilog="keys and defaults:\n" + "\n".join(
            f"  {k:24} {compact(DEFAULT_STATE[k])}" for k in SETTABLE) +
        "\n\n  config null serves the default configuration at desired_config_revision;\n"
        "  any other value is served verbatim as the reply's \"config\".\n"
        "  expected_serial null accepts any well-formed serial.\n"
        "  gzip_replies true compresses replies for clients that accept gzip.\n"))
    s.add_argument("assignments", nargs="+", metavar="KEY=VALUE")
    s.set_defaults(func=cmd_set)

    s = with_state_dir(sub.add_parser(
        "fault", help="make the server misbehave (or stop: fault none)",
        formatter_class=argparse.RawDescriptionHelpFormatter, description=FAULT_HELP))
    s.add_argument("name", metavar="NAME")
    s.add_argument("--path", metavar="P",
                   help="only this endpoint: checks, /events, /api/agent/v1/config ...")
    s.add_argument("--count", type=int, metavar="N", help="only the next N matching requests")
    s.add_argument("--code", metavar="C", help="ErrorResponse code of statusNNN/oversize_error")
    s.add_argument("--message", metavar="M", help="ErrorResponse message")
    s.set_defaults(func=cmd_fault)

    s = with_state_dir(sub.add_parser("show", help="print the state in force and the server"))
    s.set_defaults(func=cmd_show)

    s = with_state_dir(sub.add_parser(
        "requests", help="print recorded requests (JSON lines)",
        description="Print the recorded requests, one JSON object a line, oldest first."))
    s.add_argument("--path", metavar="SUFFIX", help="only requests whose path ends so")
    s.add_argument("--since", type=int, default=0, metavar="SEQ",
                   help="only requests whose seq is greater")
    s.add_argument("--wait", type=float, metavar="SECONDS",
                   help="wait until --min requests match; exit 1 if they do not in time")
    s.add_argument("--min", type=int, default=1, metavar="N", help="with --wait (default 1)")
    s.set_defaults(func=cmd_requests)

    s = with_state_dir(sub.add_parser(
        "tail", help="follow the requests as one readable line each",
        description="Follow the request log: one line per request (time, method, endpoint, "
                    "what it carried, → status and what was answered). Ctrl+C ends it."))
    s.add_argument("--all", action="store_true", help="start with the requests so far")
    s.add_argument("--no-follow", action="store_true", help="stop at the end of the log")
    s.set_defaults(func=cmd_tail)

    args = p.parse_args(argv)
    try:
        return args.func(args) or 0
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        return 0


if __name__ == "__main__":
    sys.exit(main())
