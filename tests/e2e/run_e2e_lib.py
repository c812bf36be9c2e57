"""What the service double received and what the agent logged and kept, read for run_e2e.sh.

The checks of run_e2e.sh are Python snippets that start with `from run_e2e_lib import *`.
`expect` prints one "FAIL: ..." line per unmet expectation, which the script counts.

Environment: E2E_WORK (the agents' output files NAME.out and NAME.err), E2E_REQUESTS (the
double's request log), E2E_BATCHES (the batch ids it took), E2E_DATA (the agent's data
directory).
"""

import collections
import datetime
import json
import os
import re
import sqlite3
import statistics

WORK = os.environ.get("E2E_WORK", "")
REQUESTS = os.environ.get("E2E_REQUESTS", "")
BATCHES = os.environ.get("E2E_BATCHES", "")
DATA = os.environ.get("E2E_DATA", "")
SERVER = os.environ.get("E2E_SERVER", "")

# The upload task's timer for the run command: a drain never follows the end of the
# previous one sooner than this unless something woke the task.
UPLOAD_INTERVAL = 10.0

CHECK_KEYS = ["check_type", "target", "status", "latency_ms", "error_category",
              "occurred_at", "detail"]
EVENT_KEYS = ["event_type", "severity", "occurred_at", "metadata"]
MANAGED_KEYS = ["revision", "site_id", "interface", "gateway_interval_seconds",
                "internet_interval_seconds", "dns_interval_seconds", "http_interval_seconds",
                "public_targets", "update_channel", "log_level"]
UTC_TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z")

_ = statistics  # for the snippets


def expect(cond, what):
    if not cond:
        print("FAIL:", what, flush=True)
    return bool(cond)


def expect_eq(what, got, want):
    return expect(got == want, f"{what}: got {got!r}, want {want!r}")


def note(text):
    print("  " + text, flush=True)


def parse_lines(data):
    """Every whole line as JSON; a line that is not JSON as {"_raw": line}."""
    out = []
    for line in data.split("\n")[:-1]:
        try:
            value = json.loads(line)
            out.append(value if isinstance(value, dict) else {"_raw": line})
        except ValueError:
            out.append({"_raw": line})
    return out


