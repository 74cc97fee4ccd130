#!/usr/bin/python3
"""Load benchmark of the built talmerd, run as a black box against real peers.

  bench/load.py --scale                     the three rungs: 20x50, 100x100 with
                                            20,000 tracked objects, 1,000x100
  bench/load.py --rules R --series S [--tracked T] [--workers W]
                                            one rung
  bench/load.py --influxd [--rules R --series S]
                                            10x20 (or R x S) against a real influxd,
                                            then the same rung against the fake
  bench/load.py --nodata-rung               1,000x100 primed, every rule with
                                            nodata_secs 120 and 5 silent objects
                                            (--nodata and --silent change these)
  bench/load.py --million [--workers W]     10,000x100 (a million objects), seeded;
                                            cycle 2's queries wait until cycle 1 is over
  bench/load.py --members N [--rules R --series S]
                                            N daemons of one build (each build in turn)
                                            share 300 (R) rules named <check>_host<nnn>
                                            of 10 (S) series: each one's share of one cycle
  bench/load.py --idle-rss                  each build's RSS with no rules, 3 rounds;
                                            with another mode, before its rungs
  --talmerd PATH    the daemon to measure (default build/talmerd); give it twice
                    to run every rung with each build, one after the other
  --tuning KEY=VAL  an extra key of the daemon's tuning section (repeatable;
                    VAL is read as JSON when it parses, as text otherwise);
                    SECTION.KEY=VAL sets a key of another section, e.g.
                    influxdb.keep_alive=true
  --prime           cycle 1 through at most 10 priming rules that yield the same
                    objects (the largest rung of --scale is primed)
  --nodata SECS     nodata_secs SECS on every rule record written
  --silent N        N tracked objects per rule, seeded before the daemon starts,
                    that name the rule and that no answer yields, last touched
                    min(2 SECS, SECS + 600) s ago: each is due to be marked silent
                    and alerted once, in the rule's first cycle (cycle 2 when primed)
  --limit SECONDS   how long one cycle may take before the rung is given up (300)
  --json FILE       the figures as JSON too

Each rung starts its own redis-server for the check store and one for the state
store (port 6379 of loopback addresses of their own), a fake InfluxDB in this
process (or a real influxd), talmer-listen on port 5011 and the daemon with
DEBUG=1, all inside one temporary folder. It measures the daemon's second cycle,
when every object is already tracked: from the first query of that cycle to the
last result line it writes. Everything started is stopped by process id and the
folder removed, on Ctrl-C too. Python 3 standard library only.

--million seeds the state store with every object's record before the daemon
starts and runs primers in cycle 1 instead of the rules (see Rung), renders its
answers (220 MB) before the start too, and counts result lines in the window
but assigns them to objects after it, so that the fake's CPU stays out of the
daemon's way: about 3.5 minutes a build end to end.

With --silent the report adds, per run, the seeded objects marked silent (state
records with "nodata": true after the measured cycle), those alerted (events
naming them received by talmer-listen, and any alerted twice) and their Alert
lines in the log; their result lines are kept out of the cycle figures. The
no-data rung of one build beside another:

  bench/load.py --nodata-rung --talmerd OLD/talmerd --talmerd build/talmerd --json nodata.json
"""

import argparse
import collections
import http.server
import json
import math
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHECK_PREFIX = "checks"
STATE_PREFIX = "state"
WARNING, CRITICAL = 80, 90
# Long enough that the first sighting alerts and nothing else does before
# the second cycle; short enough that a warning or critical state seen in
# cycle 1 is alerted in cycle 2 when that comes 45 to 90 s later.
ALERT_DURATION = 45
PERIOD = 60  # the daemon's scheduling period
RESET_AT = 57  # seconds after cycle 1's first query: just before cycle 2
HOLD_LIMIT = 20  # a query past cycle 2 waits at most this long (below the daemon's 30 s)
# (rules, series, extra tracked objects, primed): the largest rung is primed,
# or a slow build would spend its whole time bound in cycle 1.
SCALE = [(20, 50, 0, False), (100, 100, 20000, False), (1000, 100, 0, True)]
INFLUXD_RUNG = (10, 20)
# (rules, series, extra tracked, primed) of --million: a million objects,
# tracked by a primed cycle 1; cycle 2's queries wait until cycle 1 is over.
MILLION_RUNG = (10000, 100, 0, True)
# A seeded rung (see Rung): its objects' age at seeding and its rules' alert
# duration. Cycle 2 ends within SEEDED_AGE s (start, cycle 1, the hold, the
# --limit of 300 s), so every object is then between 1 and 2 alert durations
# in its state: warning and critical ones are alerted.
SEEDED_AGE = 900
SEEDED_ALERT_DURATION = 900
STATES = ("normal", "warning", "critical")
# Primers of a seeded rung: at least this many, and 2 more than the workers,
# so that each worker takes one.
SEEDED_PRIMERS = 10
# How long cycle 2's queries wait at the gate of a settled rung at most; the
# daemon's InfluxDB time limit is raised above it for such a rung.
SETTLE_HOLD = 120
# --members: three checks a host, 100 hosts; a few series each.
CHECK_KINDS = ("cpu", "disk", "mem")
MEMBERS_RUNG = (300, 10)
MEMBERS_PREFIX = "talmerd_members"  # the cluster section's default
# --idle-rss: each build's memory this long after its start, with no rules
# (as bench/idle_rss.sh), in this many rounds.
IDLE_WAIT = 6
IDLE_ROUNDS = 3
# (rules, series, extra tracked, primed) and (nodata_secs, silent objects per
# rule) of --nodata-rung: the primed rules' first cycle is the measured one.
NODATA_RUNG = (1000, 100, 0, True)
NODATA_DEFAULTS = (120, 5)
# A silent object is last touched this much longer ago than nodata_secs at
# most, far from the hour after which the sweep expires it.
SILENT_MARGIN = 600
SILENT_NODATA_MAX = 1800
# Commands that this script sends itself.
OWN_COMMANDS = {"info", "config|resetstat", "config", "ping", "command", "hello", "client"}
# Commands whose single call may name many keys.
MULTI_KEY = {"mget", "mset", "del", "unlink", "exists", "touch"}


def say(text):
    print(f"[load] {text}", file=sys.stderr, flush=True)


class Interrupted(BaseException):
    """SIGTERM or SIGHUP: handled like Ctrl-C."""


# --- A small RESP client -----------------------------------------------------


class RedisError(Exception):
    pass


class Redis:
    """One connection, one command or pipeline at a time (callers lock)."""

    def __init__(self, host, port=6379, timeout=10.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.file = self.sock.makefile("rb")
        self.lock = threading.Lock()

    def close(self):
        try:
            self.file.close()
            self.sock.close()
        except OSError:
            pass

    @staticmethod
    def encode(args):
        out = [b"*%d\r\n" % len(args)]
        for a in args:
            b = a if isinstance(a, bytes) else str(a).encode()
            out.append(b"$%d\r\n%s\r\n" % (len(b), b))
        return b"".join(out)

    def read(self):
        line = self.file.readline()
        if not line:
            raise RedisError("connection closed")
        kind, rest = line[:1], line[1:-2]
        if kind == b"+":
            return rest.decode()
        if kind == b"-":
            return RedisError(rest.decode())
        if kind == b":":
            return int(rest)
        if kind == b"$":
            n = int(rest)
            if n < 0:
                return None
            data = self.file.read(n + 2)
            return data[:-2]
        if kind == b"*":
            n = int(rest)
            return None if n < 0 else [self.read() for _ in range(n)]
        raise RedisError(f"unexpected reply {line!r}")

    def call(self, *args):
        with self.lock:
            self.sock.sendall(self.encode(args))
            reply = self.read()
        if isinstance(reply, RedisError):
            raise reply
        return reply

    def pipeline(self, commands):
        with self.lock:
            self.sock.sendall(b"".join(self.encode(c) for c in commands))
            replies = [self.read() for _ in commands]
        for r in replies:
            if isinstance(r, RedisError):
                raise r
        return replies

    def pipeline_ok(self, commands):
        """Sends commands that each answer +OK (SET without NX/XX) in one
        pipeline and checks their replies in bulk: a million records take
        seconds, not minutes."""
        with self.lock:
            self.sock.sendall(b"".join(self.encode(c) for c in commands))
            want = b"+OK\r\n" * len(commands)
            got = self.file.read(len(want))
        if got != want:
            raise RedisError(f"a pipelined write was refused: {got[:200]!r}")

    def commandstats(self):
        """{command: (calls, usec)} since the last reset, our own left out."""
        text = self.call("INFO", "commandstats").decode()
        stats = {}
        for line in text.splitlines():
            if not line.startswith("cmdstat_"):
                continue
            name, _, fields = line[len("cmdstat_"):].partition(":")
            kv = dict(f.split("=", 1) for f in fields.split(","))
            if name in OWN_COMMANDS:
                continue
            stats[name] = (int(kv["calls"]), int(kv["usec"]))
        return stats


# --- Processes -----------------------------------------------------------------


class Processes:
    """Everything this script started, stopped in reverse order by process id."""

    def __init__(self):
        self.entries = []  # (name, Popen, first signal, grace seconds)

    def start(self, name, argv, stop_signal=signal.SIGTERM, grace=10.0, **kw):
        # A session of its own: a Ctrl-C at the terminal reaches this script
        # alone, which then stops each process in order.
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, start_new_session=True, **kw)
        self.entries.append((name, p, stop_signal, grace))
        return p

    @staticmethod
    def stop_one(name, p, sig, grace):
        if p.poll() is not None:
            return p.returncode
        steps = [(sig, grace)] + ([(signal.SIGTERM, 5.0)] if sig != signal.SIGTERM else []) + [(signal.SIGKILL, 5.0)]
        for s, wait in steps:
            try:
                os.kill(p.pid, s)
            except ProcessLookupError:
                break
            try:
                return p.wait(timeout=wait)
            except subprocess.TimeoutExpired:
                say(f"{name} (pid {p.pid}) did not stop within {wait:.0f} s after {s.name}")
        return p.poll()

    def stop(self, p):
        for i, (name, q, sig, grace) in enumerate(self.entries):
            if q is p:
                del self.entries[i]
                return self.stop_one(name, q, sig, grace)
        return p.poll()

    def stop_all(self):
        while self.entries:
            name, p, sig, grace = self.entries.pop()
            self.stop_one(name, p, sig, grace)


