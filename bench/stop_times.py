#!/usr/bin/python3
"""How long the built talmerd takes from SIGINT to exit, with peers that hold it up.

  bench/stop_times.py                  every scenario below, then the table
  bench/stop_times.py --only 3 5b      some of them
  --talmerd PATH    the daemon to measure (default build/talmerd)
  --listener PATH   talmer-listen (default: beside the daemon)
  --limit SECONDS   how long the daemon may take to exit before it is killed
                    with SIGKILL and reported so (120)
  --json FILE       the figures as JSON too
  --keep            keep the temporary folder (logs, configuration) for a look

Scenarios, each with one rule so that there is work in flight:

  1   silent InfluxDB: the query endpoint reads the query and never answers
      (influxdb.timeout 120); SIGINT once the query has arrived.
  2   silent Redis: a listener on port 6379 that accepts and never answers,
      both stores on it; SIGINT 1 s after the start.
  3   silent TLS peer: a listener on port 5011 that accepts and never does the
      TLS handshake; Redis and the query endpoint work (5 series, so 5 alerts
      are queued); SIGINT once the daemon has logged its 5 "Alert:" lines.
  3b  the same, SIGINT once the sender logs "Sending alert:" (after its first
      connection attempt timed out, tuning.alert_timeout): an event begun
      before the stop.
  4   stale member record: a cluster section (name "one", expire_secs 600) and
      a record of that name held by another instance, 600 s to live; SIGINT
      once the daemon logs that it waits for the record to lapse.
  5a  slow write endpoint: the metrics endpoint answers each write after 0.5 s;
      2,000 series answered, metrics.self true; SIGINT as soon as the answer
      has been sent and the daemon has logged its first "Tracking new
      resource" line (so the answer has arrived: a SIGINT while it is still
      arriving breaks the query off, and there is nothing to write).
  5b  the same with a write endpoint that reads each write and never answers.

Each scenario runs in a folder of its own: a real redis-server (both stores,
prefixes "checks" and "state") and talmer-listen on loopback addresses of
their own, port 6379 and 5011 (scripts/make-certs makes the certificates at
run time), the fakes of this script (query and write endpoints on 127.0.0.1,
the silent listeners on their own addresses), and the daemon with DEBUG=1 and
SSL_CERT_FILE set to the test CA. Every wait is bounded; a daemon still running
--limit seconds after SIGINT is killed with SIGKILL. Everything started is
stopped by process id and the folders removed, on Ctrl-C too. The table gives,
per scenario, the seconds from SIGINT to exit, the exit status, the daemon's
last log line and the WARNING and ERROR lines it logged after SIGINT (and any
text written to standard error past the logger); a note per scenario says what
the peers saw. It exits 1 when a scenario failed, was killed or took more than
the 15 s the daemon promises with default settings. Python 3 standard library
only; it reuses the helpers of bench/load.py.
"""

import argparse
import collections
import http.server
import json
import os
import re
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import load  # noqa: E402  (Redis, Processes, start_redis, loopback_for, daemon_env, ...)

ROOT = load.ROOT
CHECK_PREFIX, STATE_PREFIX = "checks", "state"
MEMBER_PREFIX = "talmerd_members"  # the cluster section's default prefix
RULE = "stop0"
STATE_BOUND = 30.0  # how long a scenario may take to reach the state SIGINT waits for
SLOW_WRITE_SECS = 0.5
MANY_SERIES = 2000
FEW_SERIES = 5
# What the daemon is promised to do with default settings, whatever its peers do.
PROMISED_SECS = 15.0
# Where a log line starts, also inside a line that other text ran into.
LOG_START = re.compile(r"(?=\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[\w+\] )")


def say(text):
    print(f"[stop] {text}", file=sys.stderr, flush=True)


Interrupted = load.Interrupted  # SIGTERM or SIGHUP: handled like Ctrl-C


# --- Fake peers -----------------------------------------------------------------


