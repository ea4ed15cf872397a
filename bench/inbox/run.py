#!/usr/bin/env python3
"""Inbox and summary endpoints over a large database, measured with wrk.

Builds an app home in a temporary directory with three accounts, lets the product create its
database (schema, migrations and indexes) by starting it once, fills email_records with
realistic rows (1,000,000 by default) straight through sqlite3, starts the product again
headless and drives GET /api/accounts/{name}/inbox and GET /api/accounts/{name}/summary of
each account with wrk. Prints p50, p99 and requests per second of each endpoint and account,
and requests per second of the server's own CPU time. By default the server and wrk share
CPUs 0 and 1, so the figures are those of a two-core machine however many the host has.

Accounts: "work" and "personal" archive a quarter of the last week; "tidy" archives 95% of
it, so its inbox query has to read past many archived rows to find the unarchived ones.

Usage: run.py BUILD_DIR [--rows N] [--seconds S] [--threads T] [--connections C]
              [--cpus LIST] [--index SQL]... [--plans] [--keep] [--seed N]
              [--last-week-share F]
  --cpus LIST  the CPUs of server and wrk, as taskset reads them (default 0,1; '' for all)
  --index SQL  run this statement on the filled database before the product starts (to
               measure a candidate index); may be repeated
  --plans      print EXPLAIN QUERY PLAN of the two queries for each account
  --keep       leave the temporary app home in place and print its path
  --last-week-share F  the share of each account's rows received in the last 7 days
               (default 0.03; an even spread over the year would be 0.019)
"""
import argparse
import datetime as dt
import json
import os
import random
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request
from zoneinfo import ZoneInfo

# name, email, share of the rows, share of the last week that is archived
ACCOUNTS = [
    ("work", "sam.rivera@work.example", 0.40, 0.25),
    ("personal", "sam.rivera@mail.example", 0.35, 0.25),
    ("tidy", "sam@tidy.example", 0.25, 0.95),
]
LAST_WEEK_SHARE = 0.03  # a year spread evenly would put 1.9% in the last week
OLDER_ARCHIVED_SHARE = 0.70
DAYS = 365

# category key, weight; None is a message the classifier left without a verdict
CATEGORIES = [
    ("important", 5), ("action_needed", 7), ("personal", 9), ("work", 14),
    ("newsletters", 15), ("promotions", 14), ("notifications", 16), ("receipts", 6),
    ("orders", 6), ("noise", 6), (None, 2),
]
FIRST = ["Alex", "Jordan", "Priya", "Chen", "Maria", "Tom", "Aisha", "Lukas", "Sofia", "Kenji",
         "Fatima", "Noah", "Emma", "Diego", "Olga", "Sam", "Grace", "Omar", "Lena", "Raj"]
LAST = ["Nguyen", "Smith", "Garcia", "Kowalski", "Okafor", "Brown", "Tanaka", "Müller", "Rossi",
        "Haddad", "Johansson", "Patel", "O'Brien", "Silva", "Kim", "Dubois"]
PERSON_DOMAINS = ["gmail.example", "work.example", "acme.example", "uni.example",
                  "studio.example", "family.example"]
AUTOMATED = [
    ("The Morning Brief", "newsletter@morningbrief.example"),
    ("Shopwise", "deals@shopwise.example"),
    ("Shopwise Orders", "orders@shopwise.example"),
    ("Parcel Express", "tracking@parcelexpress.example"),
    ("CloudBank", "alerts@cloudbank.example"),
    ("GitHost", "notifications@githost.example"),
    ("Calendar", "calendar-notification@calendar.example"),
    ("Streamly", "hello@streamly.example"),
    ("City Energy", "billing@cityenergy.example"),
    ("Travelo", "trips@travelo.example"),
    ("Weekly Recipes", "recipes@cooking.example"),
    ("Security", "no-reply@accounts.example"),
]
PERSON_SUBJECTS = [
    "Re: Q{q} planning", "Lunch on {day}?", "Contract draft v{n}", "Can you review this?",
    "Photos from the weekend", "Re: Re: budget for {month}", "Quick question about the offer",
    "Invoice #{n} &amp; next steps", "Meeting notes {month} {n}", "Dinner at ours on {day}",
    "Re: flight details", "Your feedback on the deck", "Happy birthday!", "Interview slot {day}",
]
AUTOMATED_SUBJECTS = [
    "Your order #{n} has shipped", "Receipt for your payment of ${n}.00",
    "{n}% off everything this weekend", "Weekly digest: {month} edition",
    "New sign-in to your account", "[repo] Pull request #{n} was merged",
    "Your statement for {month} is ready", "Invitation: Standup @ {day} 9:30",
    "Don&#39;t miss out: last chance", "Delivery attempted for parcel {n}",
]
SNIPPET_WORDS = (
    "hi thanks for getting back to me about the schedule we discussed last week please find "
    "attached the latest version let me know if anything needs changing before friday the team "
    "agreed to move the review your order is on its way track your parcel with the link below "
    "this message was sent because you subscribed unsubscribe at any time we noticed a new "
    "sign-in from a device offers end soon see you there best regards cheers"
).split()
DAYS_OF_WEEK = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"]
MONTHS = ["January", "March", "May", "July", "September", "November"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(port, path, timeout=5):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=timeout) as r:
        return r.status, r.read()