def serve_in_background(handler_class):
    """A threading HTTP server on a free 127.0.0.1 port, served by a thread of
    its own; returns the server, its port and the thread."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler_class)
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
    thread.start()
    return server, server.server_address[1], thread


def wait_until(what, predicate, limit, step=0.05):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    raise RuntimeError(f"{what} within {limit:.0f} s")


def bindable(addr, port):
    s = socket.socket()
    try:
        s.bind((addr, port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def loopback_for(port, taken):
    """A loopback address whose `port` nobody holds."""
    rng = random.Random()
    for _ in range(500):
        addr = f"127.{rng.randint(40, 99)}.{rng.randint(2, 250)}.{rng.randint(2, 250)}"
        if addr not in taken and bindable(addr, port):
            taken.add(addr)
            return addr
    raise RuntimeError(f"no loopback address with port {port} free")


def free_port(addr="127.0.0.1"):
    s = socket.socket()
    s.bind((addr, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def proc_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime, fields 14 and 15 of the whole line.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def proc_status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return None


class ListenerTally:
    """The events in talmer-listen's output so far, read on from where the
    last look ended (a million-object rung writes hundreds of MB there)."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = b""
        self.events = 0
        self.silent = collections.Counter()  # silent object -> events naming it
        self.lock = threading.Lock()

    def read(self):
        """(events received, Counter of silent objects named by them)."""
        with self.lock:
            try:
                with open(self.path, "rb") as f:
                    f.seek(self.offset)
                    chunk = f.read()
            except FileNotFoundError:
                chunk = b""
            self.offset += len(chunk)
            lines = (self.partial + chunk).split(b"\n")
            self.partial = lines.pop()
            for line in lines:
                if line.startswith(b"time="):
                    self.events += 1
                    if b"-s" in line:
                        m = SILENT_EVENT.search(line)
                        if m:
                            self.silent[m.group(1)] += 1
            return self.events, collections.Counter(self.silent)


# --- The rung's data -----------------------------------------------------------


class Rung:
    """R rules of S series each, T extra tracked objects. Rule i yields the
    objects host{i mod H}:r{i}-o{j}, H = min(10, R). Primed, cycle 1 runs H
    priming rules instead, priming rule p yielding every object of host{p}
    in one answer; the R rules replace them before cycle 2. Either way cycle 2
    finds every object tracked, but a primed cycle 1 sweeps H times, not R."""

    def __init__(self, rules, series, tracked=0, primed=False, nodata=None, silent=0, settled=False, seeded=0):
        self.rules, self.series, self.tracked, self.primed = rules, series, tracked, primed
        self.nodata, self.silent = nodata, silent
        # Settled: cycle 2's queries wait (bounded) until cycle 1 is over, so
        # that no tail of cycle 1 runs in the measured window.
        self.settled = settled
        self.hosts = min(10, rules)
        self.objects = rules * series
        # Seeded: every object's record is written before the daemon starts,
        # SEEDED_AGE s in its state, and cycle 1 runs `seeded` primers instead
        # of the priming rules, each of one object of its own (host{n mod H}:
        # p{n}-x): every worker has then swept once, listing the store, as it
        # has long since in a daemon that runs for hours. The rules alert
        # after SEEDED_ALERT_DURATION s, so that cycle 2 alerts every warning
        # and critical object, however long it and cycle 1 take.
        self.seeded = seeded
        if seeded:
            self.primed = True
        self.alert_duration = SEEDED_ALERT_DURATION if seeded else ALERT_DURATION

    @property
    def priming_rules(self):
        return self.seeded or self.hosts

    @property
    def label(self):
        return (f"{self.rules}x{self.series}" + (f" +{self.tracked} tracked" if self.tracked else "")
                + (" primed" if self.primed and not self.seeded else "")
                + (f" nodata {self.nodata}" if self.nodata else "")
                + (f" +{self.silent}/rule silent" if self.silent else "") + (" settled" if self.settled else "")
                + (f" seeded, {self.seeded} primers" if self.seeded else ""))

    def rule_name(self, kind, n):
        """The name of rule n (kind "r") or priming rule n (kind "p") in the
        check store, after the metricquery: prefix."""
        return f"{kind}{n}"

    @property
    def silent_age(self):
        """How long ago a silent object was last touched, at seeding."""
        return min(2 * self.nodata, self.nodata + SILENT_MARGIN)

    def silent_objects(self):
        """(rule, host, object) of every silent object: rule i's k-th is
        host{i mod H}:r{i}-s{k}, on the host of rule i's own objects."""
        return [(i, f"host{i % self.hosts}", f"r{i}-s{k}") for i in range(self.rules) for k in range(self.silent)]

    def value(self, i, j):
        """Series j of rule i: normal, warning and critical in turn."""
        state = (i + j) % 3
        return (40 + j % 30, WARNING + 0.5 + j % 9, CRITICAL + 0.5 + j % 9)[state]

    def alerting_objects(self):
        return sum(1 for i in range(self.rules) for j in range(self.series) if (i + j) % 3 != 0)

    def record(self, kind, n):
        """Rule n (kind "r") or priming rule n (kind "p")."""
        msg = "{obj} on {host} at {measure:.1f}"
        tag = "rule" if kind == "r" else "prime"
        record = {
            "enabled": 1,
            "name": f"bench {tag} {n}",
            "query": f'SELECT last("value") AS "value" FROM "bench" WHERE "{tag}" = \'{kind}{n}\''
            ' AND time > now() - {interval} GROUP BY "obj"',
            "query_interval": "1h",
            "warning": WARNING,
            "critical": CRITICAL,
            "alert_threshold": "above",
            "alert_duration_secs": self.alert_duration,
            "fields": {"hostname": f"host{n % self.hosts}", "objectname": "{obj}", "value": "value"},
            "messages": {
                "normal": msg + " (warning above {warning})",
                "warning": msg + " (warning above {warning})",
                "critical": msg + " (critical above {critical})",
            },
        }
        if self.nodata:
            record["nodata_secs"] = self.nodata
        return record

    def seeded_records(self):
        """(objid, record text) of every object as cycle 1 would have written
        it, SEEDED_AGE s ago, but touched now; what json.dumps would write,
        rendered from pieces."""
        now = time.time()
        since, touched = json.dumps(now - SEEDED_AGE), json.dumps(now)
        rc_of = {"normal": 0, "warning": 1, "critical": 2}
        for i in range(self.rules):
            host = f"host{i % self.hosts}"
            for j in range(self.series):
                obj, state = f"r{i}-o{j}", STATES[(i + j) % 3]
                bound = f"critical above {CRITICAL}" if state == "critical" else f"warning above {WARNING}"
                text = f"{obj} on {host} at {float(self.value(i, j)):.1f} ({bound})"
                yield (f"{host}:{obj}",
                       f'{{"id":"{host}:{obj}","track_start":{since},"last_change":{since},"last_touched":{touched},'
                       f'"state":"{state}","data":{{"alert_hostname":"{host}","alert_object":"{obj}",'
                       f'"rc":{rc_of[state]},"rc_text":"{text}"}},"rule":"metricquery:r{i}"}}')

    def series_of(self, kind, n):
        """(i, j) of every series in the answer to rule n or priming rule n
        (none for a primer)."""
        if kind == "p" and self.seeded:
            return []
        if kind == "r":
            return [(n, j) for j in range(self.series)]
        return [(i, j) for i in range(n, self.rules, self.hosts) for j in range(self.series)]

    def answer(self, kind, n, stamp):
        series = [
            {"name": "bench", "tags": {"obj": f"r{i}-o{j}"}, "columns": ["time", "value"],
             "values": [[stamp, self.value(i, j)]]}
            for i, j in self.series_of(kind, n)
        ]
        return json.dumps({"results": [{"statement_id": 0, "series": series}]}, separators=(",", ":")).encode()

    def answers(self, stamp):
        """{(kind, n): answer} of every rule (and priming rule), the same
        bytes as answer() gives, rendered from text pieces: a million series
        take seconds, and the fake then answers without rendering anything."""
        head, tail = '{"results":[{"statement_id":0,"series":[', "]}]}"
        piece = '{"name":"bench","tags":{"obj":"r%d-o%d"},"columns":["time","value"],"values":[["' + stamp + '",%r]]}'
        rules = [",".join([piece % (i, j, self.value(i, j)) for j in range(self.series)]) for i in range(self.rules)]
        out = {("r", i): (head + text + tail).encode() for i, text in enumerate(rules)}
        if self.seeded:
            for p in range(self.seeded):
                out["p", p] = (head + piece.replace("r%d-o%d", f"p{p}-x") % 40 + tail).encode()
        elif self.primed:
            for p in range(self.hosts):
                out["p", p] = (head + ",".join(rules[p::self.hosts]) + tail).encode()
        return out

    def points(self, stamp):
        """The same data as line protocol, for a real influxd."""
        return [f"bench,rule=r{i},prime=p{i % self.hosts},obj=r{i}-o{j} value={float(self.value(i, j))} {stamp}"
                for i in range(self.rules) for j in range(self.series)]

    def rule_records(self, kind):
        count = self.rules if kind == "r" else self.priming_rules
        return {f"{CHECK_PREFIX}:metricquery:{self.rule_name(kind, n)}": json.dumps(self.record(kind, n))
                for n in range(count)}