class SilentListener:
    """Accepts TCP connections on addr:port, reads and discards what arrives,
    and never sends a byte: a Redis or TLS peer that hangs."""

    def __init__(self, addr, port):
        self.sock = socket.create_server((addr, port))
        self.sock.setblocking(False)
        self.connections = 0
        self.received = 0
        self.stop = threading.Event()
        self.sel = selectors.DefaultSelector()
        self.sel.register(self.sock, selectors.EVENT_READ)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            for key, _ in self.sel.select(0.1):
                s = key.fileobj
                if s is self.sock:
                    try:
                        conn, _ = s.accept()
                    except OSError:
                        continue
                    conn.setblocking(False)
                    self.connections += 1
                    self.sel.register(conn, selectors.EVENT_READ)
                    continue
                try:
                    data = s.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if data:
                    self.received += len(data)
                else:
                    self.sel.unregister(s)
                    s.close()

    def summary(self):
        return f"{self.connections} connection(s), {self.received} bytes received, nothing sent"

    def close(self):
        self.stop.set()
        self.thread.join(5)
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()
        self.sel.close()


def answer_body(series, stamp):
    """An InfluxDB answer of `series` series, each an object in critical state."""
    out = [{"name": "bench", "tags": {"obj": f"o{j}"}, "columns": ["time", "value"],
            "values": [[stamp, 95.0 + j % 5]]} for j in range(series)]
    return json.dumps({"results": [{"statement_id": 0, "series": out}]}, separators=(",", ":")).encode()


class FakeHttp:
    """An InfluxDB query endpoint and/or write endpoint on 127.0.0.1.

    query: None (404), "silent" (read the query, never answer) or a number of
    series to answer with. write: "ok" (204 at once), "slow" (204 after
    SLOW_WRITE_SECS) or "silent" (read the body, never answer)."""

    def __init__(self, query=None, write="ok"):
        self.query_mode, self.write_mode = query, write
        self.release = threading.Event()  # lets every held request go at the end
        self.lock = threading.Lock()
        self.query_arrived = threading.Event()
        self.query_answered = threading.Event()
        self.queries = 0
        self.writes_started = 0
        self.writes = []  # (time answered, check lines, self lines)
        self.body = answer_body(query, time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())) \
            if isinstance(query, int) else None
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def reply(self, status, body=b""):
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if body:
                    self.wfile.write(body)
                self.wfile.flush()

            def do_GET(self):
                self.route(b"")

            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                self.route(self.rfile.read(n) if n else b"")

            def route(self, body):
                path = urllib.parse.urlsplit(self.path).path
                if path == "/query" and fake.query_mode is not None:
                    fake.query(self)
                elif path == "/write":
                    fake.write(self, body)
                elif path == "/ping":
                    self.reply(204)
                else:
                    self.reply(404, b"{}")

        self.server, self.port, self.thread = load.serve_in_background(Handler)

    def hold(self, handler):
        """Never answers; the connection is closed once the scenario is over."""
        self.release.wait()
        handler.close_connection = True

    def query(self, handler):
        with self.lock:
            self.queries += 1
        self.query_arrived.set()
        if self.query_mode == "silent":
            self.hold(handler)
            return
        handler.reply(200, self.body)
        self.query_answered.set()

    def write(self, handler, body):
        with self.lock:
            self.writes_started += 1
        lines = body.split(b"\n")
        check = sum(1 for x in lines if x.startswith(b"talmerd_check"))
        own = sum(1 for x in lines if x.startswith(b"talmerd_self"))
        if self.write_mode == "silent":
            self.hold(handler)
            return
        if self.write_mode == "slow" and self.release.wait(SLOW_WRITE_SECS):
            handler.close_connection = True
            return
        handler.reply(204)
        with self.lock:
            self.writes.append((time.monotonic(), check, own))

    def written(self, since=None):
        """(requests answered, talmerd_check lines, talmerd_self lines), answered after `since` if given."""
        with self.lock:
            w = [x for x in self.writes if since is None or x[0] >= since]
        return len(w), sum(x[1] for x in w), sum(x[2] for x in w)

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


# --- One scenario's bed ------------------------------------------------------------