def json_lines(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return parse_lines(f.read())
    except FileNotFoundError:
        return []


# --- what the double received ---------------------------------------------------------------


def requests(suffix=None, since=0):
    return [r for r in json_lines(REQUESTS)
            if r.get("seq", 0) > since and (suffix is None or r.get("path", "").endswith(suffix))]


def last_seq():
    rs = requests()
    return rs[-1]["seq"] if rs else 0


def uploads(since=0):
    return [r for r in requests(since=since) if r.get("path", "").endswith(("/checks", "/events"))]


def heartbeats(since=0):
    return [r for r in requests("/heartbeat", since) if isinstance(r.get("body"), dict)]


def body_records(r):
    body = r.get("body")
    return body.get("records", []) if isinstance(body, dict) else []


def batch_id(r):
    body = r.get("body")
    return body.get("batch_id") if isinstance(body, dict) else None


def taken_batches():
    """(kind, batch id) of every batch the double took, in order."""
    return [(b["kind"], b["batch_id"]) for b in json_lines(BATCHES) if "kind" in b]


def delivered(kind, since=0):
    """Records of every batch of `kind` ("checks" or "events") the double took, each batch
    once, in the order the batches were first sent."""
    taken = {b for k, b in taken_batches() if k == kind}
    out, seen = [], set()
    for r in requests("/" + kind, since):
        b = batch_id(r)
        if b in taken and b not in seen:
            seen.add(b)
            out.extend(body_records(r))
    return out


def events(since=0):
    return delivered("events", since)


def event_types(since=0):
    return [e.get("event_type") for e in events(since)]


def request_with_event(event_type, nth=1, since=0):
    """The first request that carried the nth event of this type among the delivered ones."""
    taken = {b for k, b in taken_batches() if k == "events"}
    count = 0
    for r in requests("/events", since):
        if batch_id(r) not in taken:
            continue
        for e in body_records(r):
            if e.get("event_type") == event_type:
                count += 1
                if count == nth:
                    return r, e
    return None, None


def checks(since=0):
    return delivered("checks", since)


def kinds_seen(since=0):
    return {c.get("check_type") for c in checks(since)}


def timer_origin_gap(r):
    """Seconds from the last moment the upload timer's wait could have begun to this upload
    request: the previous upload the double saw, or the agent's start (its agent_started
    event is recorded before the upload task starts), whichever came later."""
    at = ts(r["time"])
    origins = [ts(u["time"]) for u in uploads() if u["seq"] < r["seq"]]
    origins += [ts(e["occurred_at"]) for e in events()
                if e.get("event_type") == "agent_started" and ts(e["occurred_at"]) < at]
    return at - max(origins) if origins else None


def expect_prompt(what, r):
    """The upload came sooner than the timer could have sent it: something woke the upload
    task. (The timer's wait begins only after the previous drain has ended, so a drain it
    starts comes at least UPLOAD_INTERVAL after the last upload request the double saw,
    and after the start.)"""
    gap = timer_origin_gap(r)
    if gap is None:
        return expect(False, f"{what}: nothing to compare with")
    note(f"{what}: {gap:.1f} s after the previous upload or the start")
    return expect(gap < UPLOAD_INTERVAL,
                  f"{what}: sent {gap:.1f} s after the previous upload or the start, not "
                  f"before the {UPLOAD_INTERVAL:.0f} s timer (no wake-up)")


def expect_outage(outage, lost, restored):
    """"outage_seconds" of an "internet_restored" event: whole seconds from the loss's event
    to this one."""
    span = ts(restored["occurred_at"]) - ts(lost["occurred_at"])
    expect(outage is not None and outage.isdigit() and abs(int(outage) - span) <= 1,
           f"outage_seconds {outage!r} for events {span:.1f} s apart")


def degradations():
    """(event type, diagnosis) of the degradation events delivered, in order."""
    return [(e["event_type"], e.get("metadata", {}).get("diagnosis")) for e in events()
            if e.get("event_type") in ("degraded", "degradation_cleared")]


# --- what the agent wrote -----------------------------------------------------------------


def log(name):
    return json_lines(os.path.join(WORK, name + ".err"))


def logged(name, message, **fields):
    return [line for line in log(name) if line.get("message") == message and
            all(line.get(k) == v for k, v in fields.items())]


def before_stop(name):
    """The records the agent logged before it was sent SIGTERM (run_e2e.sh notes the size of
    its log at that moment)."""
    with open(os.path.join(WORK, name + ".stopat"), encoding="utf-8") as f:
        size = int(f.read())
    with open(os.path.join(WORK, name + ".err"), "rb") as f:
        return parse_lines(f.read(size).decode("utf-8", errors="replace"))


def stdout(name):
    with open(os.path.join(WORK, name + ".out"), encoding="utf-8", errors="replace") as f:
        return f.read()


def serial():
    with open(os.path.join(DATA, "serial"), encoding="utf-8") as f:
        return f.read().strip()


def spool_rows(query):
    """Rows of a query on the stopped agent's spool."""
    db = sqlite3.connect(f"file:{os.path.join(DATA, 'spool.db')}?mode=ro", uri=True)
    try:
        return db.execute(query).fetchall()
    finally:
        db.close()


def spooled(kind):
    """The records still in the spool of a stopped agent ("checks" or "events")."""
    return [json.loads(r[0]) for r in spool_rows(f"SELECT record FROM {kind} ORDER BY seq")]


def pending_mark(kind):
    rows = spool_rows(f"SELECT value FROM meta WHERE key = 'pending_{kind}'")
    return json.loads(rows[0][0]) if rows else {}


def pending_batch(kind):
    return pending_mark(kind).get("batch_id")


def undelivered(kind):
    """The spooled records that the double has not taken: all of them, except those of a
    pending batch that it took while the agent never read the reply (the stop cut the
    exchange short); such a batch goes again under its id after the next start."""
    mark = pending_mark(kind)
    rows = spool_rows(f"SELECT seq, record FROM {kind} ORDER BY seq")
    if mark.get("batch_id") in {b for k, b in taken_batches() if k == kind}:
        last = int(mark.get("last_key", "0"), 16)
        rows = [r for r in rows if r[0] > last]
    return [json.loads(r[1]) for r in rows]


def live_banner(url):
    rule = "\u2500" * 60
    return (f"\n{rule}\n  Watch this agent live:\n\n    {url}\n\n"
            "  (Add it to a free account from that page to name it\n   and get alerts.)\n"
            f"{rule}\n\n")


CLAIMED_NOTICE = "\n  Agent claimed \u2014 it now also appears in your dashboard.\n\n"


# --- checks shared by the scenarios -------------------------------------------------------------


def ts(text):
    """Seconds since the epoch of an RFC 3339 time (any fraction, any offset)."""
    m = re.fullmatch(r"(.{19})(?:\.(\d+))?(Z|[+-]\d\d:\d\d)", text or "")
    if not m:
        raise ValueError(f"not an RFC 3339 time: {text!r}")
    zone = "+00:00" if m[3] == "Z" else m[3]
    whole = datetime.datetime.fromisoformat(m[1] + zone).timestamp()
    return whole + (float("0." + m[2]) if m[2] else 0.0)


def expect_key_order(what, record, order):
    keys = list(record)
    expect(all(k in order for k in keys), f"{what}: unknown keys in {keys}")
    known = [k for k in keys if k in order]
    expect(known == sorted(known, key=order.index), f"{what}: keys out of order: {keys}")


def expect_log_form(name):
    """Every line is one JSON record: level first, then the fields, time, message last."""
    lines = log(name)
    expect(lines, f"{name}: nothing logged")
    for line in lines:
        if "_raw" in line:
            expect(False, f"{name}: not a JSON log record: {line['_raw'][:200]!r}")
            continue
        keys = list(line)
        if not expect(len(keys) >= 3 and keys[0] == "level" and keys[-2:] == ["time", "message"],
                      f"{name}: record layout {keys}"):
            return
        expect(line["level"] in ("debug", "info", "warn", "error"), f"{name}: level {line['level']}")


def expect_clean_stop(name):
    """After SIGTERM: "shutting down", at the end "agent stopped", and in between only what
    the stop cut short (checks, exchanges with the service) may be logged. A change of
    reachability judged on cut probes is let through here: stop-mid-check is the scenario
    about it."""
    after = log(name)[len(before_stop(name)):]
    messages = [line.get("message") for line in after]
    if not expect("shutting down" in messages, f"{name}: no \"shutting down\" after SIGTERM"):
        return
    expect_eq(f"{name}: last record", messages[-1], "agent stopped")
    expect_eq(f"{name}: \"agent stopped\" records", messages.count("agent stopped"), 1)
    allowed = ("shutting down", "check result", "telemetry upload failed; will retry",
               "heartbeat failed; will retry", "fetch config", "internet reachability changed")
    for m in messages[:-1]:
        expect(m in allowed, f"{name}: {m!r} logged during the shutdown")


def expect_nothing_lost(names, unstored=0):
    """Every check result the agents logged (at debug level, all of them) reached the double
    in a batch it took or is still in the spool, and none went out in two batches (a record
    sent again must keep its batch id, which the double takes only once). `unstored` results
    were logged after the spool refused them ("spool check"): exactly that many are missing."""
    logged_checks = collections.Counter()
    for name in names:
        for line in logged(name, "check result"):
            logged_checks[(line.get("check"), line.get("target"), line.get("status"))] += 1

    def key(c):
        return (c.get("check_type"), c.get("target"), c.get("status"))

    waiting = undelivered("checks")
    kept = collections.Counter(key(c) for c in checks()) + \
        collections.Counter(key(c) for c in waiting)
    missing = logged_checks - kept
    extra = kept - logged_checks
    if unstored:
        expect_eq("check results logged but neither delivered nor spooled",
                  sum(missing.values()), unstored)
    else:
        expect(not missing,
               f"check results logged but neither delivered nor spooled: {dict(missing)}")
    expect(not extra, f"check records delivered or spooled more often than logged: {dict(extra)}")
    note(f"{sum(logged_checks.values())} check results logged; "
         f"{len(checks())} delivered, {len(waiting)} waiting in the spool")

    # Each start records one agent_started.
    types = event_types() + [e.get("event_type") for e in undelivered("events")]
    expect_eq("agent_started events delivered or spooled", types.count("agent_started"), len(names))


# --- the crash scenario ---------------------------------------------------------------------


def expect_whole_config():
    """config.json is a whole file the agent could have left: the seeded one (WORK/seed.json)
    or one made of a configuration the double served (WORK/served-N.json). Returns the
    revision it holds, 0 for the seeded file."""
    with open(os.path.join(DATA, "config.json"), "rb") as f:
        raw = f.read()
    with open(os.path.join(WORK, "seed.json"), "rb") as f:
        if raw == f.read():
            return 0
    try:
        stored = json.loads(raw)
    except ValueError:
        expect(False, f"config.json is not JSON: {raw[:300]!r}")
        return None
    managed = stored.get("managed") if isinstance(stored, dict) else None
    rev = managed.get("revision") if isinstance(managed, dict) else None
    served = os.path.join(WORK, f"served-{rev}.json")
    want = None
    if isinstance(rev, int) and os.path.exists(served):
        with open(served, encoding="utf-8") as f:
            want = {"server_url": SERVER, "managed": json.load(f)}
    expect(stored == want, f"config.json is neither the seeded file nor a served one: {raw[:300]!r}")
    return rev


def run_starts(names):
    """(time of "agent starting", name) of each run, in the order they ran."""
    return [(ts(logged(n, "agent starting")[0]["time"]), n) for n in names]


def run_of(starts, occurred_at):
    """The run whose lifetime holds this time: the last one started at or before it."""
    at, owner = ts(occurred_at), None
    for start, name in starts:
        if start <= at:
            owner = name
    return owner


def check_key(c):
    return (c.get("check_type"), c.get("target"), c.get("status"))


def logged_checks(name):
    return collections.Counter((l.get("check"), l.get("target"), l.get("status"))
                               for l in logged(name, "check result"))


def crash_drained(killed, final):
    """Every result the killed runs logged has reached the double, and so has a record of
    each kind from the final run: the spool, drained oldest first, then holds nothing older
    (the running agent keeps it locked, so this is read from what the double took)."""
    want = sum((logged_checks(n) for n in killed), collections.Counter())
    if want - collections.Counter(check_key(c) for c in checks()):
        return False
    begun = run_starts([final])[0][0]
    return all(any(ts(r["occurred_at"]) >= begun for r in got) for got in (checks(), events()))


def expect_crash_survived(killed, final, kills):
    """After runs killed at random moments and one stopped with SIGTERM: no record went out
    under two batch ids or changed inside its batch, every result a run logged was delivered
    in a batch the double took or is still spooled, and what a killed run kept without
    logging is no more than its check loops can have had between the spool and the log."""
    names = killed + [final]
    starts = run_starts(names)

    # Every form a batch id was sent in, and every batch id a record was sent under.
    sent, under = {}, collections.defaultdict(set)
    for kind in ("checks", "events"):
        for r in requests("/" + kind):
            b, recs = batch_id(r), body_records(r)
            if b is None:
                expect(False, f"request {r.get('seq')} to /{kind} without a batch id")
                continue
            keys = [json.dumps(x, sort_keys=True) for x in recs]
            expect(len(set(keys)) == len(keys), f"{kind} batch {b} holds a record twice")
            if (kind, b) in sent:
                expect(sent[(kind, b)] == keys, f"{kind} batch {b} went out again with other records")
            sent[(kind, b)] = keys
            for k in keys:
                under[(kind, k)].add(b)
    twice = {k: sorted(v) for k, v in under.items() if len(v) > 1}
    expect(not twice, f"{len(twice)} records sent under two batch ids, e.g. {next(iter(twice.items()), None)}")

    me = serial()
    for r in requests():
        auth = [v for k, v in r["headers"] if k.lower() == "authorization"]
        expect(auth == ["CorvaneSerial " + me], f"request {r['seq']}: Authorization {auth}")

    # Each run's logged results against what was delivered or kept from its lifetime.
    kept = collections.defaultdict(collections.Counter)
    waiting = undelivered("checks")
    for c in checks() + waiting:
        kept[run_of(starts, c["occurred_at"])][check_key(c)] += 1
    unlogged = 0
    for name in names:
        have, said = kept.get(name, collections.Counter()), logged_checks(name)
        missing, extra = said - have, have - said
        expect(not missing, f"{name}: results logged but neither delivered nor spooled: {dict(missing)}")
        if name == final:
            expect(not extra, f"{name}: records kept that were never logged: {dict(extra)}")
        else:
            # The gateway, internet, DNS and HTTPS loops each store one result at a time.
            expect(sum(extra.values()) <= 4, f"{name}: kept without a log line: {dict(extra)}")
            unlogged += sum(extra.values())
    old = [c for c in waiting if run_of(starts, c["occurred_at"]) != final]
    old += [e for e in undelivered("events") if run_of(starts, e["occurred_at"]) != final]
    expect(not old, f"{len(old)} records of killed runs never delivered: {old[:3]}")

    taken = taken_batches()
    dups = [r for r in uploads() if r.get("duplicate")]
    faults = collections.Counter(r.get("fault") for r in requests() if r.get("fault"))
    applied = sum(len(logged(n, "configuration applied")) for n in names)
    temps = [f for f in os.listdir(DATA) if f.startswith(".config-")]
    note(f"{kills} kills; {sum(sum(logged_checks(n).values()) for n in names)} check results "
         f"logged, {len(checks())} check records delivered in "
         f"{sum(1 for k, _ in taken if k == 'checks')} check batches and {len(events())} events "
         f"in {sum(1 for k, _ in taken if k == 'events')} event batches; {len(dups)} uploads "
         f"answered as duplicates; {unlogged} records stored but not yet logged at a kill; "
         f"{len(waiting)} waiting in the spool at the end; faults answered {dict(faults)}; "
         f"{applied} configurations applied; {len(temps)} temporary config files left")
