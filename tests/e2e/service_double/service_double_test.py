#!/usr/bin/env python3
"""Tests of the service double, run as a separate server process on loopback (HTTPS when
openssl is at hand to make a certificate, plain HTTP otherwise)."""

import contextlib
import gzip
import http.client
import io
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DOUBLE = os.path.join(HERE, "service_double.py")
sys.path.insert(0, HERE)
import service_double  # noqa: E402 - found through the path above
SERIAL = "KVR-2345-6789-ABCD-EFGH"
AUTH = {"Authorization": "CorvaneSerial " + SERIAL}
API = "/api/agent/v1"


def wait_for(predicate, what, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


class ServiceDoubleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="service-double-test-")
        cls.state_dir = os.path.join(cls.tmp, "state")
        cls.tls = None
        if shutil.which("openssl"):
            cert, key = os.path.join(cls.tmp, "cert.pem"), os.path.join(cls.tmp, "key.pem")
            subprocess.run(
                ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                 "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-keyout", key,
                 "-out", cert, "-subj", "/CN=localhost",
                 "-addext", "subjectAltName=DNS:localhost"],
                check=True, capture_output=True)
            cls.tls = (cert, key)
        cls.start()

    @classmethod
    def tearDownClass(cls):
        cls.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def start(cls):
        args = [sys.executable, DOUBLE, "serve", "--quiet", "--state-dir", cls.state_dir,
                "--listen", "127.0.0.1:0", "--listen-plain", "127.0.0.1:0"]
        if cls.tls:
            args += ["--cert", cls.tls[0], "--key", cls.tls[1]]
        cls.log = open(os.path.join(cls.tmp, "serve.log"), "ab")
        cls.proc = subprocess.Popen(args, stdout=cls.log, stderr=cls.log)
        server_json = os.path.join(cls.state_dir, "server.json")

        def ready():
            try:
                with open(server_json) as f:
                    info = json.load(f)
            except (OSError, ValueError):
                return None
            return info if info["pid"] == cls.proc.pid else None

        info = wait_for(ready, "server.json")
        cls.port = info["listeners"][0]["port"]
        cls.plain_port = info["listeners"][1]["port"]

    @classmethod
    def stop(cls):
        cls.proc.terminate()
        cls.proc.wait(timeout=15)
        cls.log.close()

    def setUp(self):
        for name in ("state.json",):
            try:
                os.unlink(os.path.join(self.state_dir, name))
            except FileNotFoundError:
                pass

    # --- helpers ------------------------------------------------------------------------------

    def cli(self, *args):
        """(exit code, standard output) of a steering subcommand, run in this process."""
        out = io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
            try:
                code = service_double.main([*args, "--state-dir", self.state_dir])
            except SystemExit as e:
                code = e.code
        return code, out.getvalue()

    def connect(self, plain=False):
        if self.tls and not plain:
            ctx = ssl.create_default_context(cafile=self.tls[0])
            return http.client.HTTPSConnection("localhost", self.port, context=ctx, timeout=10)
        return http.client.HTTPConnection("localhost", self.plain_port if plain else self.port,
                                          timeout=10)

    def call(self, method, endpoint, body=None, headers=AUTH, compress=False, conn=None,
             plain=False):
        """(status, reply headers, reply bytes) of one exchange, on conn if given."""
        own = conn is None
        conn = conn or self.connect(plain)
        data = None
        hdrs = dict(headers)
        if body is not None:
            data = json.dumps(body, separators=(",", ":")).encode()
            hdrs["Content-Type"] = "application/json"
            if compress:
                data = gzip.compress(data)
                hdrs["Content-Encoding"] = "gzip"
        try:
            conn.request(method, API + endpoint, body=data, headers=hdrs)
            resp = conn.getresponse()
            return resp.status, resp.headers, resp.read()
        finally:
            if own:
                conn.close()

    def records(self):
        with open(os.path.join(self.state_dir, "requests.jsonl")) as f:
            return [json.loads(line) for line in f]

    def last_record(self):
        return self.records()[-1]

    # --- tests --------------------------------------------------------------------------------

    def test_endpoints_answer_and_every_request_is_recorded(self):
        conn = self.connect()
        self.addCleanup(conn.close)
        status, _, body = self.call("POST", "/heartbeat", {"version": "1.0"}, conn=conn)
        self.assertEqual(status, 200)
        hb = json.loads(body)
        self.assertEqual(set(hb), {"request_id", "server_time", "claim_status",
                                   "desired_config_revision", "poll_interval_seconds"})
        self.assertEqual((hb["claim_status"], hb["desired_config_revision"],
                          hb["poll_interval_seconds"]), ("unclaimed", 0, 0))
        self.assertTrue(hb["server_time"].endswith("Z"))

        self.cli("set", "claim_status=claimed", "site_id=site-1", "poll_interval_seconds=45",
                 "desired_config_revision=7")
        hb = json.loads(self.call("POST", "/heartbeat", {"version": "1.0"}, conn=conn)[2])
        self.assertEqual((hb["claim_status"], hb["site_id"], hb["desired_config_revision"],
                          hb["poll_interval_seconds"]), ("claimed", "site-1", 7, 45))
        config = json.loads(self.call("GET", "/config", conn=conn)[2])["config"]
        self.assertEqual((config["revision"], config["gateway_interval_seconds"],
                          config["public_targets"]), (7, 5, None))
        # A configuration of any shape is served as it stands.
        self.cli("set", 'config={"revision":9,"dns_interval_seconds":"30"}')
        self.assertEqual(json.loads(self.call("GET", "/config", conn=conn)[2])["config"],
                         {"revision": 9, "dns_interval_seconds": "30"})

        batch = {"batch_id": "chk-1", "records": [{"check_type": "icmp", "status": "ok"},
                                                  {"check_type": "tcp", "status": "failed"}]}
        status, _, body = self.call("POST", "/checks", batch, compress=True, conn=conn)
        self.assertEqual((status, json.loads(body)["accepted"], json.loads(body)["duplicate"]),
                         (200, 2, False))
        got = self.last_record()
        self.assertEqual(got["body"], batch)
        self.assertIn(["Content-Encoding", "gzip"], got["headers"])
        self.assertIn(["Authorization", "CorvaneSerial " + SERIAL], got["headers"])
        self.assertEqual((got["method"], got["path"], got["status"], got["batch_id"]),
                         ("POST", API + "/checks", 200, "chk-1"))
        status, _, body = self.call("POST", "/events", {"batch_id": "ev-1", "records": [
            {"event_type": "agent_started"}]}, conn=conn)
        self.assertEqual((status, json.loads(body)["accepted"]), (200, 1))

        # One connection carried them all, and the log says so.
        mine = self.records()[-6:]
        self.assertEqual({r["connection"] for r in mine}, {mine[0]["connection"]})
        self.assertEqual([r["connection_request"] for r in mine], list(range(1, 7)))

        # A body that is not JSON is kept as text; an unknown path is a 404.
        conn.request("POST", API + "/heartbeat", body=b"not json", headers=AUTH)
        resp = conn.getresponse()
        resp.read()
        self.assertEqual(resp.status, 400)
        self.assertEqual(self.last_record()["body_text"], "not json")
        self.assertEqual(self.call("GET", "/nope")[0], 404)

    def test_authorization(self):
        cases = [
            ("no header", {}),
            ("other scheme", {"Authorization": "Bearer " + SERIAL}),
            ("two spaces", {"Authorization": "CorvaneSerial  " + SERIAL}),
            ("lower case", {"Authorization": "CorvaneSerial " + SERIAL.lower()}),
            ("letter I", {"Authorization": "CorvaneSerial KVR-2345-6789-ABCD-EFGI"}),
            ("group short", {"Authorization": "CorvaneSerial KVR-2345-6789-ABCD-EFG"}),
        ]
        for name, headers in cases:
            with self.subTest(name):
                status, _, body = self.call("POST", "/heartbeat", {}, headers=headers)
                self.assertEqual((status, json.loads(body)["code"]), (401, "unauthorized"))
                self.assertEqual(self.last_record()["status"], 401)
        self.cli("set", "expected_serial=KVR-2345-6789-ABCD-EFGJ")
        self.assertEqual(self.call("POST", "/heartbeat", {})[0], 401)
        self.cli("set", "expected_serial=" + SERIAL)
        self.assertEqual(self.call("POST", "/heartbeat", {})[0], 200)

    def test_duplicate_batches_are_remembered_across_a_restart(self):
        batch = {"batch_id": "dup-1", "records": [{}, {}, {}]}
        answers = lambda kind: json.loads(self.call("POST", kind, batch, compress=True)[2])
        self.assertEqual(answers("/checks")["duplicate"], False)
        again = answers("/checks")
        self.assertEqual((again["accepted"], again["duplicate"]), (0, True))
        self.assertEqual(answers("/events")["duplicate"], False, "kinds are separate")
        type(self).stop()
        type(self).start()
        self.assertEqual(answers("/checks")["duplicate"], True)
        self.assertEqual(answers("/events")["duplicate"], True)

    def test_faults(self):
        def is_json(b):
            try:
                json.loads(b)
                return True
            except ValueError:
                return False

        first_value = lambda b: json.JSONDecoder().raw_decode(b.decode())[0]
        cases = [
            ("status500", ["--code", "boom", "--message", "it broke"], 500,
             lambda b: (json.loads(b)["code"], json.loads(b)["message"]) == ("boom", "it broke")),
            ("status502html", [], 502, lambda b: b.startswith(b"<html>") and not is_json(b)),
            ("status204", [], 204, lambda b: b == b""),
            ("status201", [], 201, lambda b: json.loads(b)["code"] == "injected_fault"),
            ("garbage", [], 200, lambda b: b and not is_json(b)),
            ("trailing", [], 200,
             lambda b: first_value(b)["claim_status"] == "unclaimed" and not is_json(b)),
            ("oversize", [], 200,
             lambda b: len(b) > 1 << 20 and "claim_status" in json.loads(b)
             and not is_json(b[:1 << 20])),
            ("oversize_error", [], 500,
             lambda b: len(b) > 4096 and json.loads(b)["code"] and not is_json(b[:4096])),
        ]
        for name, extra, want_status, body_ok in cases:
            with self.subTest(name):
                self.cli("fault", name, *extra)
                status, _, body = self.call("POST", "/heartbeat", {})
                self.assertEqual(status, want_status)
                self.assertTrue(body_ok(body), body[:200])
                self.assertEqual((self.last_record()["fault"], self.last_record()["status"]),
                                 (name, want_status))

        self.cli("fault", "cut")
        with self.assertRaises(http.client.IncompleteRead):
            self.call("POST", "/heartbeat", {})

        self.cli("fault", "redirect_other_host")
        status, headers, _ = self.call("POST", "/config")
        self.assertEqual((status, headers["Location"]),
                         (302, f"https://elsewhere.corvane.test:{self.port}{API}/config"))

        if self.tls:
            self.cli("fault", "redirect_http")
            status, headers, _ = self.call("POST", "/heartbeat", {})
            location = f"http://localhost:{self.plain_port}{API}/heartbeat"
            self.assertEqual((status, headers["Location"]), (302, location))
            # The plain listener takes the redirected request and records it as plain.
            self.assertEqual(self.call("POST", "/heartbeat", {}, plain=True)[0], 200)
            self.assertEqual(self.last_record()["scheme"], "http")

    def test_fault_scope_count_and_what_a_failed_batch_leaves(self):
        self.cli("fault", "status503", "--path", "checks", "--count", "2")
        batch = {"batch_id": "scope-1", "records": [{}]}
        self.assertEqual(self.call("POST", "/heartbeat", {})[0], 200)
        self.assertEqual(self.call("POST", "/checks", batch, compress=True)[0], 503)
        self.assertEqual(self.call("POST", "/checks", batch, compress=True)[0], 503)
        status, _, body = self.call("POST", "/checks", batch, compress=True)
        self.assertEqual((status, json.loads(body)["duplicate"]), (200, False),
                         "a batch answered with an error must not be taken")
        # A reply cut on the way back comes after the batch was taken.
        self.cli("fault", "cut", "--path", "/events", "--count", "1")
        batch = {"batch_id": "cut-1", "records": [{}]}
        with self.assertRaises(http.client.IncompleteRead):
            self.call("POST", "/events", batch, compress=True)
        self.assertEqual(json.loads(self.call("POST", "/events", batch)[2])["duplicate"], True)

    def test_hang_until_cleared(self):
        self.cli("fault", "hang", "--path", "heartbeat")
        before = len(self.records())
        result = {}

        def send():
            try:
                result["status"] = self.call("POST", "/heartbeat", {})[0]
            except Exception as e:  # noqa: BLE001 - reported below
                result["error"] = e

        t = threading.Thread(target=send)
        t.start()
        wait_for(lambda: len(self.records()) > before, "the hanging request in the log")
        self.assertEqual((self.last_record()["status"], self.last_record()["fault"]),
                         (None, "hang"))
        self.assertEqual(self.call("GET", "/config")[0], 200, "other paths still answer")
        time.sleep(0.3)
        self.assertNotIn("status", result)
        self.cli("fault", "none")
        t.join(15)
        self.assertEqual(result, {"status": 200})

    def test_gzip_replies_only_when_accepted(self):
        self.cli("set", "gzip_replies=true")
        status, headers, body = self.call("GET", "/config",
                                          headers=dict(AUTH, **{"Accept-Encoding": "gzip"}))
        self.assertEqual((status, headers["Content-Encoding"]), (200, "gzip"))
        self.assertIn("config", json.loads(gzip.decompress(body)))
        status, headers, body = self.call("GET", "/config")
        self.assertEqual((headers["Content-Encoding"], json.loads(body)["config"]["revision"]),
                         (None, 0))

    def test_requests_filter_and_tail_lines(self):
        since = self.records()[-1]["seq"] if os.path.exists(
            os.path.join(self.state_dir, "requests.jsonl")) else 0
        self.call("POST", "/checks", {"batch_id": "tail-1", "records": [
            {"check_type": "dns", "status": "ok"}, {"check_type": "icmp", "status": "failed"},
            {"check_type": "icmp", "status": "failed"}, {"check_type": "tcp", "status": "timeout"}]},
            compress=True)
        self.call("POST", "/events", {"batch_id": "tail-2", "records": [
            {"event_type": "internet_lost"}, {"event_type": "internet_lost"}]}, compress=True)
        out = self.cli("requests", "--path", "/checks", "--since", str(since))[1]
        lines = [json.loads(x) for x in out.splitlines()]
        self.assertEqual([r["batch_id"] for r in lines], ["tail-1"])
        self.assertEqual(self.cli("requests", "--path", "/nothing", "--wait", "0.2")[0], 1)
        tail = self.cli("tail", "--all", "--no-follow")[1].splitlines()
        self.assertRegex(tail[-2], r"^\d\d:\d\d:\d\d POST /checks batch=tail-1 4 records "
                                   r"\(3 not ok: icmp failed×2, tcp timeout\) → 200$")
        self.assertRegex(tail[-1], r"POST /events batch=tail-2 2 events: internet_lost×2 → 200$")


if __name__ == "__main__":
    unittest.main(verbosity=2)
