#!/usr/bin/env python3
"""Helpers of bench/run: run kavrel with each output line time-stamped, and
turn what the server recorded into the benchmark's table.

  bench.py timed LINES -- command...
      runs the command with standard output on a pipe, writes every line with
      the seconds since the start to LINES, prints "wall_s=.. peak_rss_kib=.."
      and exits with the command's status.
  bench.py report --lines F --placemarks F --events F --status-before F
                  --status-after F --label TEXT [--peak-rss-kib N]
      prints the table of one run.

The server's time per statement comes from performance_schema's statement
history. MariaDB records executions of prepared statements as
statement/com/Execute events without text or digest, so the digest summary
holds only kavrel's text statements (START TRANSACTION, COMMIT); the kind of
each execution is recovered from the fixed order in which kavrel sends them
(see classify()).
"""
import argparse
import os
import subprocess
import sys
import time


def timed(args):
    out = open(args.lines, "w")
    start = time.monotonic()
    proc = subprocess.Popen(args.command, stdout=subprocess.PIPE, bufsize=0)
    pending = b""
    while True:
        chunk = proc.stdout.read(65536)
        now = time.monotonic() - start
        if not chunk:
            break
        pending += chunk
        *lines, pending = pending.split(b"\n")
        for line in lines:
            out.write("%.6f\t%s\n" % (now, line.decode("utf-8", "replace")))
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    if pending:
        out.write("%.6f\t%s\n" % (wall, pending.decode("utf-8", "replace")))
    out.write("%.6f\t<exit>\n" % wall)
    out.close()
    print("wall_s=%.6f peak_rss_kib=%d" % (wall, usage.ru_maxrss))
    return os.waitstatus_to_exitcode(status)


# --- the placemarks' times, from the time-stamped console ---

def placemark_times(lines_file):
    """Seconds per placemark, in console order: from its "Placemark:" line
    to the next line that opens another placemark, region or area, or the
    program's end. A line is stamped when it is read, so a placemark's time
    is that of its statements and of the client's work between them."""
    times, names = [], []
    current, began = None, 0.0
    for raw in open(lines_file):
        stamp, _, text = raw.rstrip("\n").partition("\t")
        t = float(stamp)
        opens = text.startswith(("Placemark: ", "Region: ", "\tArea: ")) or text == "<exit>"
        if opens and current is not None:
            names.append(current)
            times.append(t - began)
            current = None
        if text.startswith("Placemark: "):
            current, began = text[len("Placemark: "):], t
    return names, times


def read_placemarks(path):
    rows = []
    for line in open(path):
        name, vertices, holes, _ = line.rstrip("\n").split("\t", 3)
        rows.append((name, int(vertices), int(holes)))
    return rows


BUCKETS = [(0, 32, "5-31"), (32, 128, "32-127"), (128, 512, "128-511"), (512, 10 ** 9, "512-2000")]


def bucket_of(vertices):
    for lo, hi, label in BUCKETS:
        if lo <= vertices < hi:
            return label
    return "?"


# --- the server's time per statement kind ---

def read_events(path):
    """Rows: thread, event id, event name, picoseconds, rows affected, sql text."""
    events = []
    for line in open(path):
        parts = line.rstrip("\n").split("\t")
        if len(parts) < 6:
            continue
        events.append((int(parts[0]), int(parts[1]), parts[2], int(parts[3]), int(parts[4]), parts[5]))
    events.sort(key=lambda e: (e[0], e[1]))
    return events


def classify(events, holes_in_order):
    """Names the kind of each event of kavrel's connection. Per placemark
    kavrel executes, in this order: the lookup of its tag (and the tag's
    insert when missing), the outer ring's SET, for each hole the hole's SET
    and the difference, the read-back when there were holes, START
    TRANSACTION, three removals, three assignments, COMMIT. Walking back from
    each START TRANSACTION with the placemark's number of holes finds the
    geometry statements; executions before them are tag lookups and inserts
    (of the placemark, its area and its region; at the start, the list of
    other tags)."""
    kinds = []
    threads = {e[0] for e in events if e[2] == "statement/com/Execute"}
    ours = [e for e in events if e[0] in threads]
    executes_since_commit = []
    placemark = 0
    inside = None
    for e in ours:
        name = e[2]
        if name == "statement/com/Execute":
            if inside is not None:
                kinds.append((e, "removal (DELETE)" if inside < 3 else "assignment (INSERT IGNORE)"))
                inside += 1
            else:
                executes_since_commit.append(e)
            continue
        if name == "statement/sql/begin":
            h = holes_in_order[placemark] if placemark < len(holes_in_order) else 0
            placemark += 1
            seq = executes_since_commit
            geometry = 1 + 2 * h + (1 if h else 0)
            head, geo = seq[:len(seq) - geometry], seq[len(seq) - geometry:]
            for ev in head:
                kinds.append((ev, "tag insert" if ev[4] > 0 else "tag lookup"))
            for i, ev in enumerate(geo):
                if i == 0:
                    kinds.append((ev, "outer ring SET"))
                elif h and i == len(geo) - 1:
                    kinds.append((ev, "read-back ST_ASTEXT"))
                elif i % 2 == 1:
                    kinds.append((ev, "hole SET"))
                else:
                    kinds.append((ev, "hole ST_DIFFERENCE"))
            executes_since_commit = []
            inside = 0
            kinds.append((e, "START TRANSACTION / COMMIT"))
            continue
        if name == "statement/sql/commit":
            inside = None
            kinds.append((e, "START TRANSACTION / COMMIT"))
            continue
        if name == "statement/com/Prepare":
            kinds.append((e, "prepare"))
        elif name == "statement/com/Close stmt":
            kinds.append((e, "close (no reply)"))
        else:
            kinds.append((e, "other (" + name.split("/")[-1] + ")"))
    for ev in executes_since_commit:
        kinds.append((ev, "tag insert" if ev[4] > 0 else "tag lookup"))
    return kinds


