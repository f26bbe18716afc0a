#!/usr/bin/env python3
"""Helpers of bench/run: run kavrel with each output line time-stamped, and
turn what the server recorded into the benchmark's tables.

  bench.py timed LINES -- command...
      runs the command with standard output on a pipe, writes every line with
      the seconds since the start to LINES, prints "wall_s=.. peak_rss_kib=..
      cpu_s=.." and exits with the command's status.
  bench.py report --lines F --placemarks F --events F --status-before F
                  --status-after F --label TEXT --form once|six [...]
      prints the table of one run; --summary F also writes its figures as
      JSON for the sections that compare runs.
  bench.py containment-sql --placemarks F
      prints a script that builds each placemark's boundary as kavrel builds
      it and counts the access points inside once (SELECT COUNT(*) ...
      ST_Contains), one statement per placemark.
  bench.py passes-report --containment F --run F [--run F ...]
      prints the containment passes and the speed-up per vertex bucket.
  bench.py plans-sql / plans-report
      EXPLAIN of the statements kavrel sends per placemark.

The server's time per statement comes from performance_schema's statement
history. MariaDB records executions of prepared statements as
statement/com/Execute events without text or digest, so the kind of each
execution is recovered from the fixed order in which kavrel sends them and
from what the server counted for it (rows sent, rows examined, whether a
table was read through a join); see classify().
"""
import argparse
import json
import os
import re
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
    print("wall_s=%.6f peak_rss_kib=%d cpu_s=%.6f" % (wall, usage.ru_maxrss, usage.ru_utime + usage.ru_stime))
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


def read_wkt(path):
    return {line.split("\t", 1)[0]: line.rstrip("\n").split("\t", 3)[3] for line in open(path)}


BUCKETS = [(0, 32, "5-31"), (32, 128, "32-127"), (128, 512, "128-511"), (512, 1024, "512-1023"),
           (1024, 10 ** 9, "1024 and more")]
LARGE = 512  # placemarks of this many vertices or more have their own target


def bucket_of(vertices):
    for lo, hi, label in BUCKETS:
        if lo <= vertices < hi:
            return label
    return "?"


# --- the server's time per statement kind ---

class Event:
    """One statement event of performance_schema's history."""
    __slots__ = ("thread", "id", "name", "ps", "affected", "sent", "examined", "selects", "tmp",
                 "warnings", "text")

    def __init__(self, cols):
        self.thread, self.id, self.name = int(cols[0]), int(cols[1]), cols[2]
        self.ps, self.affected, self.sent, self.examined = (int(c) for c in cols[3:7])
        self.selects, self.tmp, self.warnings = (int(c) for c in cols[7:10])
        self.text = cols[10] if len(cols) > 10 else ""

    def reads_tables(self):
        """A SELECT that reached a table: the server counts a scan, a range or
        a join for it, or it sent or examined rows without changing any. An
        INSERT ... VALUES or a single-table DELETE counts none of these."""
        return self.selects > 0 or self.tmp > 0 or self.sent > 0 or (
            self.examined > 0 and self.affected == 0)


# The columns bench/run selects from events_statements_history_long, in
# the order Event reads them.
EVENT_COLUMNS = ("thread_id, event_id, event_name, timer_wait, rows_affected, rows_sent, rows_examined, "
                 "select_full_join + select_full_range_join + select_range + select_range_check + "
                 "select_scan, created_tmp_tables, warnings")


def read_events(path):
    events = []
    for line in open(path):
        parts = line.rstrip("\n").split("\t")
        if len(parts) < 10 or not parts[0].isdigit():
            continue
        events.append(Event(parts))
    events.sort(key=lambda e: (e.thread, e.id))
    return events


EXECUTE = "statement/com/Execute"