QUERY_KEY = re.compile(r"'([rp])(\d+)'")
# A silent object's name: in a result line's object tag, an event, a log line.
SILENT_NAME = rb"r\d+-s\d+"
SILENT_TAG = re.compile(rb"(?:^|,)object=" + SILENT_NAME + rb"(?:,|$)")
SILENT_EVENT = re.compile(rb" object=(" + SILENT_NAME + rb") ")
# A primer's object (see Rung), whose result lines are not the cycle's either.
PRIMER_NAME = rb"p\d+-x"
PRIMER_TAG = re.compile(rb"(?:^|,)object=" + PRIMER_NAME + rb"(?:,|$)")
SIDE_LINE = re.compile(rb"(?m)^[^ \n]*,object=(" + SILENT_NAME + rb"|" + PRIMER_NAME + rb")[, ]")
SILENT_ALERT_LINE = re.compile(rb"Alert: +\S+ " + SILENT_NAME + rb" ")


EMPTY_ANSWER = b'{"results":[{"statement_id":0}]}'


def answer_stamp():
    """The time stamp of every series in the fake's answers: now."""
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


def write_state_records(redis, records):
    """SETs (objid, record) pairs under the state prefix, 5,000 to a pipeline;
    a record is a dict or its JSON text already rendered."""
    batch = []
    for objid, record in records:
        text = record if isinstance(record, str) else json.dumps(record, separators=(",", ":"))
        batch.append(("SET", f"{STATE_PREFIX}:{objid}", text))
        if len(batch) == 5000:
            redis.pipeline_ok(batch)
            batch = []
    if batch:
        redis.pipeline_ok(batch)


def add_tracked_records(redis, count):
    write_state_records(redis, tracked_records(count))


def tracked_records(count):
    """Extra normal objects touched now, rendered from one template (what
    json.dumps would write for the same dict, a few times faster)."""
    now = json.dumps(time.time())
    head = '{"id":"extra'
    middle = (':disk","track_start":%s,"last_change":%s,"last_touched":%s,"state":"normal",'
              '"data":{"alert_hostname":"extra' % (now, now, now))
    tail = '","alert_object":"disk","rc":0,"rc_text":"disk at 42.0"}}'
    for k in range(count):
        yield f"extra{k}:disk", f"{head}{k}{middle}{k}{tail}"


def add_silent_records(redis, rung):
    write_state_records(redis, silent_records(rung))


def silent_records(rung):
    """The rung's silent objects, each a normal object of its rule last
    touched rung.silent_age s ago."""
    then = time.time() - rung.silent_age
    for i, host, obj in rung.silent_objects():
        objid = f"{host}:{obj}"
        record = {
            "id": objid,
            "track_start": then,
            "last_change": then,
            "last_touched": then,
            "state": "normal",
            "data": {"alert_hostname": host, "alert_object": obj, "rc": 0, "rc_text": f"{obj} on {host} at 42.0"},
            "rule": f"metricquery:r{i}",
        }
        yield objid, record


def state_records(redis, rung):
    """What the state store holds after the measured cycle: records marked
    silent (seeded objects and others) and records that name a rule."""
    silent = {f"{h}:{o}" for _, h, o in rung.silent_objects()}
    out = {"silent_marked": 0, "other_marked": 0, "naming_rule": 0, "records": 0, "unreadable": 0}
    cursor = b"0"
    while True:
        cursor, keys = redis.call("SCAN", cursor, "MATCH", f"{STATE_PREFIX}:*", "COUNT", 1000)
        if keys:
            for key, value in zip(keys, redis.pipeline([("GET", k) for k in keys])):
                if value is None:
                    continue
                out["records"] += 1
                try:
                    record = json.loads(value)
                except ValueError:
                    out["unreadable"] += 1
                    continue
                if not isinstance(record, dict):
                    out["unreadable"] += 1
                    continue
                if "rule" in record:
                    out["naming_rule"] += 1
                if record.get("nodata") is True:
                    objid = key.decode()[len(STATE_PREFIX) + 1:]
                    out["silent_marked" if objid in silent else "other_marked"] += 1
        if cursor == b"0":
            return out


# --- What the cycles look like from outside -------------------------------------


class Cycles:
    """Query and result-line arrivals, counted per rule and per object.

    A rule's n-th query belongs to cycle n (n + 1 when cycle 1 was primed; a
    priming rule's query to cycle 1); an object's n-th result line to cycle n.
    Thread-safe."""

    def __init__(self, rung):
        self.rung = rung
        self.lock = threading.Lock()
        self.queries = collections.Counter()  # (kind, n) -> queries seen
        self.q_done = collections.Counter()  # cycle -> rules queried (answered)
        self.first_query = {}  # cycle -> time
        self.last_query_done = {}  # cycle -> time the cycle's last query was answered
        self.lines = collections.Counter()  # object -> lines seen
        self.l_done = collections.Counter()  # cycle -> objects with a line
        self.lines_complete = {}  # cycle -> arrival time of its last line
        self.last_taken = collections.defaultdict(float)  # cycle -> latest line time stamp
        self.on_cycle2 = None  # called once, before the first query of cycle 2 is answered
        self.silent_lines = 0  # result lines of silent objects, left out of the above
        self.bodies = []  # (arrival, body) of every /write, for settle()
        self.lines_counted = 0  # result lines counted, silent ones left out
        self.exact = False  # settle() has run: lines are assigned to objects
        # Seeded, an object's first line is its cycle-2 line: cycle 1's
        # primers yield other objects.
        self.offset = 1 if rung.seeded else 0

    def rules_in(self, cycle):
        return self.rung.priming_rules if cycle == 1 and self.rung.primed else self.rung.rules

    def query_seen(self, kind, n, now):
        with self.lock:
            self.queries[kind, n] += 1
            cycle = self.queries[kind, n] + (1 if kind == "r" and self.rung.primed else 0)
            first = cycle not in self.first_query
            if first:
                self.first_query[cycle] = now
        if first and cycle == 2 and self.on_cycle2:
            self.on_cycle2()
        return cycle

    def query_done(self, cycle, now):
        with self.lock:
            self.q_done[cycle] += 1
            if self.q_done[cycle] == self.rules_in(cycle):
                self.last_query_done[cycle] = now

    def write_seen(self, body, now):
        """A /write body arrived. Only its lines are counted here (a million
        result lines a cycle would otherwise cost the fake seconds of CPU in
        the measured window, beside the daemon); settle() assigns them to
        objects and cycles afterwards. Until then cycle n counts as complete
        once n times the rung's objects have a line."""
        if self.exact:
            with self.lock:
                self.bodies.append((now, body))
            self.lines_seen(parse_write(body), now)
            return
        lines = body.split(b"\n")
        count = len(lines) - lines.count(b"")
        side = SIDE_LINE.findall(body) if b"-s" in body or b"-x" in body else []
        silent = sum(1 for name in side if name.startswith(b"r"))
        with self.lock:
            self.bodies.append((now, body))
            self.silent_lines += silent
            self.lines_counted += count - len(side)
            for n in (1, 2, 3):
                done = max(0, min(self.rung.objects, self.lines_counted - (n - 1 - self.offset) * self.rung.objects))
                if done > self.l_done[n]:
                    self.l_done[n] = done
                    if done == self.rung.objects:
                        self.lines_complete[n] = now

    def settle(self):
        """Assigns every result line so far to its object, an object's n-th
        line being its cycle-n line, and replaces the counted figures of each
        cycle by these; later lines are assigned as they come."""
        with self.lock:
            self.exact = True
            bodies = list(self.bodies)
            self.lines.clear()
            self.l_done.clear()
            self.lines_complete.clear()
            self.last_taken.clear()
            self.silent_lines = 0
        for arrived, body in bodies:
            self.lines_seen(parse_write(body), arrived)

    def lines_seen(self, objects_and_stamps, now):
        with self.lock:
            for obj, stamp in objects_and_stamps:
                if SILENT_TAG.search(obj):
                    self.silent_lines += 1
                    continue
                if self.offset and PRIMER_TAG.search(obj):
                    continue
                self.lines[obj] += 1
                n = self.lines[obj] + self.offset
                self.l_done[n] += 1
                if stamp > self.last_taken[n]:
                    self.last_taken[n] = stamp
                if self.l_done[n] == self.rung.objects:
                    self.lines_complete[n] = now

    def points_seen(self, points, now):
        """The number of result points so far, where lines cannot be told apart."""
        with self.lock:
            for n in (1, 2, 3):
                done = max(0, min(self.rung.objects, points - (n - 1) * self.rung.objects))
                if done > self.l_done[n]:
                    self.l_done[n] = done
                    if done == self.rung.objects:
                        self.lines_complete[n] = now

    def snapshot(self, cycle):
        with self.lock:
            if cycle <= self.offset:  # the primers' cycle: done once they are answered
                self.lines_complete[cycle] = self.last_query_done.get(cycle)
            return {
                "first_query": self.first_query.get(cycle),
                "queries_done": self.q_done[cycle],
                "queries_all": self.q_done[cycle] == self.rules_in(cycle),
                "last_query_done": self.last_query_done.get(cycle),
                "objects_done": self.l_done[cycle],
                "lines_complete": self.lines_complete.get(cycle),
                "last_taken": self.last_taken[cycle] or None,
            }


def parse_write(body):
    """(object, time stamp in seconds) of each line-protocol line; the object
    is the line's tags less the rule."""
    out = []
    for line in body.split(b"\n"):
        if not line:
            continue
        tags = line[: line.index(b" ")].split(b",")[1:]
        obj = b",".join(t for t in tags if not t.startswith(b"rule="))
        out.append((obj, int(line[line.rindex(b" ") + 1:]) / 1e6))
    return out