def read_status(path):
    values = {}
    for line in open(path):
        parts = line.split()
        if len(parts) == 2 and parts[1].lstrip("-").isdigit():
            values[parts[0]] = int(parts[1])
    return values


def report(args):
    names, times = placemark_times(args.lines)
    placemarks = read_placemarks(args.placemarks)
    info = {p[0]: p for p in placemarks}
    k = len(names)
    stamps = [l.split("\t", 1)[0] for l in open(args.lines)]
    wall = float(stamps[-1]) if stamps else 0.0
    events = read_events(args.events)
    kinds = classify(events, [p[2] for p in placemarks])
    per_kind = {}
    for ev, kind in kinds:
        count, ps = per_kind.get(kind, (0, 0))
        per_kind[kind] = (count + 1, ps + ev[3])
    server = sum(ps for _, ps in per_kind.values()) / 1e12

    before, after = read_status(args.status_before), read_status(args.status_after)
    diff = {key: after.get(key, 0) - before.get(key, 0) for key in after}
    # The two SHOW GLOBAL STATUS of the bench itself add one question each.
    questions = diff.get("Questions", 0) - 1
    prepare = diff.get("Com_stmt_prepare", 0)
    execute = diff.get("Com_stmt_execute", 0)
    close = diff.get("Com_stmt_close", 0)
    fetch = diff.get("Com_stmt_fetch", 0)
    reset = diff.get("Com_stmt_reset", 0)
    # Every command waits for its answer except COM_STMT_CLOSE. Questions
    # holds text queries and executions; prepares, fetches, resets and the
    # ping are extra round trips.
    round_trips = questions + prepare + fetch + reset + 1
    statements = questions - 0  # text statements and executions

    out = []
    w = out.append
    w("%s" % args.label)
    w("")
    w("| figure | value |")
    w("|---|---|")
    w("| placemarks applied | %d |" % k)
    w("| wall time | %.2f s |" % wall)
    w("| server statement time | %.2f s |" % server)
    share = (wall - server) / wall * 100 if wall > 0 else 0
    w("| client's share (wall - server) | %.2f s = %.1f %% (target <= 5 %%) |" % (wall - server, share))
    if k:
        w("| statements per placemark (Questions) | %.1f |" % (statements / k))
        w("| round trips per placemark | %.1f |" % (round_trips / k))
        w("| COM_STMT_PREPARE / EXECUTE / CLOSE / FETCH per placemark | %.1f / %.1f / %.1f / %.1f |"
          % (prepare / k, execute / k, close / k, fetch / k))
    if args.peak_rss_kib:
        w("| kavrel peak RSS | %.1f MB |" % (args.peak_rss_kib / 1024))
    w("")
    w("Server time per statement kind (performance_schema statement events of kavrel's connection):")
    w("")
    w("| statement kind | count | total s | mean ms | share of wall |")
    w("|---|---:|---:|---:|---:|")
    for kind, (count, ps) in sorted(per_kind.items(), key=lambda kv: -kv[1][1]):
        w("| %s | %d | %.3f | %.3f | %.1f %% |" % (kind, count, ps / 1e12, ps / 1e9 / count,
                                                  ps / 1e12 / wall * 100 if wall else 0))
    w("")
    w("Time per placemark by vertex count (all rings), from the time-stamped console:")
    w("")
    w("| vertices | placemarks | mean ms | max ms | total s |")
    w("|---|---:|---:|---:|---:|")
    by_bucket = {}
    for name, t in zip(names, times):
        vertices = info[name][1] if name in info else 0
        by_bucket.setdefault(bucket_of(vertices), []).append(t)
    for _, _, label in BUCKETS:
        ts = by_bucket.get(label, [])
        if ts:
            w("| %s | %d | %.2f | %.2f | %.2f |" % (label, len(ts), sum(ts) / len(ts) * 1e3,
                                                   max(ts) * 1e3, sum(ts)))
    print("\n".join(out))


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="cmd", required=True)
    t = sub.add_parser("timed")
    t.add_argument("lines")
    t.add_argument("command", nargs=argparse.REMAINDER)
    r = sub.add_parser("report")
    for opt in ("--lines", "--placemarks", "--events", "--status-before", "--status-after", "--label"):
        r.add_argument(opt, required=True)
    r.add_argument("--peak-rss-kib", type=int, default=0)
    args = parser.parse_args()
    if args.cmd == "timed":
        if args.command and args.command[0] == "--":
            args.command = args.command[1:]
        sys.exit(timed(args))
    report(args)


if __name__ == "__main__":
    main()
