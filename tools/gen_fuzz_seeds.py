#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets (fuzz/corpus/NAME/seed-*), real-looking
inputs of each parser, so that fuzzing starts from the shapes the agent meets. Inputs that
once failed a target are added to its corpus by hand under other names; this script only
rewrites its own seed-* files.

    tools/gen_fuzz_seeds.py [CORPUS_DIR]    # default: fuzz/corpus beside this script
"""
import json
import os
import struct
import sys

SERIAL = "KVR-7XQ2-M9PA-4HTC-ZR8D"
ALPHABET = "23456789ABCDEFGHJKMNPQRSTVWXYZ"
STATUSES = [200, 400, 401, 403, 404, 409, 413, 429, 500, 503]


def api_reply(status, op, body, body_error=False, serial=SERIAL):
    """fuzz/api_reply_fuzz.cc: status index, operation, transfer failure, serial, body."""
    chars = serial.replace("KVR", "").replace("-", "")
    head = bytes([STATUSES.index(status), op, 1 if body_error else 0])
    head += bytes(ALPHABET.index(c) for c in chars)
    return head + body.encode()


META = '"request_id":"req-8f3a","server_time":"2026-12-15T12:00:00.25Z"'
CONFIG = {
    "revision": 7, "site_id": "site-42", "interface": "eth0", "gateway_interval_seconds": 30,
    "internet_interval_seconds": 60, "dns_interval_seconds": 60, "http_interval_seconds": 300,
    "public_targets": ["1.1.1.1", "2606:4700:4700::1111"], "update_channel": "stable",
    "log_level": "info",
}


def texts():
    c = {}
    c["api_reply"] = {
        "heartbeat": api_reply(200, 0, "{" + META + ',"claim_status":"claimed","site_id":"s1",'
                               '"desired_config_revision":7,"poll_interval_seconds":60}'),
        "ingest": api_reply(200, 1, "{" + META + ',"accepted":25,"duplicate":0}'),
        "config": api_reply(200, 2, "{" + META + ',"config":' + json.dumps(CONFIG) + "}"),
        "error-401": api_reply(401, 0, "{" + META + ',"code":"unknown_serial","message":'
                               '"serial ' + SERIAL + ' is not known"}'),
        "error-html": api_reply(503, 2, "<html><body>Service Unavailable</body></html>"),
        "cut-off": api_reply(200, 2, "{" + META + ',"config":{"revision":3,"public_t', True),
    }
    c["local_config"] = {
        "server-url": '{\n  "server_url": "https://app.corvane.io"\n}\n',
        "managed": json.dumps({"server_url": "http://127.0.0.1:8080", "managed": CONFIG},
                              indent=2) + "\n",
        "latin1": b'{"server_url": "https://caf\xe9.example"}'.decode("latin-1"),
        "invalid-interval": '{"managed": {"gateway_interval_seconds": 0}}',
        "local": '{"server_url": "local"}',
    }
    c["serial_file"] = {
        "lf": SERIAL + "\n",
        "crlf": SERIAL + "\r\n",
        "lower": SERIAL.lower() + "\n",
        "short": "KVR-7XQ2-M9PA\n",
    }
    check = {"check_type": "icmp", "target": "192.168.1.1", "status": "ok",
             "latency_ms": 1.25, "occurred_at": "2026-12-15T12:00:00.123456789Z"}
    failed = {"check_type": "https", "target": "https://example.com/", "status": "fail",
              "error_category": "timeout", "occurred_at": "2026-12-15T12:00:01+01:00",
              "detail": {"error": "connect timed out", "phase": "connect"}}
    event = {"event_type": "agent_started", "severity": "info",
             "occurred_at": "2026-12-15T11:59:00Z", "metadata": {"version": "0.1.0"}}
    c["spool_stored"] = {
        "check": json.dumps(check, separators=(",", ":")),
        "check-failed": json.dumps(failed, separators=(",", ":")),
        "event": json.dumps(event, separators=(",", ":")),
        "zero-time": '{"event_type":"x","occurred_at":"0001-01-01T00:00:00Z"}',
        "mark": '{"batch_id":"0f1e2d3c4b5a69788796a5b4c3d2e1f0","last_key":"00000000000000ff"}',
        "mark-bad-key": '{"batch_id":"batch-1765800000000000000","last_key":"FF"}',
    }
    c["ssdp_reply"] = {
        "igd": "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
               "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
               "USN: uuid:7c6f1b2e-0000-1000-8000-001122334455::urn:schemas-upnp-org:device:"
               "InternetGatewayDevice:1\r\nEXT:\r\nSERVER: Linux/5.10 UPnP/1.1 MiniUPnPd/2.3\r\n"
               "LOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n\r\n",
        "lowercase": "HTTP/1.1 200 OK\r\nlocation:   http://[fe80::1]:1900/desc.xml  \r\n\r\n",
        "no-location": "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n\r\n",
    }
    c["device_description"] = {
        "igd": '<?xml version="1.0"?>\n<root xmlns="urn:schemas-upnp-org:device-1-0">'
               "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
               "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
               "<friendlyName>Home Router</friendlyName><manufacturer>Example Networks"
               "</manufacturer><modelName>XR-500</modelName><modelNumber>2.1</modelNumber>"
               "<serialNumber>00112233</serialNumber><UDN>uuid:7c6f1b2e</UDN></device></root>\n",
        "entities": '<?xml version="1.0" encoding="UTF-8"?><root><device><manufacturer>'
                    "A&amp;B &#x263A;</manufacturer><modelName><![CDATA[M<1>]]></modelName>"
                    "</device></root>",
        "doctype": '<?xml version="1.0"?><!DOCTYPE root [<!ENTITY e "x">]><root><device>'
                   "<modelName>&e;</modelName></device></root>",
        "latin1": '<?xml version="1.0" encoding="ISO-8859-1"?><root><device><modelName>'
                  "Caf\u00e9</modelName></device></root>",
    }
    c["resolv_conf"] = {
        "debian": "# Generated by NetworkManager\nsearch lan\nnameserver 192.168.1.1\n"
                  "nameserver fe80::1%eth0\nnameserver 2001:db8::53\noptions edns0 trust-ad\n",
        "resolved": "nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n",
        "odd": "nameserver\t10.0.0.1 ; comment\n  nameserver 10.0.0.2\r\nnameserver 999.1.1.1\n"
               "domain example\n; nameserver 10.9.9.9\n",
    }
    c["rfc3339"] = {
        "utc": "2026-12-15T12:00:00Z",
        "fraction": "2026-12-15T12:00:00.123456789Z",
        "offset": "2026-12-15t23:59:60-05:30",
        "zero": "0001-01-01T00:00:00Z",
        "edges": "9999-12-31T23:59:59.999999999+00:00",
        "leap-day": "2024-02-29T00:00:00.5+14:00",
    }
    c["ip"] = {
        "v4": "192.168.1.1",
        "v6": "2001:db8::1",
        "v6-zone": "fe80::1%eth0",
        "mapped": "::ffff:10.0.0.1",
        "endpoint4": "1.1.1.1:53",
        "endpoint6": "[2606:4700:4700::1111%wlan0]:853",
        "full": "2001:0db8:0000:0000:0000:ff00:0042:8329",
    }
    c["http_head"] = {
        "ok": "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 12\r\n\r\n",
        "redirect": "HTTP/1.1 302 Found\r\nLocation: http://user:secret@portal.example:8080/"
                    "login?x=1\r\nContent-Length: 0\r\n\r\n",
        "interim": "HTTP/1.1 100 Continue\r\n\r\nHTTP/2 204\r\nserver:  nginx \t\r\n\r\n",
        "proxy": "HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 301 Moved\r\n"
                 "Location: /relative/path\r\n\r\n",
        "v6-location": "HTTP/1.0 307 Temporary\nLocation: https://[fe80::1%25eth0]:8443/\n\n",
    }
    return c


def nlmsg(msg_type, payload, flags=0x2, seq=1):
    length = 16 + len(payload)
    pad = b"\0" * ((4 - length % 4) % 4)
    return struct.pack("=IHHII", length, msg_type, flags, seq, 4321) + payload + pad


def rta(attr_type, data):
    length = 4 + len(data)
    return struct.pack("=HH", length, attr_type) + data + b"\0" * ((4 - length % 4) % 4)


RTM_NEWLINK, RTM_NEWADDR, RTM_NEWROUTE, RTM_NEWNEIGH = 16, 20, 24, 28
NLMSG_ERROR, NLMSG_DONE = 2, 3


def netlink():
    link = struct.pack("=BxHiII", 0, 1, 2, 0x1043, 0) + rta(3, b"eth0\0") + \
        rta(1, bytes.fromhex("001122334455")) + rta(4, struct.pack("=I", 1500))
    lo = struct.pack("=BxHiII", 0, 772, 1, 0x49, 0) + rta(3, b"lo\0") + rta(1, bytes(6))
    addr4 = struct.pack("=BBBBI", 2, 24, 0, 0, 2) + rta(1, bytes([192, 168, 1, 20])) + \
        rta(2, bytes([192, 168, 1, 20]))
    addr6 = struct.pack("=BBBBI", 10, 64, 0, 0xfd, 2) + \
        rta(1, bytes.fromhex("fe800000000000000211223344556677"))
    route = struct.pack("=BBBBBBBBI", 2, 0, 0, 0, 254, 3, 0, 1, 0) + \
        rta(15, struct.pack("=I", 254)) + rta(5, bytes([192, 168, 1, 1])) + \
        rta(4, struct.pack("=I", 2)) + rta(6, struct.pack("=I", 100))
    nexthop = struct.pack("=HBBi", 8 + 8, 0, 0, 2) + rta(5, bytes([10, 0, 0, 1]))
    multipath = struct.pack("=BBBBBBBBI", 2, 0, 0, 0, 254, 3, 0, 1, 0) + rta(9, nexthop)
    via6 = struct.pack("=BBBBBBBBI", 2, 0, 0, 0, 254, 3, 0, 1, 0) + \
        rta(18, struct.pack("=H", 10) + bytes.fromhex("fe800000000000000000000000000001"))
    neigh = struct.pack("=BxxxiHBB", 2, 2, 0x02, 0, 1) + rta(1, bytes([192, 168, 1, 1])) + \
        rta(2, bytes.fromhex("a0b1c2d3e4f5"))
    done = nlmsg(NLMSG_DONE, struct.pack("=i", 0))
    return {
        "links": nlmsg(RTM_NEWLINK, lo) + nlmsg(RTM_NEWLINK, link) + done,
        "addrs": nlmsg(RTM_NEWADDR, addr4) + nlmsg(RTM_NEWADDR, addr6) + done,
        "routes": nlmsg(RTM_NEWROUTE, route) + nlmsg(RTM_NEWROUTE, multipath) +
                  nlmsg(RTM_NEWROUTE, via6) + done,
        "neighbours": nlmsg(RTM_NEWNEIGH, neigh) + nlmsg(RTM_NEWNEIGH, neigh, flags=0x12) + done,
        "error": nlmsg(NLMSG_ERROR, struct.pack("=i", -1) + bytes(16)),
    }


def dns_name(name):
    return b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"


def dns_reply(qtype, answers=(), flags=0x8180, name="example.test"):
    """fuzz/dns_reply_fuzz.cc: one framed reply; the identifier is the script's to set."""
    body = struct.pack("!HHHHHH", 0, flags, 1, len(answers), 0, 0)
    body += dns_name(name) + struct.pack("!HH", qtype, 1)
    for answer in answers:
        rtype, rdata = answer[:2]
        owner = answer[2] if len(answer) > 2 else 12  # the question's name
        body += struct.pack("!HHHIH", 0xC000 | owner, rtype, 1, 300, len(rdata)) + rdata
    return struct.pack("!H", len(body)) + body