class FakeInflux:
    """An HTTP server that answers the rules' queries from memory and counts
    the result lines written to it. A query past a rule's second one waits
    (bounded) until the measurement is over and then finds nothing, so that
    later cycles stay out of the measured window."""

    def __init__(self, cycles, answers=None, stamp=None, held_from=3):
        """answers: {(kind, n): body} rendered before (Rung.answers(stamp)),
        shared between fakes; a missing one is rendered when first asked.
        A rule's query of cycle held_from or later is held."""
        self.cycles = cycles
        self.stamp = stamp or answer_stamp()
        self.answers = {} if answers is None else answers
        self.held_from = held_from
        self.release = threading.Event()
        # Closed, cycle 2's queries wait (at most HOLD_LIMIT) until it opens.
        self.gate = threading.Event()
        self.gate.set()
        self.gate_limit = HOLD_LIMIT
        self.queried = collections.Counter()  # (kind, n) -> queries to this fake
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # Headers and body go out in two writes: without this the body
            # waits for the client's delayed ACK of the headers, 40 ms a query.
            disable_nagle_algorithm = True

            def log_message(self, *args):
                pass

            def reply(self, status, body=b"", ctype="application/json"):
                try:
                    self.send_response(status)
                    self.send_header("Content-Type", ctype)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    if body:
                        self.wfile.write(body)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # a held query whose daemon has stopped meanwhile

            def body(self):
                n = int(self.headers.get("Content-Length") or 0)
                return self.rfile.read(n) if n else b""

            def do_GET(self):
                self.route(b"")

            def do_POST(self):
                self.route(self.body())

            def route(self, body):
                url = urllib.parse.urlsplit(self.path)
                if url.path == "/query":
                    form = urllib.parse.parse_qs(url.query)
                    form.update(urllib.parse.parse_qs(body.decode()))
                    fake.query(self, form.get("q", [""])[0])
                elif url.path == "/write":
                    arrived = time.time()
                    self.reply(204)
                    fake.cycles.write_seen(body, arrived)
                elif url.path == "/ping":
                    self.reply(204)
                else:
                    self.reply(404, b"{}")

        self.server, self.port, self.thread = serve_in_background(Handler)

    def query(self, handler, q):
        m = QUERY_KEY.search(q)
        if not m:
            handler.reply(400, b'{"error":"unknown query"}')
            return
        kind, n = m.group(1), int(m.group(2))
        cycle = self.cycles.query_seen(kind, n, time.time())
        with self.cycles.lock:
            self.queried[kind, n] += 1
        if cycle >= self.held_from:
            self.release.wait(HOLD_LIMIT)
            handler.reply(200, EMPTY_ANSWER)
            return
        if cycle == 2:
            self.gate.wait(self.gate_limit)
        body = self.answers.get((kind, n))
        if body is None:
            body = self.answers[kind, n] = self.cycles.rung.answer(kind, n, self.stamp)
        handler.reply(200, body)
        self.cycles.query_done(cycle, time.time())

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


# --- A real influxd --------------------------------------------------------------


# Loopback only: no proxy from the environment.
DIRECT = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def http_call(method, url, body=None, timeout=20):
    req = urllib.request.Request(url, data=body, method=method)
    with DIRECT.open(req, timeout=timeout) as r:
        return r.status, r.read()


class RealInflux:
    """influxd with a temporary configuration and data folder on loopback."""

    def __init__(self, procs, folder):
        os.makedirs(folder)
        self.port = free_port()
        rpc = free_port()
        conf = os.path.join(folder, "influxdb.conf")
        with open(conf, "w") as f:
            f.write(
                f'reporting-enabled = false\nbind-address = "127.0.0.1:{rpc}"\n'
                f'[meta]\n  dir = "{folder}/meta"\n  logging-enabled = false\n'
                f'[data]\n  dir = "{folder}/data"\n  wal-dir = "{folder}/wal"\n  query-log-enabled = false\n'
                "[monitor]\n  store-enabled = false\n"
                f'[http]\n  enabled = true\n  bind-address = "127.0.0.1:{self.port}"\n'
                "  log-enabled = false\n  pprof-enabled = false\n"
                '[logging]\n  level = "warn"\n  suppress-logo = true\n'
                "[ifql]\n  enabled = false\n[[graphite]]\n  enabled = false\n"
                "[[collectd]]\n  enabled = false\n[[opentsdb]]\n  enabled = false\n"
                "[[udp]]\n  enabled = false\n[continuous_queries]\n  log-enabled = false\n"
            )
        self.url = f"http://127.0.0.1:{self.port}"
        log = open(os.path.join(folder, "influxd.log"), "wb")
        self.proc = procs.start("influxd", ["influxd", "run", "-config", conf], stdout=log, stderr=log)
        log.close()

        def up():
            if self.proc.poll() is not None:
                raise RuntimeError("influxd exited at start-up; see influxd.log")
            try:
                return http_call("GET", self.url + "/ping", timeout=2)[0] == 204
            except OSError:
                return False

        wait_until("influxd did not answer /ping", up, 30, 0.1)
        for db in ("telegraf", "talmerd"):
            self.query("", f'CREATE DATABASE "{db}"')

    def query(self, db, q, epoch=None):
        form = {"db": db, "q": q}
        if epoch:
            form["epoch"] = epoch
        _, body = http_call("POST", self.url + "/query", urllib.parse.urlencode(form).encode())
        return json.loads(body)

    def write_rung(self, rung):
        lines = rung.points(int(time.time()))
        for k in range(0, len(lines), 5000):
            body = "\n".join(lines[k:k + 5000]).encode()
            status, text = http_call("POST", self.url + "/write?db=telegraf&precision=s", body)
            if status != 204:
                raise RuntimeError(f"influxd write failed: {status} {text!r}")

    # Result points of silent objects are not the cycle's.
    NOT_SILENT = ' WHERE "object" !~ /^r[0-9]+-s[0-9]+$/'
    SILENT = ' WHERE "object" =~ /^r[0-9]+-s[0-9]+$/'

    def silent_points(self):
        a = self.query("talmerd", 'SELECT count("rc") FROM "talmerd_check"' + self.SILENT)
        try:
            return a["results"][0]["series"][0]["values"][0][1]
        except (KeyError, IndexError):
            return 0

    def result_points(self):
        a = self.query("talmerd", 'SELECT count("rc") FROM "talmerd_check"' + self.NOT_SILENT)
        try:
            return a["results"][0]["series"][0]["values"][0][1]
        except (KeyError, IndexError):
            return 0

    def last_point_time(self):
        a = self.query("talmerd", 'SELECT last("rc") FROM "talmerd_check"' + self.NOT_SILENT, epoch="u")
        try:
            return a["results"][0]["series"][0]["values"][0][0] / 1e6
        except (KeyError, IndexError):
            return None


LOG_STAMP = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d),(\d{3}) \[(\w+)\] \S+ - (.*)$")


def log_time(date, ms):
    return time.mktime(time.strptime(date, "%Y-%m-%d %H:%M:%S")) + int(ms) / 1000


class InfluxdWatcher:
    """Feeds Cycles from the daemon's log (its "q = ..." lines) and from the
    number of result points in influxd, polled."""

    def __init__(self, cycles, influx, log_path):
        self.cycles, self.influx, self.log_path = cycles, influx, log_path
        self.stop = threading.Event()
        self.error = None
        self.points_seen = 0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        offset, partial = 0, b""
        next_poll = 0.0
        try:
            while not self.stop.wait(0.05):
                try:
                    with open(self.log_path, "rb") as f:
                        f.seek(offset)
                        chunk = f.read()
                except FileNotFoundError:
                    chunk = b""
                offset += len(chunk)
                data = partial + chunk
                lines = data.split(b"\n")
                partial = lines.pop()
                for raw in lines:
                    m = LOG_STAMP.match(raw.decode(errors="replace"))
                    if not m or not m.group(4).startswith("q = "):
                        continue
                    qm = QUERY_KEY.search(m.group(4))
                    if qm:
                        t = log_time(m.group(1), m.group(2))
                        cycle = self.cycles.query_seen(qm.group(1), int(qm.group(2)), t)
                        self.cycles.query_done(cycle, t)  # sent, as the log says
                if time.monotonic() >= next_poll and self.cycles.queries:
                    next_poll = time.monotonic() + 0.25
                    points = self.influx.result_points()
                    if points > self.points_seen:
                        # Every object's n-th point is its cycle-n line.
                        self.cycles.points_seen(points, time.time())
                        self.points_seen = points
        except Exception as e:  # reported by the run that owns it
            self.error = e

    def last_taken(self):
        return self.influx.last_point_time()

    def close(self):
        self.stop.set()
        self.thread.join(5)


# --- One run: one rung, one build ---------------------------------------------------


class Window:
    """The measured window: Redis counters reset, daemon CPU and alerts read at
    its start, all read again at its end."""

    def __init__(self, stores, pid, listener):
        self.stores, self.pid, self.listener = stores, pid, listener
        self.lock = threading.Lock()
        self.started = None
        self.how = None

    def start(self, how):
        with self.lock:
            if self.started is not None:
                return
            for r in self.stores.values():
                r.call("CONFIG", "RESETSTAT")
            self.cpu0 = proc_cpu_seconds(self.pid)
            self.own0 = sum(os.times()[:2])
            self.events0, self.silent0 = self.listener.read()
            self.started = time.time()
            self.how = how

    def end(self):
        out = {"stores": {}}
        for name, r in self.stores.items():
            stats = r.commandstats()
            calls = {k: v[0] for k, v in sorted(stats.items())}
            total = sum(calls.values())
            out["stores"][name] = {
                "calls": calls,
                "total": total,
                "redis_usec": sum(v[1] for v in stats.values()),
                "multi_key_commands": sorted(k for k in calls if k in MULTI_KEY),
            }
        out["cpu_s"] = round(proc_cpu_seconds(self.pid) - self.cpu0, 3)
        out["bench_cpu_s"] = round(sum(os.times()[:2]) - self.own0, 2)
        events, silent = self.listener.read()
        silent_in_window = sum(silent.values()) - sum(self.silent0.values())
        out["alerts"] = events - self.events0 - silent_in_window
        out["silent_alerts"] = sum(silent.values())
        out["silent_alerts_in_window"] = silent_in_window
        out["silent_alerted"] = len(silent)
        out["silent_alerted_twice"] = sum(1 for c in silent.values() if c > 1)
        out["peak_rss_mib"] = round((proc_status_kib(self.pid, "VmHWM") or 0) / 1024, 1)
        out["ended"] = time.time()
        return out