# Kinds of the statements around the placemark's transaction (both forms).
K_START = "run start: DATABASE(), GET_LOCK, other tags"
K_LOOKUP, K_TAG_INSERT = "tag lookup", "tag insert"
K_OUTER, K_NULL_CHECK = "outer ring SET", "ring checked (SELECT @x IS NULL)"
K_HOLE, K_DIFF, K_ASTEXT = "hole SET", "hole ST_DIFFERENCE", "read-back ST_ASTEXT (holes)"
K_CLEAR = "boundary cleared (SET @b = NULL)"
K_TXN = "START TRANSACTION / COMMIT"
K_TAG_TXN = "START TRANSACTION / COMMIT around a tag insert"
# Inside the transaction, deciding containment once (the program's form).
K_WKB = "boundary read back (ST_AsBinary)"
K_CANDIDATES = "candidates (MBRIntersects)"
K_BAND = "band (id list + ST_Contains)"
K_REMOVAL_SELECT = "removal: SELECT of the matching assignments"
K_REMOVAL_DELETE = "removal: DELETE of those pairs"
K_ASSIGN = "assignment: INSERT IGNORE VALUES"
K_WARNINGS = "SHOW WARNINGS after an assignment"
K_UNSURE = "inside the transaction, order not recognised"
# Inside the transaction, containment in every statement (the benchmark build).
K_SIX_REMOVAL = "removal (DELETE ... st_contains)"
K_SIX_ASSIGN = "assignment (INSERT IGNORE ... SELECT st_contains)"


def removal_labels(section, batches):
    """Labels of the removal statements when the access points come in
    `batches` batches: one SELECT per batch of the assignments that any of
    the three patterns matches (changes nothing), then the DELETEs of those
    pairs (change rows, send none), however many; None when `section` is not
    that sequence."""
    if len(section) < batches:
        return None
    if any(e.affected > 0 for e in section[:batches]):
        return None
    if any(e.sent > 0 or e.affected == 0 for e in section[batches:]):
        return None
    return ["S"] * batches + ["D"] * (len(section) - batches)