class Bed:
    """The folder, processes and fakes of one scenario, all stopped by close()."""

    def __init__(self, opts, top, key):
        self.opts = opts
        self.folder = tempfile.mkdtemp(prefix=f"s{key}-", dir=top)
        self.procs = load.Processes()
        self.fakes = []
        self.clients = []  # Redis connections of this script
        self.taken = set()
        self.log_path = os.path.join(self.folder, "talmerd.log")
        self.alert_addr = load.loopback_for(5011, self.taken)
        self.certs = os.path.join(self.folder, "certs")
        subprocess.run([os.path.join(ROOT, "scripts", "make-certs"), self.certs, "IP:" + self.alert_addr],
                       check=True, timeout=60, stdout=subprocess.DEVNULL)
        self.listener_out = None

    def fake(self, thing):
        self.fakes.append(thing)
        return thing

    def silent(self, port):
        return self.fake(SilentListener(load.loopback_for(port, self.taken), port))

    def redis(self):
        addr = load.loopback_for(6379, self.taken)
        client = load.start_redis(self.procs, self.folder, "redis", addr)
        self.clients.append(client)
        return addr, client

    def listener(self):
        """talmer-listen on the alert address, port 5011."""
        self.listener_out = os.path.join(self.folder, "listener.out")
        err_path = os.path.join(self.folder, "listener.err")
        with open(self.listener_out, "wb") as out, open(err_path, "wb") as err:
            self.procs.start(
                "talmer-listen",
                [self.opts.listener, "--listen", self.alert_addr + ":5011",
                 "--cert", os.path.join(self.certs, "server.pem"), "--key", os.path.join(self.certs, "server.key"),
                 "--ca", os.path.join(self.certs, "ca.pem")],
                stop_signal=signal.SIGINT, stdout=out, stderr=err)

        def listening():
            with open(err_path, "rb") as f:
                return b"listening on" in f.read()

        load.wait_until("talmer-listen did not start", listening, 10)

    def events(self):
        return load.listener_events(self.listener_out)[0] if self.listener_out else None

    def config(self, redis_addr, influx_port, write_port, influx=None, metrics=None, tuning=None, cluster=None):
        config = {
            "logging": {"level": "DEBUG"},
            "alerting": {"host": self.alert_addr, "ssl_cert": os.path.join(self.certs, "client.pem"),
                         "ssl_key": os.path.join(self.certs, "client.key")},
            "check_store": {"host": redis_addr, "prefix": CHECK_PREFIX},
            "state_store": {"host": redis_addr, "prefix": STATE_PREFIX},
            "metrics": {"host": "127.0.0.1", "port": write_port, "dbname": "talmerd", "write_uri": "/write",
                        **(metrics or {})},
            "influxdb": {"hostname": "127.0.0.1", "port": influx_port, "dbname": "telegraf", **(influx or {})},
            "tuning": {"worker_threads": 2, **(tuning or {})},
        }
        if cluster:
            config["cluster"] = cluster
        path = os.path.join(self.folder, "talmerd.conf")
        with open(path, "w") as f:
            json.dump(config, f, indent=2)
        return path

    def start_daemon(self, conf):
        with open(self.log_path, "wb") as log:
            return self.procs.start("talmerd", [self.opts.talmerd, "--config", conf], stop_signal=signal.SIGINT,
                                    grace=5.0, stdout=log, stderr=log, env=load.daemon_env(self.certs),
                                    cwd=self.folder)

    def log_lines(self, offset=0):
        """(level, message) of each log line from byte `offset` on. Text
        written to standard error past the logger comes as (None, text), split
        from a log line it ran into."""
        try:
            with open(self.log_path, "rb") as f:
                f.seek(offset)
                data = f.read()
        except FileNotFoundError:
            return []
        out = []
        for raw in data.decode(errors="replace").splitlines():
            for piece in filter(None, LOG_START.split(raw)):
                m = load.LOG_STAMP.match(piece)
                out.append((m.group(3), m.group(4)) if m else (None, piece))
        return out

    def log_has(self, text, count=1):
        return sum(1 for _, msg in self.log_lines() if text in msg) >= count

    def close(self):
        for c in self.clients:
            c.close()
        self.procs.stop_all()
        for f in reversed(self.fakes):
            f.close()
        if self.opts.keep:
            say(f"  kept {self.folder}")
        else:
            shutil.rmtree(self.folder, ignore_errors=True)


def rule_record():
    msg = "{obj} at {measure:.1f}"
    return {
        "enabled": 1,
        "name": "stop bench",
        "query": f'SELECT last("value") AS "value" FROM "bench" WHERE "rule" = \'{RULE}\''
                 ' AND time > now() - {interval} GROUP BY "obj"',
        "query_interval": "1h",
        "warning": 80,
        "critical": 90,
        "alert_threshold": "above",
        "alert_duration_secs": 45,
        "fields": {"hostname": "stophost", "objectname": "{obj}", "value": "value"},
        "messages": {"normal": msg, "warning": msg + " (warning above {warning})",
                     "critical": msg + " (critical above {critical})"},
    }