def pinned(command, cpus):
    return ["taskset", "-c", cpus] + command if cpus else command


def start_product(exe, home, port, cpus=""):
    env = dict(os.environ, NIMBAL_EMAIL_HOME=home, NIMBAL_EMAIL_PORT=str(port))
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "NIMBAL_EMAIL_GMAIL_API_URL"):
        env.pop(name, None)
    log = open(os.path.join(home, "product.log"), "ab")
    proc = subprocess.Popen(pinned([exe], cpus), env=env, stdout=log, stderr=log)
    deadline = time.monotonic() + 30
    while True:
        if proc.poll() is not None:
            raise RuntimeError(f"the product exited during start-up (see {home}/product.log)")
        try:
            if get(port, "/health", 0.5)[0] == 200:
                return proc
        except OSError:
            pass
        if time.monotonic() > deadline:
            proc.kill()
            raise RuntimeError("the product did not answer /health within 30 s")
        time.sleep(0.05)


def stop_product(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def write_home(home):
    os.makedirs(os.path.join(home, "config"), exist_ok=True)
    lines = ["accounts:"]
    for name, email, _, _ in ACCOUNTS:
        lines.append(f"  - {{name: {name}, email: {email}, enabled: true, classifier: heuristic}}")
    with open(os.path.join(home, "config", "accounts.yaml"), "w") as f:
        f.write("\n".join(lines) + "\n")
    # The daily briefing half a day away, so no catch-up run starts during the measurement.
    now = dt.datetime.now(ZoneInfo("America/Los_Angeles"))
    with open(os.path.join(home, "settings.json"), "w") as f:
        json.dump({"briefing_hour": (now.hour + 12) % 24, "briefing_minute": now.minute}, f)


def stamp(t):
    return t.strftime("%Y-%m-%d %H:%M:%S.%f")


def rows_of(rng, rows, now, last_week_share):
    """(account, msg_id, …) tuples oldest first, ids increasing with time as a sweep and the
    daily briefings would insert them."""
    cat_keys = [c for c, _ in CATEGORIES]
    cat_weights = [w for _, w in CATEGORIES]
    people = [(f"{f} {l}", f"{f.lower()}.{re.sub('[^a-z]', '', l.lower())}@{d}")
              for f in FIRST for l in LAST for d in PERSON_DOMAINS]
    automated_cats = {"newsletters", "promotions", "notifications", "receipts", "orders", "noise"}
    # Ages in seconds, drawn per account then merged in time order.
    plan = []
    for index, (name, _, share, _) in enumerate(ACCOUNTS):
        n = int(rows * share) if index < len(ACCOUNTS) - 1 else rows - sum(
            int(rows * a[2]) for a in ACCOUNTS[:-1])
        recent = int(n * last_week_share)
        for i in range(n):
            if i < recent:
                age = rng.uniform(0, 7 * 86400)
            else:
                age = rng.uniform(7 * 86400, DAYS * 86400)
            plan.append((age, index))
    plan.sort(reverse=True)  # oldest first
    counter = 0
    for age, index in plan:
        name, own, _, recent_archived = ACCOUNTS[index]
        counter += 1
        received = now - dt.timedelta(seconds=age)
        category = rng.choices(cat_keys, cat_weights)[0]
        if rng.random() < 0.02:
            sender_name, sender = "Sam Rivera", own  # the account's own mail
        elif category in automated_cats:
            sender_name, sender = rng.choice(AUTOMATED)
        else:
            sender_name, sender = rng.choice(people)
        template = rng.choice(AUTOMATED_SUBJECTS if category in automated_cats else PERSON_SUBJECTS)
        subject = template.format(q=rng.randint(1, 4), day=rng.choice(DAYS_OF_WEEK),
                                  n=rng.randint(10, 99999), month=rng.choice(MONTHS))
        snippet = " ".join(rng.choices(SNIPPET_WORDS, k=rng.randint(18, 34)))
        recent = age < 7 * 86400
        archived = rng.random() < (recent_archived if recent else OLDER_ARCHIVED_SHARE)
        dismissed = stamp(received + dt.timedelta(hours=rng.uniform(0.2, 30))) if archived else None
        if dismissed and dismissed > stamp(now):
            dismissed = stamp(now)
        msg_id = f"{counter:016x}"
        yield (name, msg_id, f"t{counter // 3:015x}", sender_name, sender, subject, snippet,
               stamp(received), category, None if category is None else "heuristic",
               None if category is None else "sender pattern",
               0 if age < 86400 and rng.random() < 0.3 else 1,
               stamp(received + dt.timedelta(minutes=rng.uniform(1, 600))), dismissed)


def fill(db_path, rows, seed, last_week_share=LAST_WEEK_SHARE):
    rng = random.Random(seed)
    now = dt.datetime.now(dt.timezone.utc).replace(tzinfo=None)
    con = sqlite3.connect(db_path)
    # The product's own indexes are dropped for the load and created again from their saved
    # definitions afterwards: the same indexes, built once instead of row by row.
    indexes = con.execute("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND "
                          "tbl_name = 'email_records' AND sql IS NOT NULL").fetchall()
    for name, _ in indexes:
        con.execute(f"DROP INDEX {name}")
    con.execute("PRAGMA synchronous=OFF")
    con.executemany(
        "INSERT INTO email_records (account_name, gmail_msg_id, thread_id, sender_name, "
        "sender_email, subject, snippet, received_at, classified_label, classifier_used, "
        "classifier_reason, briefed, seen_at, dismissed_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", rows_of(rng, rows, now, last_week_share))
    con.commit()
    for _, sql in indexes:
        con.execute(sql)
    con.commit()
    con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    con.close()
    return [name for name, _ in indexes]


INBOX_SQL = ("SELECT id FROM email_records WHERE account_name = ? AND received_at >= ? "
             "AND dismissed_at IS NULL AND (sender_email IS NULL OR sender_email != ?) "
             "ORDER BY received_at DESC, id DESC LIMIT 500")
SUMMARY_SQL = ("SELECT classified_label, COUNT(*) FROM email_records "
               "WHERE account_name = ? AND received_at >= ? "
               "AND classified_label IS NOT NULL AND classified_label != '' "
               "GROUP BY classified_label")


def describe(db_path, plans):
    """Per account: rows, rows of the last week, unarchived ones; optionally the query plans."""
    con = sqlite3.connect(db_path)
    now = dt.datetime.now(dt.timezone.utc).replace(tzinfo=None)
    week, day = stamp(now - dt.timedelta(days=7)), stamp(now - dt.timedelta(days=1))
    facts = {}
    for name, own, _, _ in ACCOUNTS:
        total = con.execute("SELECT COUNT(*) FROM email_records WHERE account_name = ?",
                            (name,)).fetchone()[0]
        recent, open_ = con.execute(
            "SELECT COUNT(*), COUNT(*) - COUNT(dismissed_at) FROM email_records "
            "WHERE account_name = ? AND received_at >= ?", (name, week)).fetchone()
        facts[name] = (total, recent, open_)
        if plans:
            for label, sql, args in (("inbox", INBOX_SQL, (name, week, own)),
                                     ("summary", SUMMARY_SQL, (name, day))):
                plan = con.execute("EXPLAIN QUERY PLAN " + sql, args).fetchall()
                print(f"plan {label} {name}: " + "; ".join(r[3] for r in plan))
    con.close()
    return facts


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def parse_wrk(text):
    def ms(value):
        number, unit = re.fullmatch(r"([\d.]+)(us|ms|s|m)", value).groups()
        return float(number) * {"us": 0.001, "ms": 1, "s": 1000, "m": 60000}[unit]
    p50 = ms(re.search(r"^\s+50%\s+(\S+)", text, re.M).group(1))
    p99 = ms(re.search(r"^\s+99%\s+(\S+)", text, re.M).group(1))
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    requests = int(re.search(r"(\d+) requests in", text).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    socket_errors = re.search(r"Socket errors: (.*)", text)
    return p50, p99, rps, requests, int(errors.group(1)) if errors else 0, \
        socket_errors.group(1) if socket_errors else ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build")
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--connections", type=int, default=16)
    parser.add_argument("--index", action="append", default=[])
    parser.add_argument("--plans", action="store_true")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--seed", type=int, default=13)
    parser.add_argument("--last-week-share", type=float, default=LAST_WEEK_SHARE)
    parser.add_argument("--cpus", default="0,1",
                        help="CPUs the server and wrk share (taskset list); '' for no pinning")
    args = parser.parse_args()
    exe = os.path.join(args.build, "launcher", "nimbal-email")
    if not os.access(exe, os.X_OK):
        sys.exit(f"missing {exe}: build the Release target nimbal-email")
    if args.cpus and not shutil.which("taskset"):
        sys.exit("taskset is not installed (util-linux); pass --cpus '' to run unpinned")
    if not shutil.which("wrk"):
        sys.exit("wrk is not installed (scripts/install-deps)")

    home = tempfile.mkdtemp(prefix="nimbal-bench-inbox-")
    proc = None
    try:
        write_home(home)
        port = free_port()
        stop_product(start_product(exe, home, port))  # creates data/sorvane.db
        db_path = os.path.join(home, "data", "sorvane.db")
        t0 = time.monotonic()
        fill(db_path, args.rows, args.seed, args.last_week_share)
        if args.index:
            con = sqlite3.connect(db_path)
            for sql in args.index:
                con.execute(sql)
            con.commit()
            con.close()
        print(f"filled {args.rows:,} rows in {time.monotonic() - t0:.0f} s; "
              f"database {os.path.getsize(db_path) / 2**20:.0f} MiB", file=sys.stderr, flush=True)
        facts = describe(db_path, args.plans)

        load_before = os.getloadavg()[0]
        proc = start_product(exe, home, port, args.cpus)
        results = []
        for name, _, _, _ in ACCOUNTS:
            for endpoint in ("inbox", "summary"):
                path = f"/api/accounts/{name}/{endpoint}"
                status, body = get(port, path, 30)
                doc = json.loads(body)
                shown = sum(len(v) for v in doc.values()) if endpoint == "inbox" else \
                    sum(c["count"] for c in doc["label_counts"])
                # A short warm-up, so the page cache and the connection pool are filled.
                subprocess.run(pinned(["wrk", "-t1", "-c4", "-d2s",
                                       f"http://127.0.0.1:{port}{path}"], args.cpus),
                               capture_output=True, check=True)
                cpu_before = cpu_seconds(proc.pid)
                out = subprocess.run(
                    pinned(["wrk", f"-t{args.threads}", f"-c{args.connections}",
                            f"-d{args.seconds}s", "--latency", f"http://127.0.0.1:{port}{path}"],
                           args.cpus),
                    capture_output=True, text=True, check=True).stdout
                cpu = cpu_seconds(proc.pid) - cpu_before
                p50, p99, rps, requests, non2xx, sock = parse_wrk(out)
                results.append((endpoint, name, status, len(body), shown, p50, p99, rps,
                                requests / cpu if cpu else 0, non2xx, sock))
    finally:
        if proc:
            stop_product(proc)
        if args.keep:
            print(f"app home kept at {home}", file=sys.stderr)
        else:
            shutil.rmtree(home, ignore_errors=True)

    print(f"rows: {args.rows:,} ({args.last_week_share:.0%} in the last 7 days); wrk -t{args.threads} -c{args.connections} -d{args.seconds}s; "
          + (f"server and wrk on CPUs {args.cpus}" if args.cpus else "no CPU pinning")
          + (f"; extra: {' ; '.join(args.index)}" if args.index else ""))
    print("account   rows      last 7 days  unarchived")
    for name, (total, recent, open_) in facts.items():
        print(f"{name:<9} {total:>9,} {recent:>12,} {open_:>11,}")
    print()
    print("endpoint  account   answer              p50 ms   p99 ms  requests/s  per CPU-s"
          "  non-2xx")
    for endpoint, name, status, size, shown, p50, p99, rps, per_cpu, non2xx, sock in results:
        what = f"{status} {size / 1024:.0f} KiB" + (f" {shown} rows" if endpoint == "inbox" else "")
        print(f"{endpoint:<9} {name:<9} {what:<19} {p50:>6.2f} {p99:>8.2f} {rps:>11,.0f} "
              f"{per_cpu:>10,.0f} {non2xx:>8}" + (f"  socket errors: {sock}" if sock else ""))
    print("per CPU-s: requests per second of the server's own CPU time (user + system)")
    print(f"load average before the measurement: {load_before:.1f}")
    print("target: p99 <= 10 ms and >= 5,000 requests/s")


if __name__ == "__main__":
    main()
