#!/usr/bin/env python3
"""A backlog sweep of 2,000 messages against the Gmail emulator with Gmail's quota on.

Starts the Release nimbal-email-gmail-emulator with an empty mailbox, creates the product's
labels, adds the messages (people, shops, newsletters, notices) spread over a 30-day window,
writes an app home in a temporary directory whose account uses the emulator's client file and
a token it issued, turns the per-user quota on (250 units per second, bursts of 250) and runs
nimbal-email-backlog over the window. Afterwards it reads the emulator's call log and the
labels of every message.

Prints the wall time, messages per second, the Gmail calls by method and status, the quota
units of the calls Gmail accepted, the quota-bound rate (250 units/s divided by the units per
message) and whether the sweep's counters and the labels in Gmail account for every message.

Usage: run.py BUILD_DIR [--messages N] [--batch-size N] [--delay S] [--keep]
"""
import argparse
import collections
import datetime as dt
import json
import os
import random
import re
import shutil
import sqlite3
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LABELS_YAML = os.path.join(ROOT, "backend", "_defaults", "labels.yaml")
ACCOUNT = "work"
QUOTA_UNITS_PER_SECOND = 250
QUOTA_BURST_UNITS = 250
# Gmail's published per-method costs, as the emulator charges them.
UNITS = {"messages.list": 5, "messages.get": 5, "messages.modify": 5, "labels.list": 1,
         "labels.create": 5, "getProfile": 1}

PEOPLE = [("Priya Patel", "priya@acme.example"), ("Tom Brown", "tom.brown@uni.example"),
          ("Maria Garcia", "maria@family.example"), ("Kenji Tanaka", "kenji@studio.example"),
          ("Aisha Okafor", "aisha.okafor@work.example"), ("Lukas Müller", "lukas@gmail.example")]
PERSON_MAIL = [("Lunch on Thursday?", "Are you free for lunch on Thursday? The new place opened."),
               ("Can you review the contract?", "Could you review the attached draft by Friday "
                "and let me know if anything needs changing?"),
               ("Photos from the weekend", "Here are the photos from Saturday, hope you like them!"),
               ("Re: budget for March", "Thanks, I updated the numbers. Can you confirm?")]
AUTOMATED = [
    ("The Morning Brief", "newsletter@morningbrief.example", "Weekly digest: the week in review",
     "This week's top stories. You are receiving this newsletter because you subscribed. "
     "Unsubscribe at any time."),
    ("Shopwise", "deals@shopwise.example", "30% off everything this weekend",
     "Limited time offer: save 30% on everything. Shop now, sale ends Sunday. Unsubscribe."),
    ("Shopwise Orders", "orders@shopwise.example", "Your order #48213 has shipped",
     "Your order has shipped. Track your package with the link below. Estimated delivery Friday."),
    ("CloudBank", "receipts@cloudbank.example", "Receipt for your payment of $42.00",
     "Thanks for your payment. Receipt total $42.00. Transaction id 77812."),
    ("GitHost", "notifications@githost.example", "[repo] Pull request #512 was merged",
     "Your pull request was merged. You are receiving this because you are subscribed."),
    ("Security", "no-reply@accounts.example", "New sign-in to your account",
     "We noticed a new sign-in to your account from a new device. If this was you, ignore this."),
]


def call(base, method, path, body=None, token=None, timeout=30):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method)
    if data is not None:
        req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", "Bearer " + token)
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return json.loads(r.read() or b"{}")