def dns_replies():
    a, aaaa, cname = 1, 28, 5
    v4 = [(a, bytes([93, 184, 216, 34])), (a, bytes([93, 184, 216, 35]))]
    v6 = [(aaaa, bytes.fromhex("26062800021f00cb00000000000000a1"))]
    return {
        "both": dns_reply(a, v4) + dns_reply(aaaa, v6),
        "nxdomain": dns_reply(a, flags=0x8183) + dns_reply(aaaa, flags=0x8183),
        "servfail": dns_reply(a, flags=0x8182) + dns_reply(aaaa, flags=0x8182),
        "refused": dns_reply(a, flags=0x8185) + dns_reply(aaaa, flags=0x8185),
        # The address record belongs to the alias's target, 42 bytes in.
        "cname": dns_reply(a, [(cname, dns_name("edge.example.net")), v4[0] + (42,)]) +
                 dns_reply(aaaa),
        "nodata-v6": dns_reply(a, v4[:1]) + dns_reply(aaaa),
        # Truncated over UDP: the third reply answers the query repeated over TCP.
        "truncated": dns_reply(a, flags=0x8380) + dns_reply(aaaa, v6) + dns_reply(a, v4),
    }


def icmp(icmp_type, code, rest):
    data = bytearray([icmp_type, code, 0, 0]) + rest
    if len(data) % 2:
        data.append(0)
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    data[2:4] = struct.pack("!H", ~total & 0xFFFF)
    return bytes(data[: 4 + len(rest)])