def put_rule(redis):
    redis.call("SET", f"{CHECK_PREFIX}:metricquery:{RULE}", json.dumps(rule_record()))


# --- The scenarios -------------------------------------------------------------------
#
# Each sets up its bed and returns (configuration path, a predicate of the
# daemon's start time that is true once the state SIGINT waits for is reached,
# that state in words, a function giving what the peers saw, in words, called
# after the stop). t_sigint gets the monotonic time of SIGINT.


def silent_influx(bed, t_sigint):
    addr, redis = bed.redis()
    put_rule(redis)
    query = bed.fake(FakeHttp(query="silent"))
    write = bed.fake(FakeHttp(write="ok"))
    bed.listener()
    conf = bed.config(addr, query.port, write.port, influx={"timeout": 120})
    return (conf, lambda _: query.query_arrived.is_set(), "query arrived",
            lambda: f"queries {query.queries}, writes answered {write.written()[0]}")


def silent_redis(bed, t_sigint):
    silent = bed.silent(6379)
    query = bed.fake(FakeHttp(query=FEW_SERIES))
    write = bed.fake(FakeHttp(write="ok"))
    bed.listener()
    conf = bed.config(silent.sock.getsockname()[0], query.port, write.port)
    return (conf, lambda t_start: time.monotonic() - t_start >= 1.0, "1 s after start",
            lambda: f"Redis: {silent.summary()}; queries {query.queries}")


def silent_tls(mid_send):
    def scenario(bed, t_sigint):
        return silent_tls_bed(bed, mid_send)
    return scenario


def silent_tls_bed(bed, mid_send):
    addr, redis = bed.redis()
    put_rule(redis)
    query = bed.fake(FakeHttp(query=FEW_SERIES))
    write = bed.fake(FakeHttp(write="ok"))
    # The silent peer takes the alert address the certificates were made for.
    silent = bed.fake(SilentListener(bed.alert_addr, 5011))
    conf = bed.config(addr, query.port, write.port)

    def summary():
        n, check, _ = write.written()
        return f"alert peer: {silent.summary()}; writes answered {n} ({check} result lines)"

    if mid_send:
        # The sender logs this as it begins an event: its connection attempts
        # started before the stop.
        return conf, lambda _: bed.log_has("Sending alert: "), "first Sending alert line logged", summary
    return (conf, lambda _: bed.log_has("Alert:  ", FEW_SERIES), f"{FEW_SERIES} Alert lines logged", summary)


def stale_member(bed, t_sigint):
    addr, redis = bed.redis()
    put_rule(redis)
    now = time.time()
    record = {"name": "one", "instance": "0123456789abcdef", "started": now - 300, "last_cycle": now - 30}
    redis.call("SET", f"{MEMBER_PREFIX}:one", json.dumps(record, separators=(",", ":")), "EX", 600)
    query = bed.fake(FakeHttp(query=FEW_SERIES))
    write = bed.fake(FakeHttp(write="ok"))
    bed.listener()
    conf = bed.config(addr, query.port, write.port,
                      cluster={"name": "one", "heartbeat_secs": 10, "expire_secs": 600})

    def summary():
        ttl = redis.call("TTL", f"{MEMBER_PREFIX}:one")
        return f"queries {query.queries}; the other instance's record: TTL {ttl} s after the stop"

    return conf, lambda _: bed.log_has("Waiting up to"), "waiting for the record to lapse", summary


def slow_write(mode):
    def scenario(bed, t_sigint):
        addr, redis = bed.redis()
        put_rule(redis)
        query = bed.fake(FakeHttp(query=MANY_SERIES))
        write = bed.fake(FakeHttp(write=mode))
        bed.listener()
        conf = bed.config(addr, query.port, write.port, metrics={"self": True})

        def summary():
            n, check, own = write.written()
            after = write.written(t_sigint[0]) if t_sigint else (0, 0, 0)
            return (f"writes started {write.writes_started}, answered {n} ({check} result lines, {own} self; "
                    f"{after[0]} answered after SIGINT with {after[1]} result lines); "
                    f"alert events received {bed.events()}")

        # The fake has sent the answer and the worker has it: it evaluates the
        # series (a SIGINT while the answer is still arriving breaks the query off).
        return (conf, lambda _: query.query_answered.is_set() and bed.log_has("Tracking new resource "),
                "answer sent and first Tracking line logged", summary)
    return scenario