def drain_alerts(listener, events, limit=120.0):
    """Waits until talmer-listen has `events` events or has had none for 2 s
    (at most `limit` s): the alerts of a large cycle go out after its last
    result line. True when the count was reached."""
    deadline = time.monotonic() + limit
    last, since = listener.read()[0], time.monotonic()
    while last < events and time.monotonic() < deadline and time.monotonic() - since < 2.0:
        time.sleep(0.2)
        now = listener.read()[0]
        if now != last:
            last, since = now, time.monotonic()
    return last >= events


def wait_cycle1_over(cycles, stores, listener, alive):
    """While cycle 2's queries wait at the fake's gate: waits until cycle 1's
    queries are answered and its result lines in, and then until neither Redis
    server nor talmer-listen has had anything for a second; at most until
    SETTLE_HOLD s after cycle 2's first query, below the daemon's time limit.
    Returns how the window starts."""
    deadline = cycles.snapshot(2)["first_query"] + SETTLE_HOLD
    while time.time() < deadline:
        alive()
        s1 = cycles.snapshot(1)
        if s1["lines_complete"] and s1["queries_all"]:
            events = listener.read()[0]
            if quiet(stores, 1.0, max(1.0, deadline - time.time())) and listener.read()[0] == events:
                return "cycle 2 held until cycle 1 was over"
        else:
            time.sleep(0.1)
    return f"cycle 2 held {SETTLE_HOLD} s, cycle 1 NOT over"


def log_findings(path, t0, t1):
    """WARNING/ERROR lines and Alert lines of the daemon's log between t0 and
    t1, less the Alert lines of silent objects, counted apart up to t1."""
    warnings, alerts, silent, samples = 0, 0, 0, []
    with open(path, "rb") as f:
        for raw in f:
            if b"[WARNING]" not in raw and b"[ERROR]" not in raw and b"Alert: " not in raw:
                continue
            m = LOG_STAMP.match(raw.decode(errors="replace").rstrip("\n"))
            if not m:
                continue
            t = log_time(m.group(1), m.group(2))
            if t > t1 + 0.001:
                continue
            if SILENT_ALERT_LINE.search(raw):
                silent += 1
                continue
            if t < t0 - 0.001:
                continue
            if m.group(3) in ("WARNING", "ERROR"):
                warnings += 1
                if len(samples) < 4:
                    samples.append(m.group(4)[:200])
            elif m.group(4).startswith("Alert:  "):
                alerts += 1
    return warnings, alerts, silent, samples


def write_config(path, addrs, influx_port, workers, tuning, certs, cluster=None, influx_timeout=None):
    tune = {"worker_threads": workers}
    tune.update({k: v for k, v in tuning.items() if "." not in k})
    config = {
        "logging": {"level": "DEBUG"},
        "alerting": {
            "host": addrs["alert"],
            "ssl_cert": os.path.join(certs, "client.pem"),
            "ssl_key": os.path.join(certs, "client.key"),
        },
        "check_store": {"host": addrs["check"], "prefix": CHECK_PREFIX},
        "state_store": {"host": addrs["state"], "prefix": STATE_PREFIX},
        "metrics": {"host": "127.0.0.1", "port": influx_port, "dbname": "talmerd", "write_uri": "/write"},
        "influxdb": {"hostname": "127.0.0.1", "port": influx_port, "dbname": "telegraf"},
        "tuning": tune,
    }
    if cluster:
        config["cluster"] = cluster
    if influx_timeout:
        config["influxdb"]["timeout"] = influx_timeout
    for k, v in tuning.items():
        if "." in k:
            section, _, key = k.partition(".")
            config.setdefault(section, {})[key] = v
    with open(path, "w") as f:
        json.dump(config, f, indent=2)


def daemon_env(certs):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("QUENVAR_") and k != "SSL_CERT_DIR" and not k.lower().endswith("_proxy")}
    env["SSL_CERT_FILE"] = os.path.join(certs, "ca.pem")
    env["DEBUG"] = "1"
    return env