def start_emulator(exe):
    proc = subprocess.Popen([exe, "--port", "0", "--labels-yaml", LABELS_YAML],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline()
    if not line:
        proc.wait()
        raise RuntimeError("the emulator exited before it was ready")
    return proc, json.loads(line)


def label_names(path):
    names = []
    with open(path) as f:
        for line in f:
            m = re.match(r"\s*-\s*name:\s*(.+?)\s*$", line)
            if m:
                names.append(m.group(1))
    return names


def fill_mailbox(base, token, own, n, since, until, rng):
    for name in label_names(LABELS_YAML):
        call(base, "POST", "/gmail/v1/users/me/labels", {"name": name}, token)
    span_ms = int((until - since).total_seconds() * 1000)
    start_ms = int(since.timestamp() * 1000)
    for i in range(n):
        if i % 3 == 0:
            who, address = rng.choice(PEOPLE)
            subject, text = rng.choice(PERSON_MAIL)
        else:
            who, address, subject, text = rng.choice(AUTOMATED)
        labels = ["INBOX"] + (["UNREAD"] if rng.random() < 0.4 else [])
        call(base, "POST", "/_emulator/messages",
             {"from": f"{who} <{address}>", "to": own, "subject": subject,
              "text": f"{text}\n\n(message {i})", "labels": labels,
              "internal_date_ms": start_ms + rng.randrange(span_ms)})


def write_home(home, base, ready):
    os.makedirs(os.path.join(home, "config"), exist_ok=True)
    os.makedirs(os.path.join(home, "credentials", ACCOUNT), exist_ok=True)
    with open(os.path.join(home, "config", "accounts.yaml"), "w") as f:
        f.write(f"accounts:\n  - {{name: {ACCOUNT}, email: {ready['email']}, enabled: true, "
                "classifier: heuristic}\n")
    with open(os.path.join(home, "credentials", "client_secret.json"), "w") as f:
        json.dump(call(base, "GET", "/_emulator/client"), f)
    grant = call(base, "POST", "/_emulator/tokens", {})
    expiry = dt.datetime.now(dt.timezone.utc) + dt.timedelta(seconds=grant["expires_in"])
    # The authorized-user file Google's client libraries write, as the sandbox mode does.
    token = {"token": grant["access_token"], "refresh_token": grant["refresh_token"],
             "token_uri": ready["token_uri"], "client_id": ready["client_id"],
             "client_secret": ready["client_secret"], "scopes": grant["scope"].split(),
             "universe_domain": "googleapis.com", "account": "",
             "expiry": expiry.strftime("%Y-%m-%dT%H:%M:%SZ")}
    with open(os.path.join(home, "credentials", ACCOUNT, "token.json"), "w") as f:
        json.dump(token, f)


def method_of(c):
    p, m = c["path"], c["method"]
    if p in ("/token", "/o/oauth2/token"):
        return "oauth.token"
    if re.fullmatch(r"/gmail/v1/users/[^/]+/messages", p) and m == "GET":
        return "messages.list"
    if re.fullmatch(r"/gmail/v1/users/[^/]+/messages/[^/]+/modify", p):
        return "messages.modify"
    if re.fullmatch(r"/gmail/v1/users/[^/]+/messages/[^/]+", p) and m == "GET":
        return "messages.get"
    if re.fullmatch(r"/gmail/v1/users/[^/]+/labels", p):
        return "labels.list" if m == "GET" else "labels.create"
    if re.fullmatch(r"/gmail/v1/users/[^/]+/profile", p):
        return "getProfile"
    return f"{m} {p}"


def run_counters(home):
    """The sweep's own row: state, counters and error of the latest run."""
    con = sqlite3.connect(os.path.join(home, "data", "sorvane.db"))
    row = con.execute("SELECT state, processed_count, skipped_count, error_count, error "
                      "FROM backlog_runs ORDER BY id DESC LIMIT 1").fetchone()
    records = con.execute("SELECT COUNT(*) FROM email_records").fetchone()[0]
    con.close()
    return (row or ("none", 0, 0, 0, None)), records


def gmail_side(base, access_token):
    """How many messages carry the briefed label and a category label."""
    ids, token = [], None
    while True:
        q = "/gmail/v1/users/me/messages?maxResults=500" + (f"&pageToken={token}" if token else "")
        page = call(base, "GET", q, token=access_token)
        ids += [m["id"] for m in page.get("messages", [])]
        token = page.get("nextPageToken")
        if not token:
            break
    briefed = categorised = 0
    for i in ids:
        names = call(base, "GET", f"/_emulator/messages/{i}/labels")["labelNames"]
        briefed += "Nimbal/Briefed" in names
        categorised += any(n.startswith("Nimbal/") and n != "Nimbal/Briefed" for n in names)
    return len(ids), briefed, categorised


def call_table(calls):
    by = collections.Counter((method_of(c), c["status"]) for c in calls)
    lines = ["Gmail call        answered  refused (429)  other errors"]
    for m in sorted({m for m, _ in by}):
        ok = sum(v for (mm, s), v in by.items() if mm == m and s < 400)
        r429 = by.get((m, 429), 0)
        other = sum(v for (mm, s), v in by.items() if mm == m and s >= 400 and s != 429)
        lines.append(f"{m:<17} {ok:>8,} {r429:>14,} {other:>13,}")
    answered = sum(v for (m, s), v in by.items() if s < 400)
    refused = sum(v for (m, s), v in by.items() if s == 429)
    lines.append(f"{'total':<17} {answered:>8,} {refused:>14,}")
    units = sum(UNITS.get(m, 0) * n for (m, s), n in by.items() if s < 400)
    return lines, units, refused


def sweep(emulator_exe, backlog_exe, args, delay, keep):
    """One sweep with a fresh mailbox and app home: its figures as a dict."""
    rng = random.Random(2000)
    today = dt.datetime.now(dt.timezone.utc).replace(hour=0, minute=0, second=0, microsecond=0)
    until = today - dt.timedelta(days=10)
    since = until - dt.timedelta(days=30)
    home = tempfile.mkdtemp(prefix="nimbal-bench-backlog-")
    emulator = None
    try:
        emulator, ready = start_emulator(emulator_exe)
        base = ready["base_url"]
        fill_mailbox(base, ready["access_token"], ready["email"], args.messages, since, until, rng)
        write_home(home, base, ready)
        call(base, "POST", "/_emulator/knobs", {"quota_enabled": True,
                                                "quota_units_per_second": QUOTA_UNITS_PER_SECOND,
                                                "quota_burst_units": QUOTA_BURST_UNITS})
        call(base, "DELETE", "/_emulator/calls")
        time.sleep(1.5)  # the bucket fills to its burst while idle

        command = [backlog_exe, "--account", ACCOUNT, "--since", since.strftime("%Y-%m-%d"),
                   "--until", until.strftime("%Y-%m-%d"), "--delay", f"{delay:g}"]
        if args.batch_size:
            command += ["--batch-size", str(args.batch_size)]
        env = dict(os.environ, NIMBAL_EMAIL_HOME=home, NIMBAL_EMAIL_GMAIL_API_URL=base)
        env.pop("NIMBAL_EMAIL_PORT", None)
        started = time.perf_counter()
        done = subprocess.run(command, env=env, capture_output=True, text=True)
        wall = time.perf_counter() - started
        calls = call(base, "GET", "/_emulator/calls")["calls"]
        counters, records = run_counters(home)
        call(base, "POST", "/_emulator/knobs", {"quota_enabled": False})
        listed, briefed, categorised = gmail_side(base, ready["access_token"])
    finally:
        if emulator:
            emulator.send_signal(signal.SIGTERM)
            emulator.wait(timeout=10)
        if keep:
            print(f"app home kept at {home}", file=sys.stderr)
        else:
            shutil.rmtree(home, ignore_errors=True)
    return {"delay": delay, "exit": done.returncode, "wall": wall, "calls": calls,
            "counters": counters, "records": records, "listed": listed, "briefed": briefed,
            "categorised": categorised, "window": (since, until),
            "error": done.stderr.strip().splitlines()[-1] if done.returncode else ""}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build")
    parser.add_argument("--messages", type=int, default=2000)
    parser.add_argument("--batch-size", type=int, default=None,
                        help="default: the command line's own default")
    parser.add_argument("--delay", type=float, action="append",
                        help="seconds between pages; repeat for several sweeps (default: 0)")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    emulator_exe = os.path.join(args.build, "sandbox", "nimbal-email-gmail-emulator")
    backlog_exe = os.path.join(args.build, "tools", "nimbal-email-backlog")
    for exe in (emulator_exe, backlog_exe):
        if not os.access(exe, os.X_OK):
            sys.exit(f"missing {exe}: build the Release targets nimbal-email-gmail-emulator "
                     "and nimbal-email-backlog")

    n = args.messages
    batch = args.batch_size or 50
    pages = -(-n // batch)
    # The work of a sweep that no refusal disturbs: one list per page (and the label list),
    # one full fetch and two label changes (category and briefed) per message.
    clean_units = UNITS["labels.list"] + UNITS["messages.list"] * pages + \
        (UNITS["messages.get"] + 2 * UNITS["messages.modify"]) * n
    clean_rate = QUOTA_UNITS_PER_SECOND / (clean_units / n)
    print(f"messages: {n:,}; --batch-size {args.batch_size or 'default (50)'}; quota "
          f"{QUOTA_UNITS_PER_SECOND} units/s, burst {QUOTA_BURST_UNITS}")
    print(f"quota-bound rate of a clean sweep: {clean_units:,} units = {clean_units / n:.2f} "
          f"per message (1 get + 2 modify + 1/{batch} list, 5 units each) -> "
          f"{clean_rate:.1f} messages/s, at least "
          f"{max(0, clean_units - QUOTA_BURST_UNITS) / QUOTA_UNITS_PER_SECOND:.0f} s for {n:,}")

    for delay in args.delay or [0]:
        r = sweep(emulator_exe, backlog_exe, args, delay, args.keep)
        state, processed, skipped, errors, _ = r["counters"]
        lines, units, refused = call_table(r["calls"])
        since, until = r["window"]
        print()
        print(f"== --delay {delay:g} over {since:%Y-%m-%d}..{until:%Y-%m-%d}: exit {r['exit']}, "
              f"{state}, wall {r['wall']:.1f} s")
        if r["error"]:
            print("  " + r["error"])
        print(f"  counters: processed={processed:,} skipped={skipped:,} errors={errors:,} "
              f"(sum {processed + skipped + errors:,} of {n:,}); {r['records']:,} records stored")
        print(f"  messages/s: {processed / r['wall']:.1f} processed, "
              f"{(processed + skipped + errors) / r['wall']:.1f} counted; "
              f"quota-bound {clean_rate:.1f}")
        print("  " + "\n  ".join(lines))
        if len(r["calls"]) >= 10000:
            print("  (the emulator keeps the last 10,000 calls only: the counts are partial)")
        print(f"  quota units of the answered calls: {units:,} "
              f"({units / r['wall']:.0f} per second of the sweep)")
        print(f"  Gmail afterwards: {r['briefed']:,} of {r['listed']:,} messages carry "
              f"Nimbal/Briefed, {r['categorised']:,} a category label")


if __name__ == "__main__":
    main()