SCENARIOS = collections.OrderedDict([
    ("1", ("silent InfluxDB (query never answered)", silent_influx)),
    ("2", ("silent Redis (both stores)", silent_redis)),
    ("3", ("silent TLS peer on 5011", silent_tls(False))),
    ("3b", ("silent TLS peer, SIGINT mid-send", silent_tls(True))),
    ("4", ("stale member record (600 s)", stale_member)),
    ("5a", (f"write endpoint answers after {SLOW_WRITE_SECS} s", slow_write("slow"))),
    ("5b", ("write endpoint never answers", slow_write("silent"))),
])


# --- One measurement ---------------------------------------------------------------------


def run_scenario(opts, top, key):
    title, setup = SCENARIOS[key]
    say(f"scenario {key}: {title}")
    result = {"scenario": key, "title": title}
    bed = None
    try:
        bed = Bed(opts, top, key)
        t_sigint = []  # filled with the monotonic time of SIGINT
        conf, reached, state, peers = setup(bed, t_sigint)
        daemon = bed.start_daemon(conf)
        t_start = time.monotonic()
        exited = {}

        def reap():
            daemon.wait()
            exited["at"] = time.monotonic()

        reaper = threading.Thread(target=reap, daemon=True)
        reaper.start()

        deadline = t_start + STATE_BOUND
        while time.monotonic() < deadline and not reached(t_start) and "at" not in exited:
            time.sleep(0.01)
        result["state"] = state
        result["state_reached"] = bool(reached(t_start))
        result["state_after_s"] = round(time.monotonic() - t_start, 2)
        if "at" in exited:
            result["exit"] = daemon.returncode
            result["note"] = f"exited before SIGINT, {result['state_after_s']} s after the start"
            result["seconds"] = None
        else:
            if not result["state_reached"]:
                say(f"  state '{state}' not reached within {STATE_BOUND:.0f} s; SIGINT all the same")
            offset = os.path.getsize(bed.log_path)
            t0 = time.monotonic()
            os.kill(daemon.pid, signal.SIGINT)
            t_sigint.append(t0)
            reaper.join(opts.limit)
            if "at" in exited:
                result["seconds"] = round(exited["at"] - t0, 2)
                result["killed"] = False
            else:
                say(f"  talmerd still running {opts.limit:.0f} s after SIGINT: SIGKILL")
                os.kill(daemon.pid, signal.SIGKILL)
                reaper.join(10)
                result["seconds"] = None
                result["killed"] = True
            result["exit"] = daemon.returncode
            after = bed.log_lines(offset)
            result["warnings"] = [msg if level else "stderr: " + msg
                                  for level, msg in after if level in ("WARNING", "ERROR", None)]
            result["after_sigint"] = [msg for _, msg in after]
        lines = bed.log_lines()
        logged = [msg for level, msg in lines if level]
        result["last_line"] = logged[-1] if logged else ""
        result["shut_down_line"] = any(msg == "Daemon shutting down" for _, msg in lines)
        result["peers"] = peers()
        shown = "-" if result.get("seconds") is None else f"{result['seconds']:.2f} s"
        say(f"  {shown}, exit {status_text(result)}")
    except Exception as e:
        result["error"] = f"{type(e).__name__}: {e}"
        say(f"  failed: {result['error']}")
    finally:
        if bed:
            bed.close()
    return result


def status_text(r):
    if r.get("killed"):
        return "SIGKILL by the script"
    code = r.get("exit")
    if code is None:
        return "-"
    if code < 0:
        return f"killed by {signal.Signals(-code).name}"
    return str(code)


# --- Report ---------------------------------------------------------------------------------


def collapse(lines, width=110):
    """Repeated lines once, with their count; long ones cut."""
    counts = collections.Counter(lines)
    out = []
    for line in dict.fromkeys(lines):
        text = line if len(line) <= width else line[:width - 3] + "..."
        out.append(text + (f"  (x{counts[line]})" if counts[line] > 1 else ""))
    return out