def start_redis(procs, folder, name, addr):
    d = os.path.join(folder, name)
    os.makedirs(d)
    procs.start(
        f"redis-server {name}",
        ["redis-server", "--bind", addr, "--port", "6379", "--save", "", "--appendonly", "no",
         "--dir", d, "--logfile", os.path.join(d, "redis.log"), "--daemonize", "no"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )

    def up():
        try:
            r = Redis(addr, timeout=1)
            try:
                return r.call("PING") == "PONG"
            finally:
                r.close()
        except (OSError, RedisError):
            return False

    wait_until(f"redis-server on {addr}:6379 did not answer", up, 10)
    return Redis(addr)


def close_stores_and_folder(stores, folder, opts):
    """The end of a rung: its Redis clients closed, its folder removed (or kept
    with --keep)."""
    for r in stores.values():
        r.close()
    if opts.keep:
        say(f"  kept {folder}")
    else:
        shutil.rmtree(folder, ignore_errors=True)


def wait_cycle_done(cycles, n, deadline, alive, step):
    """Whether cycle n had every query asked and every result line written
    before `deadline` (the daemons checked alive on the way)."""
    while time.time() < deadline:
        alive()
        s = cycles.snapshot(n)
        if s["lines_complete"] and s["queries_all"]:
            return True
        time.sleep(step)
    return False


def quiet(stores, settle=1.0, limit=15.0):
    """Waits (bounded) until neither Redis server has run a command for `settle` s."""
    def totals():
        return tuple(sum(c for c, _ in r.commandstats().values()) for r in stores.values())

    deadline = time.monotonic() + limit
    last = totals()
    while time.monotonic() < deadline:
        time.sleep(settle)
        now = totals()
        if now == last:
            return True
        last = now
    return False


def put_rules(redis, records):
    items = list(records.items())
    for k in range(0, len(items), 1000):
        redis.pipeline([("SET", key, value) for key, value in items[k:k + 1000]])


def start_peers(opts, procs, folder, stores):
    """The check and the state store's redis-server (into `stores`) and
    talmer-listen, with certificates of their own in `folder`; returns their
    addresses, the certificates' folder and talmer-listen's output file."""
    taken = set()
    addrs = {"check": loopback_for(6379, taken), "state": loopback_for(6379, taken),
             "alert": loopback_for(5011, taken)}
    certs = os.path.join(folder, "certs")
    subprocess.run([os.path.join(ROOT, "scripts", "make-certs"), certs, "IP:" + addrs["alert"]],
                   check=True, timeout=60, stdout=subprocess.DEVNULL)
    stores["check"] = start_redis(procs, folder, "check", addrs["check"])
    stores["state"] = start_redis(procs, folder, "state", addrs["state"])

    listener_out = os.path.join(folder, "listener.out")
    listener_err = os.path.join(folder, "listener.err")
    with open(listener_out, "wb") as out, open(listener_err, "wb") as err:
        procs.start(
            "talmer-listen",
            [opts.listener, "--listen", addrs["alert"] + ":5011", "--cert", os.path.join(certs, "server.pem"),
             "--key", os.path.join(certs, "server.key"), "--ca", os.path.join(certs, "ca.pem")],
            stop_signal=signal.SIGINT, stdout=out, stderr=err,
        )

    def listening():
        with open(listener_err, "rb") as f:
            return b"listening on" in f.read()

    wait_until("talmer-listen did not start", listening, 10)
    return addrs, certs, listener_out


def start_daemon(procs, binary, conf, log_path, certs, folder, name="talmerd"):
    with open(log_path, "wb") as log:
        return procs.start(name, [binary, "--config", conf], stop_signal=signal.SIGINT, grace=60.0,
                           stdout=log, stderr=log, env=daemon_env(certs), cwd=folder)


def run_rung(opts, rung, binary, influx_kind, top):
    say(f"rung {rung.label}, {influx_kind} InfluxDB, {binary}")
    folder = tempfile.mkdtemp(prefix="rung-", dir=top)
    procs = Processes()
    stores, fake, watcher = {}, None, None
    result = {
        "rung": rung.label, "rules": rung.rules, "series": rung.series, "tracked": rung.tracked,
        "primed": rung.primed, "objects": rung.objects, "workers": opts.workers, "tuning": opts.tuning_map,
        "influx": influx_kind, "talmerd": binary, "limit_s": opts.limit,
        "nodata_secs": rung.nodata, "silent_seeded": rung.rules * rung.silent,
        "loadavg_at_start": round(os.getloadavg()[0], 2),
    }
    try:
        addrs, certs, listener_out = start_peers(opts, procs, folder, stores)
        cycles = Cycles(rung)
        if influx_kind == "fake":
            stamp = answer_stamp()
            fake = FakeInflux(cycles, rung.answers(stamp), stamp)
            if rung.settled:
                fake.gate.clear()
                fake.gate_limit = SETTLE_HOLD + 10
            influx_port = fake.port
        else:
            real = RealInflux(procs, os.path.join(folder, "influxd"))
            real.write_rung(rung)
            influx_port = real.port

        put_rules(stores["check"], rung.rule_records("p" if rung.primed else "r"))
        if rung.tracked:
            add_tracked_records(stores["state"], rung.tracked)
        if rung.silent:
            add_silent_records(stores["state"], rung)
            result["silent_age_s"] = rung.silent_age
        if rung.seeded:
            t_seed = time.monotonic()
            write_state_records(stores["state"], rung.seeded_records())
            result["seeding_s"] = round(time.monotonic() - t_seed, 1)
            say(f"  {rung.objects} records seeded in {result['seeding_s']} s")

        conf = os.path.join(folder, "talmerd.conf")
        write_config(conf, addrs, influx_port, opts.workers, opts.tuning_map, certs,
                     influx_timeout=SETTLE_HOLD + 30 if rung.settled else None)
        log_path = os.path.join(folder, "talmerd.log")
        daemon = start_daemon(procs, binary, conf, log_path, certs, folder)
        listener = ListenerTally(listener_out)
        window = Window(stores, daemon.pid, listener)
        if influx_kind != "fake":
            watcher = InfluxdWatcher(cycles, real, log_path)
        elif not rung.settled:
            cycles.on_cycle2 = lambda: window.start("at cycle 2's first query")

        def alive():
            if daemon.poll() is not None:
                raise RuntimeError(f"talmerd exited with status {daemon.returncode}; see its log")
            if watcher and watcher.error:
                raise RuntimeError(f"watching influxd failed: {watcher.error}")

        def started(cycle):
            alive()
            return cycles.snapshot(cycle)["first_query"] is not None

        # Cycle 1: every object new.
        wait_until("cycle 1 did not start", lambda: started(1), 60, 0.02)
        t_c1 = cycles.snapshot(1)["first_query"]
        if rung.primed:
            # The scheduler has read the priming rules once all are queried (or
            # long after its listing began): the real rules take their place.
            wait_until("priming did not go on", lambda: started(1) and (
                cycles.snapshot(1)["queries_all"] or time.time() > t_c1 + 5), 30, 0.02)
            put_rules(stores["check"], rung.rule_records("r"))
            stores["check"].call("DEL", *rung.rule_records("p"))

        # Reset the counters just before cycle 2 if cycle 1 is over by then;
        # otherwise (fake InfluxDB) the fake does it on cycle 2's first query.
        c1_clean = False
        while time.time() < t_c1 + RESET_AT and not started(2):
            s1 = cycles.snapshot(1)
            if s1["lines_complete"] and s1["queries_all"]:
                c1_clean = quiet(stores, 1.0, max(1.0, t_c1 + RESET_AT - time.time()))
                break
            time.sleep(0.1)
        if c1_clean:
            time.sleep(max(0.0, t_c1 + RESET_AT - time.time()))
            window.start("before cycle 2, cycle 1 over")
            if fake:
                fake.gate.set()
        s1 = cycles.snapshot(1)
        result["cycle1_s"] = round(s1["lines_complete"] - t_c1, 2) if s1["lines_complete"] else None
        result["cycle1_over_before_cycle2"] = c1_clean
        say("  cycle 1 " + (f"took {result['cycle1_s']} s" if result["cycle1_s"] else f"still running at {RESET_AT} s"))

        # Cycle 2 starts once cycle 1's items are taken, at 60 s at the earliest.
        deadline = t_c1 + PERIOD + opts.limit
        while time.time() < deadline and not started(2):
            time.sleep(0.05)
        if not started(2):
            s1 = cycles.snapshot(1)
            result.update({"finished": False, "cycle2_reached": False, "series_done": 0,
                           "cycle1_series_done": s1["objects_done"]})
            say(f"  cycle 2 not reached within {deadline - t_c1:.0f} s; cycle 1 did "
                f"{s1['objects_done']} of {rung.objects} series")
            return result
        if rung.settled and window.started is None:
            window.start(wait_cycle1_over(cycles, stores, listener, alive))
        if fake:
            fake.gate.set()
        window.start("at cycle 2's first query")  # late: the influxd case
        t_c2 = cycles.snapshot(2)["first_query"]
        if rung.settled:
            result["held_s"] = round(max(0.0, window.started - t_c2), 2)
            t_c2 = max(t_c2, window.started)

        finished = wait_cycle_done(cycles, 2, t_c2 + opts.limit, alive, 0.05)
        if finished:
            quiet(stores, 0.5, 10)
            result["alerts_drained"] = drain_alerts(listener, rung.alerting_objects() + window.events0)
        figures = window.end()
        if fake:
            cycles.settle()  # every line to its object: the figures below are exact
            s1 = cycles.snapshot(1)
            result["cycle1_s"] = round(s1["lines_complete"] - t_c1, 2) if s1["lines_complete"] else None
            finished = finished and cycles.snapshot(2)["lines_complete"] is not None
        if rung.nodata or rung.silent:
            result["state_records"] = state_records(stores["state"], rung)
        result["silent_lines"] = watcher.influx.silent_points() if watcher else cycles.silent_lines
        s2 = cycles.snapshot(2)
        say("  cycle 2 " + (f"took {s2['lines_complete'] - t_c2:.2f} s" if finished else
                            f"not finished within {opts.limit:.0f} s: {s2['objects_done']} series"))

        result.update({
            "finished": finished,
            "cycle2_reached": True,
            "window_start": window.how,
            "cycle_s": round(s2["lines_complete"] - t_c2, 3) if finished else None,
            "queries_s": round(s2["last_query_done"] - t_c2, 3) if s2["last_query_done"] else None,
            "series_done": s2["objects_done"],
            "queries_done": s2["queries_done"],
        })
        last_taken = watcher.last_taken() if watcher else s2["last_taken"]
        result["evaluated_s"] = round(last_taken - t_c2, 3) if last_taken else None
        if result["evaluated_s"] and result["evaluated_s"] > 0:
            result["series_per_s"] = round(s2["objects_done"] / result["evaluated_s"], 1)
        else:
            result["series_per_s"] = None
        done = max(1, s2["objects_done"])
        result["cpu_us_per_series"] = round(figures["cpu_s"] * 1e6 / done, 1)
        for st in figures["stores"].values():
            st["per_series"] = round(st["total"] / done, 2)
        result.update(figures)
        result["keys_calls"] = sum(st["calls"].get("keys", 0) for st in figures["stores"].values())
        result["alerts_expected"] = rung.alerting_objects()
        result["listings_in_window"] = sum(
            1 for k in range(1, 1000) if window.started <= t_c1 + k * PERIOD <= figures["ended"])

        # Stop the daemon while later queries are held, then let them go.
        t_stop = time.monotonic()
        stopper = threading.Thread(target=lambda: procs.stop(daemon), daemon=True)
        stopper.start()
        time.sleep(0.2)
        if fake:
            fake.release.set()
        stopper.join(75)
        result["daemon_exit"] = daemon.poll()
        result["stop_s"] = round(time.monotonic() - t_stop, 1)
        w, a, s, samples = log_findings(log_path, window.started, figures["ended"])
        result["log_warnings"] = w
        result["log_alerts"] = a
        result["log_silent_alerts"] = s
        if samples:
            result["log_warning_samples"] = samples
        return result
    except Exception as e:
        result["error"] = str(e)
        say(f"  failed: {e}")
        return result
    finally:
        if watcher:
            watcher.close()
        if fake:
            fake.release.set()
        procs.stop_all()
        if fake:
            fake.close()
        close_stores_and_folder(stores, folder, opts)


# --- Several daemons, one check store -----------------------------------------------


class NamedRung(Rung):
    """Rules named as operators name them, <check>_host<nnn>: cpu_host001,
    disk_host001, mem_host001, cpu_host002, ... (names that differ both early
    and late, which is what the owner's hash sees)."""

    def rule_name(self, kind, n):
        if kind != "r":
            return super().rule_name(kind, n)
        return f"{CHECK_KINDS[n % len(CHECK_KINDS)]}_host{n // len(CHECK_KINDS) + 1:03d}"


MEMBER_LINE = re.compile(r"Cluster members: (.*); this daemon owns (\d+) of (\d+) rules")


def members_live(redis):
    """How many membership records the state store's server holds."""
    cursor, count = b"0", 0
    while True:
        cursor, keys = redis.call("SCAN", cursor, "MATCH", f"{MEMBERS_PREFIX}:*", "COUNT", 1000)
        count += len(keys)
        if cursor == b"0":
            return count


def share_bounds(n, m):
    """n/m -+ 3 sqrt(n (1/m) (1 - 1/m)): where each of m members' share of n
    rules falls for a hash that spreads them evenly, but for one time in 370."""
    p = 1 / m
    spread = 3 * math.sqrt(n * p * (1 - p))
    return n * p - spread, n * p + spread


def last_member_line(path):
    """(members, owned, listed) of the last "Cluster members" line of a log
    (a daemon logs one as the members or its share change; an older build
    only as the members change)."""
    found = None
    with open(path, "rb") as f:
        for raw in f:
            if b"Cluster members: " in raw:
                m = MEMBER_LINE.search(raw.decode(errors="replace"))
                if m:
                    found = (m.group(1), int(m.group(2)), int(m.group(3)))
    return found


def run_members(opts, rung, binary, top):
    """opts.members daemons of one build, each with a member name and a fake
    InfluxDB of its own, on one check store and one state store. The rules are
    written once every member is live, so the cycle that first lists them
    lists every member too; a member's share is the rules its fake was asked
    about. A rule asked about a second time (by another member, or in a later
    cycle) gets an empty answer and counts as asked twice."""
    m = opts.members
    say(f"{m} members, rung {rung.label}, {binary}")
    folder = tempfile.mkdtemp(prefix="members-", dir=top)
    procs = Processes()
    stores, fakes = {}, []
    names = [f"member{k + 1}" for k in range(m)]
    result = {"rung": f"{m} members, {rung.label}", "members": m, "rules": rung.rules, "series": rung.series,
              "objects": rung.objects, "workers": opts.workers, "tuning": opts.tuning_map, "talmerd": binary,
              "limit_s": opts.limit, "loadavg_at_start": round(os.getloadavg()[0], 2)}
    try:
        addrs, certs, listener_out = start_peers(opts, procs, folder, stores)
        listener = ListenerTally(listener_out)
        cycles = Cycles(rung)
        stamp = answer_stamp()
        answers = rung.answers(stamp)
        daemons = []
        for name in names:
            fakes.append(FakeInflux(cycles, answers, stamp, held_from=2))
            conf = os.path.join(folder, f"{name}.conf")
            write_config(conf, addrs, fakes[-1].port, opts.workers, opts.tuning_map, certs, {"name": name})
            daemons.append(start_daemon(procs, binary, conf, os.path.join(folder, f"{name}.log"), certs, folder,
                                        name))

        def alive():
            for name, d in zip(names, daemons):
                if d.poll() is not None:
                    raise RuntimeError(f"{name} exited with status {d.returncode}; see its log")
            return True

        wait_until("the members did not all join", lambda: alive() and members_live(stores["state"]) == m, 60, 0.1)
        put_rules(stores["check"], rung.rule_records("r"))
        t_written = time.time()
        say(f"  {m} members live, {rung.rules} rules written; their next cycles evaluate them")

        finished = wait_cycle_done(cycles, 1, t_written + PERIOD + opts.limit, alive, 0.1)
        quiet(stores, 0.5, 10)
        cycles.settle()
        s1 = cycles.snapshot(1)
        finished = finished and s1["lines_complete"] is not None
        low, high = share_bounds(rung.rules, m)
        with cycles.lock:
            asked = dict(cycles.queries)
            shares = [sum(f.queried.values()) for f in fakes]
        result.update({
            "finished": finished,
            "cycle_s": round(s1["lines_complete"] - s1["first_query"], 2) if finished else None,
            "queries_done": s1["queries_done"],
            "series_done": s1["objects_done"],
            "rules_asked_twice": sum(1 for c in asked.values() if c > 1),
            "rules_never_asked": rung.rules - len(asked),
            "alerts": listener.read()[0],
            "alerts_expected": rung.objects,  # every object is new: each first sighting alerts
            "bounds": [round(low, 1), round(high, 1)],
            "shares": [{"member": name, "rules": share, "within_bounds": low <= share <= high,
                        "log_line": last_member_line(os.path.join(folder, f"{name}.log"))}
                       for name, share in zip(names, shares)],
        })
        say("  cycle " + (f"took {result['cycle_s']} s" if finished else
                          f"not finished within {opts.limit:.0f} s: {s1['objects_done']} series"))
        return result
    except Exception as e:
        result["error"] = str(e)
        say(f"  failed: {e}")
        return result
    finally:
        for f in fakes:
            f.release.set()
        procs.stop_all()
        for f in fakes:
            f.close()
        close_stores_and_folder(stores, folder, opts)


# --- Idle memory ------------------------------------------------------------------


def run_idle(opts, top):
    """Each build started IDLE_ROUNDS times in turn with no rules, against the
    usual peers: {build: [(VmRSS, VmHWM) in KiB, IDLE_WAIT s after the start]}."""
    say(f"idle RSS: {IDLE_ROUNDS} rounds of {len(opts.talmerd)} build(s), {IDLE_WAIT} s each")
    folder = tempfile.mkdtemp(prefix="idle-", dir=top)
    procs = Processes()
    stores, fake = {}, None
    out = {"builds": {b: [] for b in opts.talmerd}}
    try:
        addrs, certs, _ = start_peers(opts, procs, folder, stores)
        fake = FakeInflux(Cycles(Rung(1, 1)))
        conf = os.path.join(folder, "talmerd.conf")
        write_config(conf, addrs, fake.port, opts.workers, opts.tuning_map, certs)
        for round_no in range(IDLE_ROUNDS):
            for k, binary in enumerate(opts.talmerd):
                log_path = os.path.join(folder, f"talmerd-{round_no}-{k}.log")
                daemon = start_daemon(procs, binary, conf, log_path, certs, folder)
                time.sleep(IDLE_WAIT)
                if daemon.poll() is not None:
                    raise RuntimeError(f"{binary} exited with status {daemon.returncode} at idle")
                reading = (proc_status_kib(daemon.pid, "VmRSS"), proc_status_kib(daemon.pid, "VmHWM"))
                procs.stop(daemon)
                out["builds"][binary].append(reading)
        return out
    except Exception as e:
        out["error"] = str(e)
        say(f"  failed: {e}")
        return out
    finally:
        procs.stop_all()
        if fake:
            fake.close()
        for r in stores.values():
            r.close()
        if not opts.keep:
            shutil.rmtree(folder, ignore_errors=True)


# --- Report -----------------------------------------------------------------------


def fmt(v, form=""):
    return "-" if v is None else format(v, form)


def silent_cell(r):
    """Silent objects marked/alerted/seeded."""
    marked = r.get("state_records", {}).get("silent_marked")
    return f"{fmt(marked)}/{r['silent_alerted']}/{r['silent_seeded']}"


def table_row(r, many_builds, silent):
    head = [r["rung"], r["influx"]] + ([r["talmerd"]] if many_builds else [])
    if "error" in r:
        return head + ["failed (below)"]
    if not r["cycle2_reached"]:
        return head + [f"cycle 2 not reached in {r['limit_s'] + PERIOD:.0f} s "
                       f"(cycle 1: {r['cycle1_series_done']} series)"]
    cycle = fmt(r["cycle_s"], ".2f") if r["finished"] else f"not in {r['limit_s']:.0f} s ({r['series_done']} series)"
    return head + [
        cycle, fmt(r["queries_s"], ".2f"), fmt(r["evaluated_s"], ".2f"), fmt(r["series_per_s"], ".0f"),
        fmt(r["stores"]["check"]["per_series"], ".2f"), fmt(r["stores"]["state"]["per_series"], ".2f"),
        fmt(r["cpu_s"], ".2f"), fmt(r["cpu_us_per_series"], ".1f"), fmt(r["peak_rss_mib"], ".1f"),
        f"{r['alerts']}/{r['alerts_expected']}",
        str(r["keys_calls"])] + ([silent_cell(r)] if silent else [])


def print_report(runs, many_builds):
    silent = any(r["silent_seeded"] for r in runs)
    cols = ["rung", "InfluxDB"] + (["build"] if many_builds else []) + [
        "cycle s", "queries s", "evaluated s", "series/s", "check cmd/series", "state cmd/series",
        "CPU s", "CPU us/series", "peak RSS MiB", "alerts", "KEYS"] + (["silent"] if silent else [])
    rows = [table_row(r, many_builds, silent) for r in runs]
    # A short row's last cell (a failure) may run over the columns after it.
    widths = [max([len(c)] + [len(row[i]) for row in rows if i < len(row) - (len(row) < len(cols))])
              for i, c in enumerate(cols)]
    line = "  ".join(c.ljust(w) for c, w in zip(cols, widths))
    print(line)
    print("-" * len(line))
    for row in rows:
        print("  ".join(c.ljust(w) for c, w in zip(row, widths)).rstrip())
    print()
    print("cycle: cycle 2's first query to its last result line at /write (flushed when 400 wait or after 5 s idle);")
    print("queries: to its last query answered (with influxd: sent, as the log says); evaluated: to the latest time")
    print("stamp of its result lines (when the forwarder took the result); series/s over 'evaluated'; commands per")
    print("series from INFO commandstats, over the series whose result line arrived.")
    if silent:
        print("alerts: events received in the window, less those of silent objects; silent: seeded objects marked")
        print("silent in the state store after the window / alerted since the start / seeded.")
    print()
    for r in runs:
        name = f"{r['rung']} ({r['influx']}, {r['talmerd']})"
        if "error" in r:
            print(f"{name}: failed: {r['error']}")
            continue
        if not r["cycle2_reached"]:
            print(f"{name}: cycle 1 did {r['cycle1_series_done']} of {r['objects']} series before the bound")
            continue
        print(f"{name}: window {r['window_start']}; {r['series_done']}/{r['objects']} series, "
              f"{r['queries_done']}/{r['rules']} queries in cycle 2; cycle 1 {fmt(r['cycle1_s'])} s; "
              f"bench process CPU {r['bench_cpu_s']} s; {r['listings_in_window']} rule listing(s) in the window; "
              f"daemon log: {r['log_warnings']} warnings, {r['log_alerts']} Alert lines; "
              f"exit {r['daemon_exit']} after {r['stop_s']} s")
        if r["silent_seeded"] or r["nodata_secs"]:
            sr = r["state_records"]
            print(f"  nodata_secs {fmt(r['nodata_secs'])}: {r['silent_seeded']} silent objects seeded "
                  f"(last touched {fmt(r.get('silent_age_s'))} s before), {sr['silent_marked']} marked silent, "
                  f"{sr['other_marked']} other records marked silent; {r['silent_alerted']} alerted "
                  f"({r['silent_alerts']} events, {r['silent_alerts_in_window']} in the window, "
                  f"{r['silent_alerted_twice']} objects alerted twice or more), {r['log_silent_alerts']} Alert lines, "
                  f"{r['silent_lines']} result lines; {sr['naming_rule']} of {sr['records']} records name their rule"
                  + (f", {sr['unreadable']} unreadable" if sr["unreadable"] else ""))
        for store in ("check", "state"):
            st = r["stores"][store]
            calls = ", ".join(f"{k} {v}" for k, v in st["calls"].items())
            note = (" (" + "/".join(st["multi_key_commands"]).upper() + " may name several keys a call: "
                    "calls undercount keys)" if st["multi_key_commands"] else "")
            print(f"  {store} store: {st['total']} calls, {st['redis_usec'] / 1e3:.0f} ms in Redis: {calls}{note}")
        for s in r.get("log_warning_samples", []):
            print(f"  log: {s}")
    print()


def print_members(runs):
    for r in runs:
        print(f"{r['rung']} ({r['talmerd']}, {r['workers']} workers each)")
        if "error" in r:
            print(f"  failed: {r['error']}")
            continue
        low, high = r["bounds"]
        print(f"  cycle {fmt(r['cycle_s'], '.2f')} s from the first query to the last result line; "
              f"{r['queries_done']}/{r['rules']} rules asked, {r['series_done']}/{r['objects']} result lines, "
              f"{r['alerts']}/{r['alerts_expected']} alerts (first sightings); "
              f"{r['rules_asked_twice']} rules asked twice, {r['rules_never_asked']} never")
        print(f"  bounds of a share: {r['rules']}/{r['members']} -+ 3 sqrt(n (1/m)(1 - 1/m)) = {low} .. {high}")
        for sh in r["shares"]:
            line = sh["log_line"]
            said = f"owns {line[1]} of {line[2]} among {line[0]}" if line else "no Cluster members line"
            print(f"  {sh['member']:<10} {sh['rules']:>6} rules evaluated  "
                  f"{'within' if sh['within_bounds'] else 'OUTSIDE'} the bounds  (its last log line: {said})")
    print("A share is the rules whose query came to the member's own InfluxDB; an older build logs its")
    print("'Cluster members' line only when it sees the members change, so that line may be older.")
    print()


def print_idle(idle):
    if "error" in idle:
        print(f"idle RSS: failed: {idle['error']}")
    first = None
    for binary, readings in idle["builds"].items():
        if not readings:
            continue
        rss = sorted(r for r, _ in readings)
        median = rss[len(rss) // 2] / 1024
        first = median if first is None else first
        hwm = max(h for _, h in readings) / 1024
        print(f"idle RSS {binary}: median {median:.1f} MiB of " + ", ".join(f"{r / 1024:.1f}" for r, _ in readings)
              + f" (VmRSS {IDLE_WAIT} s after the start, no rules); VmHWM at most {hwm:.1f} MiB; "
              + f"{median - first:+.1f} MiB against the first build")
    print()


# --- Main -------------------------------------------------------------------------


def parse_args(argv):
    p = argparse.ArgumentParser(description="Load benchmark of the built talmerd (see the top of this file).")
    mode = p.add_mutually_exclusive_group()
    mode.add_argument("--scale", action="store_true", help="the three rungs")
    mode.add_argument("--influxd", action="store_true", help="one rung against a real influxd, then the fake")
    mode.add_argument("--nodata-rung", action="store_true",
                      help="1,000x100 primed with --nodata 120 --silent 5 (unless given)")
    mode.add_argument("--million", action="store_true",
                      help="10,000x100 seeded: a million objects, cycle 2 held until cycle 1 is over")
    mode.add_argument("--members", type=int, metavar="N",
                      help="N daemons of each build in turn share 300 rules x 10 series (or --rules x --series)")
    p.add_argument("--idle-rss", action="store_true",
                   help=f"first each build's RSS with no rules ({IDLE_ROUNDS} rounds); alone, only that")
    p.add_argument("--rules", type=int, help="rules of the rung (20; 10 with --influxd)")
    p.add_argument("--series", type=int, help="series of each rule's answer (50; 20 with --influxd)")
    p.add_argument("--tracked", type=int, default=0, help="extra tracked objects in the state store")
    p.add_argument("--prime", action="store_true", help="cycle 1 through at most 10 priming rules")
    p.add_argument("--nodata", type=float, metavar="SECS", help="nodata_secs on every rule record (1..3599)")
    p.add_argument("--silent", type=int, metavar="N",
                   help=f"N objects per rule that go silent (needs --nodata of at most {SILENT_NODATA_MAX} s)")
    p.add_argument("--workers", type=int, default=2)
    p.add_argument("--tuning", action="append", default=[], metavar="KEY=VALUE")
    p.add_argument("--talmerd", action="append", default=[], metavar="PATH")
    p.add_argument("--listener", default=None, metavar="PATH", help="talmer-listen (default: beside the first talmerd)")
    p.add_argument("--limit", type=float, default=300.0, metavar="SECONDS")
    p.add_argument("--json", metavar="FILE")
    p.add_argument("--keep", action="store_true", help="keep the temporary folder (logs) for a look")
    opts = p.parse_args(argv)
    if (opts.scale or opts.nodata_rung or opts.million) and (opts.rules or opts.series or opts.tracked or opts.prime):
        p.error("--scale, --nodata-rung and --million run their own rungs: "
                "leave out --rules, --series, --tracked and --prime")
    if opts.members is not None:
        if opts.members < 1:
            p.error("--members wants at least 1")
        if opts.tracked or opts.prime or opts.nodata is not None or opts.silent:
            p.error("--members takes --rules and --series, not --tracked, --prime, --nodata or --silent")
    opts.idle_only = opts.idle_rss and not (
        opts.scale or opts.influxd or opts.nodata_rung or opts.million or opts.members
        or opts.rules or opts.series or opts.tracked or opts.prime or opts.nodata is not None or opts.silent)
    if opts.nodata_rung:
        opts.nodata = float(NODATA_DEFAULTS[0]) if opts.nodata is None else opts.nodata
        opts.silent = NODATA_DEFAULTS[1] if opts.silent is None else opts.silent
    opts.silent = opts.silent or 0
    if opts.nodata is not None:
        if not 1 <= opts.nodata <= 3599:
            p.error("--nodata wants 1 to 3599 seconds")
        # Written as a JSON integer when whole, as the rules' authors would.
        opts.nodata = int(opts.nodata) if opts.nodata.is_integer() else opts.nodata
    if opts.silent < 0:
        p.error("--silent wants at least 0")
    if opts.silent and (opts.nodata is None or opts.nodata > SILENT_NODATA_MAX):
        p.error(f"--silent wants --nodata of at most {SILENT_NODATA_MAX} s, or the hourly expiry may take "
                "the silent objects during the run")
    default = INFLUXD_RUNG if opts.influxd else MEMBERS_RUNG if opts.members else (20, 50)
    opts.rules = default[0] if opts.rules is None else opts.rules
    opts.series = default[1] if opts.series is None else opts.series
    if opts.rules < 1 or opts.series < 1 or opts.tracked < 0 or opts.limit <= 0:
        p.error("--rules and --series want at least 1, --tracked at least 0, --limit above 0")
    opts.tuning_map = {}
    for kv in opts.tuning:
        key, sep, value = kv.partition("=")
        if not sep or not key:
            p.error(f"--tuning wants KEY=VALUE, not {kv!r}")
        try:
            opts.tuning_map[key] = json.loads(value)
        except ValueError:
            opts.tuning_map[key] = value
    opts.talmerd = [os.path.abspath(t) for t in opts.talmerd] or [os.path.join(ROOT, "build", "talmerd")]
    if opts.listener is None:
        opts.listener = os.path.join(os.path.dirname(opts.talmerd[0]), "talmer-listen")
    for path in opts.talmerd + [opts.listener]:
        if not os.access(path, os.X_OK):
            p.error(f"{path} is not an executable (build it: ninja -C build talmerd talmer-listen)")
    return opts


def take_stop_signals():
    """Ctrl-C, SIGTERM and SIGHUP end the harness through its clean-up."""

    def interrupted(signum, frame):
        raise Interrupted(signal.Signals(signum).name)

    # Ctrl-C raises KeyboardInterrupt even where the shell started us with
    # SIGINT ignored (a background job).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)


def main(argv):
    opts = parse_args(argv)
    take_stop_signals()

    one = Rung(opts.rules, opts.series, opts.tracked, opts.prime, opts.nodata, opts.silent)
    if opts.idle_only or opts.members:
        plan = []
    elif opts.scale:
        plan = [(Rung(*r, opts.nodata, opts.silent), "fake") for r in SCALE]
    elif opts.nodata_rung:
        plan = [(Rung(*NODATA_RUNG, opts.nodata, opts.silent), "fake")]
    elif opts.million:
        primers = max(SEEDED_PRIMERS, opts.workers + 2)
        plan = [(Rung(*MILLION_RUNG, opts.nodata, opts.silent, settled=True, seeded=primers), "fake")]
    elif opts.influxd:
        plan = [(one, "influxd"), (one, "fake")]
    else:
        plan = [(one, "fake")]
    top = tempfile.mkdtemp(prefix="talmerd-load-")
    runs, members, idle = [], [], None
    started = time.monotonic()
    try:
        if opts.idle_rss:
            idle = run_idle(opts, top)
        if opts.members:
            for binary in opts.talmerd:
                members.append(run_members(opts, NamedRung(opts.rules, opts.series), binary, top))
        for rung, kind in plan:
            for binary in opts.talmerd:
                runs.append(run_rung(opts, rung, binary, kind, top))
    except (KeyboardInterrupt, Interrupted) as e:
        say(f"interrupted ({str(e) or 'SIGINT'}); everything started has been stopped")
        return 130
    finally:
        if opts.keep:
            say(f"kept {top}")
        else:
            shutil.rmtree(top, ignore_errors=True)
        if runs or members or idle:
            print(f"machine: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f} at the end; "
                  f"daemon with DEBUG=1 and {opts.workers} workers; {time.monotonic() - started:.0f} s in all")
            if idle:
                print_idle(idle)
            if members:
                print_members(members)
            if runs:
                print_report(runs, len(opts.talmerd) > 1)
            if opts.json:
                with open(opts.json, "w") as f:
                    json.dump({"cores": os.cpu_count(), "workers": opts.workers, "runs": runs, "members": members,
                               "idle": idle}, f, indent=2)
                    f.write("\n")
    failed = [r for r in runs + members if "error" in r or not r.get("finished")]
    return 1 if failed or (idle and "error" in idle) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