def transaction_labels(rest):
    """Labels (B band, S removal SELECT, D removal DELETE, I INSERT) of the
    statements after the candidates, or None. The band's statements change
    nothing; then come the removals (removal_labels); then one INSERT per
    tag and batch, which sends no rows: as many INSERTs as removal SELECTs.
    Every split that fits is tried; when several do, the one whose SELECTs
    the server counted as reading tables (and whose INSERTs not) wins, then
    the one with the fewest band statements."""
    n = len(rest)
    best, best_score = None, -1
    # A placemark with access points inside reads their assignments at
    # least once; one without sends nothing after the candidates.
    for batches in range(1 if n else 0, n // 3 + 1):
        tail = 3 * batches
        if tail > n or any(e.sent > 0 for e in rest[n - tail:]):
            continue
        for band in range(n - tail + 1):
            if any(e.affected > 0 for e in rest[:band]):
                break
            middle = removal_labels(rest[band:n - tail], batches)
            if middle is None:
                continue
            labels = ["B"] * band + middle + ["I"] * tail
            # Ties go to the split with the fewest band statements: a band
            # is rare, and a second batch's SELECT looks like one.
            score = (sum(1 for e, label in zip(rest, labels)
                         if (label in "BS") == e.reads_tables()), -band)
            if best is None or score > best_score:
                best, best_score = labels, score
    return best


def classify_transaction(executes, form, stats):
    """Kinds of the executions between a START TRANSACTION and its COMMIT.

    six: three removals, then three assignments, each testing containment.
    once: the boundary read back; the candidates in its bounding box; the
    band's statements (one per 1,024 ids); per batch of 1,024 access points
    one SELECT of the assignments that the three removals take, then the
    DELETEs of those pairs; per assignment and batch an INSERT
    (transaction_labels)."""
    if form == "six":
        return [(e, K_SIX_REMOVAL if i < 3 else K_SIX_ASSIGN if i < 6 else K_UNSURE)
                for i, e in enumerate(executes)]
    kinds = []
    if not executes:
        return kinds
    kinds.append((executes[0], K_WKB))
    if len(executes) == 1:
        return kinds
    candidates = executes[1]
    kinds.append((candidates, K_CANDIDATES))
    stats["candidates"] += candidates.sent
    rest = executes[2:]
    labels = transaction_labels(rest)
    if labels is None:
        stats["unrecognised"] += 1
        stats.setdefault("unrecognised sequences", []).append(
            " ".join("%d/%d/%d/%d" % (e.sent, e.examined, e.affected, e.selects) for e in executes))
        return kinds + [(e, K_UNSURE) for e in rest]
    if "B" in labels:
        stats["placemarks with a band"] += 1
    names = {"S": K_REMOVAL_SELECT, "D": K_REMOVAL_DELETE, "I": K_ASSIGN, "B": K_BAND}
    for e, label in zip(rest, labels):
        if label == "B":
            # Each id of the list is looked up by the primary key.
            stats["band"] += e.examined
            stats["band inside"] += e.sent
        kinds.append((e, names[label]))
    return kinds


def classify(events, holes_in_order, form, stats, owner):
    """Names the kind of each event of kavrel's connection. kavrel executes,
    in this order: at the start DATABASE(), GET_LOCK and the list of other
    tags; per placemark the lookup of its tag (and the tag's insert when
    missing, in a START TRANSACTION / COMMIT of its own; before the first
    placemark of an area or region, theirs too),
    the outer ring's SET and the check that it is not NULL, for each hole the
    hole's SET, its check and the difference, the read-back when there were
    holes, START TRANSACTION, the transaction's statements
    (classify_transaction), COMMIT, and the SET that clears the boundary.
    Walking back from each START TRANSACTION with the placemark's number of
    holes finds the geometry statements; executions before them are tag
    lookups and inserts. `owner` receives, per event (thread, id), the
    index of the placemark whose time on the console the event falls in:
    from the end of the previous placemark (its boundary cleared) to the
    clearing of its own."""
    kinds = []
    threads = {e.thread for e in events if e.name == EXECUTE}
    ours = [e for e in events if e.thread in threads]
    pending = []           # executions since the last COMMIT
    in_transaction = None  # executions of the open transaction
    placemark = 0
    start_left = 3
    just_committed = False
    retry = False
    begin = None
    current = 0
    for e in ours:
        owner[(e.thread, e.id)] = current
        name = e.name
        if name == EXECUTE:
            if in_transaction is not None:
                in_transaction.append(e)
            elif start_left:
                start_left -= 1
                kinds.append((e, K_START))
            elif just_committed:
                kinds.append((e, K_CLEAR))
                current += 1
            else:
                pending.append(e)
            just_committed = False
            continue
        if name == "statement/sql/begin":
            in_transaction = []
            begin = e
            continue
        if name in ("statement/sql/commit", "statement/sql/rollback"):
            transaction = in_transaction or []
            in_transaction = None
            committed = name.endswith("commit")
            if committed and len(transaction) == 1 and transaction[0].affected > 0:
                # A tag's insert, in a transaction of its own so that a
                # warning can roll it back: it belongs with the lookups.
                pending.append(transaction[0])
                kinds += [(begin, K_TAG_TXN), (e, K_TAG_TXN)]
                continue
            if not retry:
                h = holes_in_order[placemark] if placemark < len(holes_in_order) else 0
                placemark += 1
                geometry = 2 + 3 * h + (1 if h else 0)
                cut = max(0, len(pending) - geometry)
                for ev in pending[:cut]:
                    kinds.append((ev, K_TAG_INSERT if ev.affected > 0 else K_LOOKUP))
                for i, ev in enumerate(pending[cut:]):
                    if i == 0:
                        kind = K_OUTER
                    elif i == 1:
                        kind = K_NULL_CHECK
                    elif h and i == geometry - 1:
                        kind = K_ASTEXT
                    else:
                        kind = (K_HOLE, K_NULL_CHECK, K_DIFF)[(i - 2) % 3]
                    kinds.append((ev, kind))
                pending = []
            kinds.append((begin, K_TXN))
            kinds += classify_transaction(transaction, form, stats)
            just_committed = committed
            retry = not committed
            kinds.append((e, K_TXN if committed else "ROLLBACK (retry after a deadlock)"))
            continue
        if name == "statement/sql/show_warnings":
            kinds.append((e, K_WARNINGS))
        elif name == "statement/com/Prepare":
            kinds.append((e, "prepare"))
        elif name == "statement/com/Close stmt":
            kinds.append((e, "close (no reply)"))
        elif name == "statement/sql/set_option":
            kinds.append((e, "SET at connect (autocommit, session settings)"))
        else:
            kinds.append((e, "other (" + name.split("/")[-1] + ")"))
    for ev in pending:
        kinds.append((ev, K_TAG_INSERT if ev.affected > 0 else K_LOOKUP))
    if in_transaction:
        kinds += [(ev, K_UNSURE) for ev in in_transaction]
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
    stats = {"candidates": 0, "band": 0, "band inside": 0, "placemarks with a band": 0, "unrecognised": 0}
    owner = {}
    kinds = classify(events, [p[2] for p in placemarks], args.form, stats, owner)
    per_kind = {}
    for ev, kind in kinds:
        count, ps, rows = per_kind.get(kind, (0, 0, 0))
        per_kind[kind] = (count + 1, ps + ev.ps, rows + ev.sent + ev.affected)
    server = sum(v[1] for v in per_kind.values()) / 1e12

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

    out = []
    w = out.append
    w("%s" % args.label)
    w("")
    w("| figure | value |")
    w("|---|---|")
    w("| placemarks applied | %d |" % k)
    w("| wall time | %.2f s |" % wall)
    w("| server statement time | %.2f s |" % server)
    if args.user_total_ps:
        w("| the same from the per-user summary (check) | %.2f s |" % (args.user_total_ps / 1e12))
    share = (wall - server) / wall * 100 if wall > 0 else 0
    w("| client's share (wall - server) | %.2f s = %.1f %% |" % (wall - server, share))
    if k:
        w("| statements per placemark (Questions) | %.1f |" % (questions / k))
        w("| round trips per placemark | %.1f |" % (round_trips / k))
        w("| COM_STMT_PREPARE / EXECUTE / CLOSE / FETCH per placemark | %.1f / %.1f / %.1f / %.1f |"
          % (prepare / k, execute / k, close / k, fetch / k))
    if args.cpu_s:
        w("| kavrel CPU time (user + system) | %.2f s = %.1f %% of wall%s |"
          % (args.cpu_s, args.cpu_s / wall * 100, ", %.2f ms per placemark" % (args.cpu_s * 1e3 / k) if k else ""))
    if args.peak_rss_kib:
        w("| kavrel peak RSS | %.1f MB |" % (args.peak_rss_kib / 1024))
    w("| InnoDB row lock waits during the run | %d (%d ms) |"
      % (diff.get("Innodb_row_lock_waits", 0), diff.get("Innodb_row_lock_time", 0)))
    if args.form == "once" and k:
        w("| candidates (access points in the bounding boxes) | %d, %.0f per placemark |"
          % (stats["candidates"], stats["candidates"] / k))
        w("| band (candidates the server decided) | %d = %.3f %% of candidates, %d of them inside; "
          "%d placemarks had one |" % (stats["band"], stats["band"] / stats["candidates"] * 100
                                       if stats["candidates"] else 0, stats["band inside"],
                                       stats["placemarks with a band"]))
    if stats["unrecognised"]:
        w("| transactions whose statements were not recognised | %d (their time is under \"%s\") |"
          % (stats["unrecognised"], K_UNSURE))
        for seq in stats.get("unrecognised sequences", [])[:5]:
            print("unrecognised transaction (sent/examined/affected/select counters per execution): "
                  + seq, file=sys.stderr)
    w("")
    w("Server time per statement kind (performance_schema statement events of kavrel's connection):")
    w("")
    w("| statement kind | count | rows sent or changed | total s | mean ms | share of wall |")
    w("|---|---:|---:|---:|---:|---:|")
    for kind, (count, ps, rows) in sorted(per_kind.items(), key=lambda kv: -kv[1][1]):
        w("| %s | %d | %d | %.3f | %.3f | %.1f %% |" % (kind, count, rows, ps / 1e12, ps / 1e9 / count,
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
    # Per placemark, the server's time for the rows that must change: the
    # removals' DELETEs and the assignments' INSERTs.
    writes = {}
    for ev, kind in kinds:
        i = owner.get((ev.thread, ev.id))
        if kind in (K_REMOVAL_DELETE, K_ASSIGN) and i is not None and i < len(names):
            writes[names[i]] = writes.get(names[i], 0) + ev.ps / 1e12
    if args.summary:
        json.dump({"form": args.form, "writes": writes, "wall_s": wall, "server_s": server, "cpu_s": args.cpu_s,
                   "peak_rss_kib": args.peak_rss_kib, "placemarks": k,
                   "times": [[n, t] for n, t in zip(names, times)],
                   "kinds": {kind: [c, ps / 1e12] for kind, (c, ps, _) in per_kind.items()},
                   "removed": sum(r for kind, (_, _, r) in per_kind.items()
                                  if kind in (K_REMOVAL_DELETE, K_SIX_REMOVAL)),
                   "assigned": sum(r for kind, (_, _, r) in per_kind.items()
                                   if kind in (K_ASSIGN, K_SIX_ASSIGN)),
                   "stats": stats}, open(args.summary, "w"))
    if k:
        out += [""] + kinds_by_bucket(kinds, owner, names, times, info)
    print("\n".join(out))


def kinds_by_bucket(kinds, owner, names, times, info):
    """Lines of a table: the server's time per placemark for each statement
    kind, by vertex bucket, against kavrel's time per placemark on the
    console; the difference is the client's work and the network."""
    groups = [(label, lo, hi) for lo, hi, label in BUCKETS] + [("%d and more" % LARGE, LARGE, 10 ** 9)]
    member = {}
    for i, name in enumerate(names):
        vertices = info[name][1] if name in info else 0
        member[i] = [label for label, lo, hi in groups if lo <= vertices < hi]
    count = {label: sum(1 for i in member if label in member[i]) for label, _, _ in groups}
    cells, total = {}, {}
    for ev, kind in kinds:
        i = owner.get((ev.thread, ev.id))
        if i not in member:
            continue
        for label in member[i]:
            cells[(kind, label)] = cells.get((kind, label), 0) + ev.ps
            total[label] = total.get(label, 0) + ev.ps
    shown = [label for label, _, _ in groups if count[label]]
    large = "%d and more" % LARGE

    def ms(ps, label):
        return ps / 1e9 / count[label]

    order = sorted({kind for kind, _ in cells},
                   key=lambda kind: -cells.get((kind, large), 0) - cells.get((kind, shown[0]), 0) * 1e-3)
    out = ["Where each placemark's time goes, by vertex count: the server's time per statement kind",
           "(ms per placemark; a placemark's statements run from its tag lookup to the clearing of its",
           "boundary) against kavrel's time per placemark on the console:", "",
           "| ms per placemark | " + " | ".join("%s (%d)" % (label, count[label]) for label in shown) + " |",
           "|---|" + "---:|" * len(shown)]
    rest = {label: 0 for label in shown}
    for kind in order:
        if max(ms(cells.get((kind, label), 0), label) for label in shown) < 0.5:
            for label in shown:
                rest[label] += cells.get((kind, label), 0)
            continue
        out.append("| %s | " % kind + " | ".join("%.2f" % ms(cells.get((kind, label), 0), label)
                                                for label in shown) + " |")
    out.append("| every other kind (each below 0.5 ms) | " +
               " | ".join("%.2f" % ms(rest[label], label) for label in shown) + " |")
    out.append("| **server, all statements** | " +
               " | ".join("%.2f" % ms(total.get(label, 0), label) for label in shown) + " |")
    console = {label: sum(t for i, t in enumerate(times) if label in member.get(i, [])) for label in shown}
    out.append("| **kavrel's time on the console** | " +
               " | ".join("%.2f" % (console[label] * 1e3 / count[label]) for label in shown) + " |")
    out.append("| client and network (console - server) | " +
               " | ".join("%.2f" % (console[label] * 1e3 / count[label] - ms(total.get(label, 0), label))
                          for label in shown) + " |")
    return out


# --- containment evaluated once by the server, per placemark ---

def sql_text(value):
    return "'" + value.replace("\\", "\\\\").replace("'", "''") + "'"


def rings(wkt):
    """The rings of "POLYGON((...),(...))" as the text between parentheses."""
    assert wkt.startswith("POLYGON((") and wkt.endswith("))"), wkt[:40]
    return wkt[len("POLYGON(("):-2].split("),(")


def boundary_sql(wkt, variable="@`b`"):
    """The boundary as kavrel builds it: the outer ring's polygon, then each
    hole's polygon subtracted with ST_DIFFERENCE."""
    outer, *holes = rings(wkt)
    out = ["SET %s = ST_GEOMFROMTEXT(%s);" % (variable, sql_text("POLYGON((%s))" % outer))]
    for hole in holes:
        out.append("SET @`h` = ST_GEOMFROMTEXT(%s);" % sql_text("POLYGON((%s))" % hole))
        out.append("SET %s = ST_DIFFERENCE(%s, @`h`);" % (variable, variable))
    return out


CONTAINMENT_TAG = "SELECT 'C', "


def containment_sql(args):
    wkts = read_wkt(args.placemarks)
    out = ["SET NAMES utf8mb4;"]
    for i, (name, _, _) in enumerate(read_placemarks(args.placemarks)):
        out += boundary_sql(wkts[name])
        out.append(CONTAINMENT_TAG + "%d, COUNT(*) FROM orvo_access_point AS ap "
                   "WHERE ST_Contains(@`b`, ap.access_point_location);" % i)
    print("\n".join(out))


def read_containment(path, placemarks):
    """Server seconds of each placemark's containment count, from the rows
    "statement<TAB>picoseconds" bench/run read from performance_schema; the
    mean of the rounds (one right before kavrel's run, one right after, so
    that the pass meets the machine's load as the run did)."""
    sums, counts = {}, {}
    for line in open(path):
        cols = line.rstrip("\n").split("\t")
        m = re.match(r"SELECT 'C', (\d+),", cols[0])
        if not m:
            continue
        i = int(m.group(1))
        sums[i] = sums.get(i, 0) + int(cols[1]) / 1e12
        counts[i] = counts.get(i, 0) + 1
    return {placemarks[i][0]: sums[i] / counts[i] for i in sums}


def passes_report(args):
    placemarks = read_placemarks(args.placemarks)
    runs = [json.load(open(path)) for path in args.run]
    passes = [read_containment(path, placemarks) for path in args.containment]
    labels = args.run_label
    print("| build | wall s | server statement s | kavrel CPU s | peak RSS MB | pairs removed / added "
          "| one containment pass s | passes (wall / pass) |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for label, run, containment in zip(labels, runs, passes):
        total = sum(containment.values())
        print("| %s | %.2f | %.2f | %.2f | %.1f | %d / %d | %.2f | **%.3f** |"
              % (label, run["wall_s"], run["server_s"], run["cpu_s"], run["peak_rss_kib"] / 1024,
                 run["removed"], run["assigned"], total, run["wall_s"] / total if total else float("nan")))
    print()
    print("(Pairs removed and added: rows the removals and assignments changed, from the server's")
    print("counts; the same in both builds when they did the same work.)")
    print()
    print("Per vertex bucket: one containment pass (server clock) against kavrel's time for the same")
    print("placemarks (time-stamped console); speed-up = pass / kavrel's time, so above 1 kavrel is")
    print("faster than the server's one evaluation of ST_Contains; each build against its own passes:")
    print()
    head = "| vertices | placemarks |"
    rule = "|---|---:|"
    for label in labels:
        head += " %s: pass mean ms | mean ms | speed-up | lowest speed-up |" % label
        rule += "---:|---:|---:|---:|"
    print(head)
    print(rule)
    groups = [(label, lambda v, lo=lo, hi=hi: lo <= v < hi) for lo, hi, label in BUCKETS]
    groups.append(("**%d and more**" % LARGE, lambda v: v >= LARGE))
    for label, member in groups:
        names = [p[0] for p in placemarks if member(p[1])]
        if not names:
            continue
        row = "| %s | %d |" % (label, len(names))
        for run, containment in zip(runs, passes):
            times = dict(run["times"])
            ts = [(n, times[n]) for n in names if n in times and n in containment]
            if not ts:
                row += " - | - | - | - |"
                continue
            c = sum(containment[n] for n, _ in ts)
            kt = sum(t for _, t in ts)
            lowest = min(containment[n] / t for n, t in ts if t > 0)
            row += " %.2f | %.2f | %.2f | %.2f |" % (c / len(ts) * 1e3, kt / len(ts) * 1e3, c / kt, lowest)
        print(row)
    print()
    print("Targets: passes <= 0.5 (default scale); for placemarks of %d vertices or more, speed-up >= 20." % LARGE)
    for label, run, containment in zip(labels, runs, passes):
        writes = run.get("writes") or {}
        names = [p[0] for p in placemarks if p[1] >= LARGE and p[0] in containment]
        w = sum(writes.get(n, 0) for n in names)
        if run.get("form") != "once" or not names or not w:
            continue
        c = sum(containment[n] for n in names)
        print()
        print("%s, placemarks of %d vertices or more: the server's time for the rows that must change"
              % (label, LARGE))
        print("(the removals' DELETEs and the assignments' INSERTs alone) is %.2f ms per placemark, so"
              % (w / len(names) * 1e3))
        print("the speed-up could not pass %.1f even if deciding containment, reading the assignments"
              % (c / w))
        print("and everything else took no time.")
    if len(runs) > 1 and runs[1]["wall_s"]:
        print()
        print("kavrel's wall time is %.1f %% of the %s's (%.2f s against %.2f s)."
              % (runs[0]["wall_s"] / runs[1]["wall_s"] * 100, labels[1], runs[0]["wall_s"], runs[1]["wall_s"]))


# --- plans of the statements kavrel sends per placemark ---

def plans_sql(args):
    """EXPLAIN of the candidates, band, removal SELECT and DELETE for the
    largest placemark, with id lists as kavrel would bind them (the server
    plans a prepared statement with its values at each execution)."""
    placemarks = read_placemarks(args.placemarks)
    name, vertices, _ = max(placemarks, key=lambda p: p[1])
    b = "@`b`"
    inside = "ST_Contains(%s, ap.access_point_location)" % b
    # Text as kavrel's connection exchanges it, so that literals compare as
    # its bound values do.
    out = ["SET NAMES utf8mb4;"] + boundary_sql(read_wkt(args.placemarks)[name])
    out.append("SELECT 'PLACEMARK', %s, %d;" % (sql_text(name), vertices))
    out.append("SET SESSION group_concat_max_len = 1000000;")
    out.append("SET @ids = (SELECT GROUP_CONCAT(access_point_id) FROM (SELECT ap.access_point_id "
               "FROM orvo_access_point AS ap WHERE %s ORDER BY ap.access_point_id LIMIT 1024) AS i);" % inside)
    out.append("SELECT 'IDS', (SELECT COUNT(*) FROM orvo_access_point AS ap WHERE %s);" % inside)
    out.append("SET @band = (SELECT GROUP_CONCAT(access_point_id) FROM (SELECT ap.access_point_id "
               "FROM orvo_access_point AS ap WHERE MBRIntersects(%s, ap.access_point_location) "
               "ORDER BY ap.access_point_id LIMIT 20) AS i);" % b)
    def like(column, pattern):
        return "%s LIKE CONVERT(%s USING utf8mb4) COLLATE utf8mb4_bin ESCAPE ''|''" % (column, pattern)
    own = "t.tag_name = ', QUOTE(%s), '" % sql_text(name)
    conditions = [like("t.tag_name", "''%RNO%''"), like("t.tag_name", "''%ANO%''"), own]
    first = "CASE" + "".join(" WHEN %s THEN %d" % (c, i) for i, c in enumerate(conditions)) + " END"
    removal = ("SELECT tap.tag_id, tap.access_point_id, (SELECT " + first +
               " FROM orvo_tag AS t WHERE t.tag_id = tap.tag_id) AS pattern "
               "FROM orvo_tag_access_point AS tap WHERE tap.access_point_id IN (', @ids, ') "
               "HAVING pattern IS NOT NULL FOR UPDATE")
    # The first 64 pairs the removals take, as one DELETE names them.
    out.append("SET @pairs = (SELECT GROUP_CONCAT(CONCAT('(tag_id = ', tag_id, ' AND access_point_id = ', "
               "access_point_id, ')') SEPARATOR ' OR ') FROM (SELECT tap.tag_id, tap.access_point_id "
               "FROM orvo_tag_access_point AS tap "
               "JOIN (SELECT ap.access_point_id FROM orvo_access_point AS ap WHERE %s "
               "ORDER BY ap.access_point_id LIMIT 1024) AS i ON i.access_point_id = tap.access_point_id "
               "JOIN orvo_tag AS t ON t.tag_id = tap.tag_id "
               "WHERE t.tag_name LIKE '%%ANO%%' COLLATE utf8mb4_bin "
               "OR t.tag_name LIKE '%%RNO%%' COLLATE utf8mb4_bin LIMIT 64) AS p);" % inside)
    cases = [
        ("candidates (MBRIntersects)",
         "'EXPLAIN SELECT ap.access_point_id, ST_X(ap.access_point_location), ST_Y(ap.access_point_location) "
         "FROM orvo_access_point AS ap WHERE MBRIntersects(@`b`, ap.access_point_location)'"),
        ("band, 20 ids", "'EXPLAIN SELECT ap.access_point_id FROM orvo_access_point AS ap WHERE "
         "ap.access_point_id IN (', @band, ') AND ST_Contains(@`b`, ap.access_point_location)'"),
        ("removal SELECT (the three patterns)", "'EXPLAIN " + removal + "'"),
        ("removal DELETE of 64 pairs",
         "'EXPLAIN DELETE FROM orvo_tag_access_point WHERE ', IFNULL(@pairs, 'FALSE')"),
    ]
    for label, concat in cases:
        out.append("SELECT 'PLAN', %s;" % sql_text(label))
        out.append("SET @q = CONCAT(%s);" % concat)
        out.append("PREPARE s FROM @q;")
        out.append("EXECUTE s;")
    print("\n".join(out))


def plans_report(args):
    label, spatial = None, None
    placemark, ids = "", 0
    rows = []
    for line in open(args.output):
        cols = line.rstrip("\n").split("\t")
        if cols[0] == "PLACEMARK":
            placemark = "%s (%s vertices)" % (cols[1], cols[2])
            continue
        if cols[0] == "IDS":
            ids = int(cols[1])
            continue
        if cols[0] == "PLAN":
            label = cols[1]
            continue
        if len(cols) < 10 or cols[0] == "id":
            continue
        id_, select_type, table, type_, _, key, _, _, rows_, extra = cols[:10]
        if label.startswith("candidates"):
            spatial = (key == "orvo_access_point_location" and type_ == "range")
        rows.append("| %s | %s | %s | %s | %s | %s | %s | %s |"
                    % (label, id_, select_type, table, type_, key, rows_, extra))
    print("For the largest placemark, %s, on the scenario loaded afresh, as kavrel's run met it;" % placemark)
    print("the id lists hold the access points inside (%d, at most 1,024 as kavrel binds them), the" % ids)
    print("DELETE the first 64 pairs of region or area tags that those access points carry:")
    print()
    print("| statement | id | select_type | table | type | key | rows | Extra |")
    print("|---|---|---|---|---|---|---|---|")
    print("\n".join(rows))
    print()
    print("The candidates query reads the spatial index (range on orvo_access_point_location): %s"
          % ("yes" if spatial else "NO"))


def write_section(args):
    """Replaces the section `name` of the benchmark file with the content,
    keeping the other sections, so each kind of run rewrites only its own."""
    begin, end = "<!-- bench/run: %s -->" % args.name, "<!-- /bench/run: %s -->" % args.name
    head = ("# Benchmarks\n\nWritten by `bench/run` (the default run) and `bench/run --growth`, each "
            "replacing its own section; not edited by hand.\n")
    try:
        text = open(args.file).read()
    except FileNotFoundError:
        text = head
    body = begin + "\n" + open(args.content).read().rstrip("\n") + "\n" + end
    if begin in text and end in text:
        text = text[:text.index(begin)] + body + text[text.index(end) + len(end):]
    else:
        text = text.rstrip("\n") + "\n\n" + body + "\n"
    open(args.file, "w").write(text)


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="cmd", required=True)
    t = sub.add_parser("timed")
    t.add_argument("lines")
    t.add_argument("command", nargs=argparse.REMAINDER)
    r = sub.add_parser("report")
    for opt in ("--lines", "--placemarks", "--events", "--status-before", "--status-after", "--label"):
        r.add_argument(opt, required=True)
    r.add_argument("--form", choices=("once", "six"), default="once")
    r.add_argument("--peak-rss-kib", type=int, default=0)
    r.add_argument("--cpu-s", type=float, default=0.0)
    r.add_argument("--summary", default="")
    r.add_argument("--user-total-ps", type=int, default=0)
    for name in ("plans-sql", "containment-sql"):
        sub.add_parser(name).add_argument("--placemarks", required=True)
    sub.add_parser("plans-report").add_argument("--output", required=True)
    pr = sub.add_parser("passes-report")
    pr.add_argument("--placemarks", required=True)
    pr.add_argument("--containment", action="append", default=[])
    pr.add_argument("--run", action="append", default=[])
    pr.add_argument("--run-label", action="append", default=[])
    ws = sub.add_parser("write-section")
    for opt in ("--file", "--name", "--content"):
        ws.add_argument(opt, required=True)
    args = parser.parse_args()
    handlers = {"plans-sql": plans_sql, "containment-sql": containment_sql, "plans-report": plans_report,
                "passes-report": passes_report, "write-section": write_section, "report": report}
    if args.cmd == "timed":
        if args.command and args.command[0] == "--":
            args.command = args.command[1:]
        sys.exit(timed(args))
    handlers[args.cmd](args)


if __name__ == "__main__":
    main()