def icmp_replies():
    ip_header = bytes.fromhex("450000540000400040010000c0a8011401010101")
    return {
        "echo-reply": icmp(0, 0, struct.pack("!HH", 0x1234, 7) + bytes(range(56))),
        "unreachable": icmp(3, 1, bytes(4) + ip_header + bytes(8)),
        "time-exceeded": icmp(11, 0, bytes(4) + ip_header + struct.pack("!BBHHH", 8, 0, 0,
                                                                          0x1234, 7)),
        "short": bytes([0, 0, 0xff]),
        # What a queued error quotes of our own request: its header, sometimes its data.
        "quoted-request": icmp(8, 0, struct.pack("!HH", 0x1234, 7) + bytes(16)),
    }


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "fuzz", "corpus")
    corpora = {name: {k: v.encode("latin-1") if name in ("local_config", "device_description")
                      and k == "latin1" else (v if isinstance(v, bytes) else v.encode())
                      for k, v in seeds.items()} for name, seeds in texts().items()}
    corpora["netlink"] = netlink()
    corpora["icmp_reply"] = icmp_replies()
    corpora["dns_reply"] = dns_replies()
    for name, seeds in corpora.items():
        directory = os.path.join(root, name)
        os.makedirs(directory, exist_ok=True)
        for old in os.listdir(directory):
            if old.startswith("seed-"):
                os.remove(os.path.join(directory, old))
        for seed, data in seeds.items():
            with open(os.path.join(directory, "seed-" + seed), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