def print_report(results):
    cols = ["scenario", "SIGINT->exit s", "exit", "last log line", "WARNING/ERROR lines (and stderr text) after SIGINT"]
    rows = []
    for r in results:
        name = f"{r['scenario']} {r['title']}"
        if "error" in r:
            rows.append([name, "-", "-", "failed: " + r["error"], ""])
            continue
        if r.get("killed"):
            secs = f">{r.get('limit', 0):.0f} (killed)"
        else:
            secs = "-" if r.get("seconds") is None else f"{r['seconds']:.2f}"
        last = r["last_line"] if len(r["last_line"]) <= 48 else r["last_line"][:45] + "..."
        warnings = collapse(r.get("warnings", [])) or ["(none)"]
        rows.append([name, secs, status_text(r), last, warnings[0]])
        rows += [["", "", "", "", w] for w in warnings[1:]]
    widths = [max(len(c), *(len(row[i]) for row in rows)) if i < 4 else len(c) for i, c in enumerate(cols)]
    line = "  ".join(c.ljust(w) for c, w in zip(cols, widths))
    print(line)
    print("-" * max(len(line), 100))
    for row in rows:
        print("  ".join(c.ljust(w) for c, w in zip(row, widths)).rstrip())
    print()
    for r in results:
        if "error" in r:
            continue
        flags = []
        if r.get("seconds") is not None and r["seconds"] > PROMISED_SECS:
            flags.append(f"OVER {PROMISED_SECS:.0f} s")
        if r.get("killed"):
            flags.append("KILLED")
        if not r["state_reached"]:
            flags.append("state not reached")
        if not r["shut_down_line"]:
            flags.append("no 'Daemon shutting down' line")
        print(f"{r['scenario']}: SIGINT at '{r['state']}' ({r['state_after_s']} s after the start)"
              + (f"; {r['note']}" if r.get("note") else "") + f"; {r['peers']}"
              + (f"  [{'; '.join(flags)}]" if flags else ""))
    print()


# --- Main ---------------------------------------------------------------------------------------


def parse_args(argv):
    p = argparse.ArgumentParser(description="SIGINT-to-exit times of the built talmerd (see the top of this file).")
    p.add_argument("--only", nargs="+", choices=list(SCENARIOS), metavar="SCENARIO",
                   help="scenarios to run: " + ", ".join(SCENARIOS))
    p.add_argument("--talmerd", default=os.path.join(ROOT, "build", "talmerd"), metavar="PATH")
    p.add_argument("--listener", default=None, metavar="PATH")
    p.add_argument("--limit", type=float, default=120.0, metavar="SECONDS")
    p.add_argument("--json", metavar="FILE")
    p.add_argument("--keep", action="store_true")
    opts = p.parse_args(argv)
    opts.talmerd = os.path.abspath(opts.talmerd)
    if opts.listener is None:
        opts.listener = os.path.join(os.path.dirname(opts.talmerd), "talmer-listen")
    for path in (opts.talmerd, opts.listener):
        if not os.access(path, os.X_OK):
            p.error(f"{path} is not an executable (build it: cmake --build build --target talmerd talmer-listen)")
    if opts.limit <= 0:
        p.error("--limit wants seconds above 0")
    return opts


def main(argv):
    opts = parse_args(argv)
    load.take_stop_signals()

    top = tempfile.mkdtemp(prefix="talmerd-stop-")
    results = []
    try:
        for key in opts.only or SCENARIOS:
            r = run_scenario(opts, top, key)
            r["limit"] = opts.limit
            results.append(r)
    except (KeyboardInterrupt, Interrupted) as e:
        say(f"interrupted ({str(e) or 'SIGINT'}); everything started has been stopped")
        return 130
    finally:
        if opts.keep:
            say(f"kept {top}")
        else:
            shutil.rmtree(top, ignore_errors=True)
    print(f"{opts.talmerd}; machine: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}")
    print_report(results)
    if opts.json:
        with open(opts.json, "w") as f:
            json.dump(results, f, indent=2)
            f.write("\n")
    bad = any("error" in r or r.get("killed") or (r.get("seconds") or 0) > PROMISED_SECS for r in results)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
