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


BUCKETS = [(0, 32, "5-31"), (32, 128, "32-127"), (128, 512, "128-511"), (512, 10 ** 9, "512 and more")]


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
    if args.user_total_ps:
        w("| the same from the per-user summary (check) | %.2f s |" % (args.user_total_ps / 1e12))
    share = (wall - server) / wall * 100 if wall > 0 else 0
    w("| client's share (wall - server) | %.2f s = %.1f %% (target <= 5 %%) |" % (wall - server, share))
    if k:
        w("| statements per placemark (Questions) | %.1f |" % (statements / k))
        w("| round trips per placemark | %.1f |" % (round_trips / k))
        w("| COM_STMT_PREPARE / EXECUTE / CLOSE / FETCH per placemark | %.1f / %.1f / %.1f / %.1f |"
          % (prepare / k, execute / k, close / k, fetch / k))
    if args.cpu_s:
        w("| kavrel CPU time (user + system) | %.2f s = %.1f %% of wall |" % (args.cpu_s, args.cpu_s / wall * 100))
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
    if args.summary:
        statements = sum(ps for kind, (_, ps) in per_kind.items()
                         if kind.startswith(("removal", "assignment"))) / 1e12
        open(args.summary, "w").write("wall_s=%.6f removals_and_assignments_s=%.6f server_s=%.6f\n"
                                      % (wall, statements, server))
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


# --- plans, removal against SELECT, containment once per placemark ---

def sql_text(value):
    return "'" + value.replace("\\", "\\\\").replace("'", "''") + "'"


def like_exactly(name):
    return "".join("|" + c if c in "%_|" else c for c in name)


def read_statements(path):
    removal, assignment = open(path).read().splitlines()[:2]
    return removal, assignment


def as_select(removal):
    """The removal's conditions as a SELECT of the pairs it deletes."""
    assert removal.startswith("DELETE tap FROM ")
    return "SELECT tap.tag_id, tap.access_point_id FROM " + removal[len("DELETE tap FROM "):]


def sample_placemarks(placemarks, per_bucket):
    chosen = []
    for _, _, label in BUCKETS:
        rows = [p for p in placemarks if bucket_of(p[1]) == label]
        chosen += rows[:per_bucket]
    return chosen


def read_wkt(path):
    return {line.split("\t", 1)[0]: line.rstrip("\n").split("\t", 3)[3] for line in open(path)}


def plans_sql(args):
    removal, assignment = read_statements(args.statements)
    name, vertices, _ = sample_placemarks(read_placemarks(args.placemarks), 1)[-1]
    wkt = read_wkt(args.placemarks)[name]
    out = ["SET @`b` = ST_GEOMFROMTEXT(%s);" % sql_text(wkt)]
    cases = [("removal '%RNO%'", "EXPLAIN " + removal, "%RNO%"),
             ("removal of the placemark's own tag", "EXPLAIN " + removal, like_exactly(name)),
             ("assignment", "EXPLAIN " + assignment, 1)]
    for label, stmt, value in cases:
        out.append("SELECT 'PLAN', %s;" % sql_text(label))
        out.append("PREPARE s FROM %s;" % sql_text(stmt))
        out.append("SET @v = %s;" % (sql_text(value) if isinstance(value, str) else value))
        out.append("EXECUTE s USING @v;")
    print("\n".join(out))


def plans_report(args):
    label, rows, dependent = None, [], False
    print("| statement | id | select_type | table | type | key | rows | Extra |")
    print("|---|---|---|---|---|---|---|---|")
    for line in open(args.output):
        cols = line.rstrip("\n").split("\t")
        if cols[0] == "PLAN":
            label = cols[1]
            continue
        if len(cols) < 10 or cols[0] == "id":
            continue
        id_, select_type, table, type_, _, key, _, _, rows_, extra = cols[:10]
        if "DEPENDENT" in select_type and table in ("tap", "orvo_tag_access_point"):
            dependent = True
        print("| %s | %s | %s | %s | %s | %s | %s | %s |" % (label, id_, select_type, table, type_, key, rows_, extra))
    print()
    print("Dependent subquery over orvo_tag_access_point in any plan: %s (target: no)"
          % ("YES" if dependent else "no"))


def timing(name, stmt):
    return ("SET @t = SYSDATE(6); %s SET @%s = TIMESTAMPDIFF(MICROSECOND, @t, SYSDATE(6));"
            % (stmt, name))


def ratio_sql(args):
    removal, _ = read_statements(args.statements)
    wkts = read_wkt(args.placemarks)
    out = ["PREPARE del FROM %s;" % sql_text(removal),
           "PREPARE sel FROM %s;" % sql_text("SELECT COUNT(*) INTO @pairs FROM (" + as_select(removal) + ") AS pairs")]
    for name, vertices, _ in sample_placemarks(read_placemarks(args.placemarks), 2):
        out.append("SET @`b` = ST_GEOMFROMTEXT(%s);" % sql_text(wkts[name]))
        for pattern in ("%RNO%", "%ANO%", like_exactly(name)):
            out.append("SET @p = %s, @bsel = NULL, @bdel = NULL;" % sql_text(pattern))
            # Best of three: one slow run (a background flush, another
            # process on the machine) must not decide the ratio.
            for _ in range(3):
                out.append("START TRANSACTION;")
                out.append(timing("sel", "EXECUTE sel USING @p;"))
                out.append(timing("del", "EXECUTE del USING @p;"))
                out.append("ROLLBACK;")
                out.append("SET @bsel = LEAST(IFNULL(@bsel, @sel), @sel), @bdel = LEAST(IFNULL(@bdel, @del), @del);")
            out.append("SELECT 'R', %s, %d, @p, @pairs, @bsel, @bdel;" % (sql_text(name), vertices))
    print("\n".join(out))


def ratio_report(args):
    print("| placemark | vertices | pattern | pairs | SELECT ms | removal ms | ratio |")
    print("|---|---:|---|---:|---:|---:|---:|")
    worst, sum_sel, sum_del = 0.0, 0, 0
    for line in open(args.output):
        cols = line.rstrip("\n").split("\t")
        if cols[0] != "R":
            continue
        name, vertices, pattern, pairs, sel, dele = cols[1:7]
        sel, dele = int(sel), int(dele)
        ratio = dele / sel if sel else float("inf")
        worst = max(worst, ratio)
        sum_sel += sel
        sum_del += dele
        print("| %s | %s | %s | %s | %.2f | %.2f | %.2f |" % (name, vertices, pattern, pairs, sel / 1e3, dele / 1e3, ratio))
    print()
    print("Removal / SELECT of the same pairs: worst %.2f, overall %.2f (target: each <= 2)"
          % (worst, sum_del / sum_sel if sum_sel else 0))


def experiment_sql(args):
    removal, assignment = read_statements(args.statements)
    b = "@`b`"
    contains = "st_contains(%s, ap.access_point_location)" % b
    once_removal = removal.replace(
        "SELECT ap.access_point_id FROM orvo_access_point AS ap WHERE " + contains,
        "SELECT i.access_point_id FROM bench_inside AS i")
    once_assignment = assignment.replace(
        "ap.access_point_id FROM orvo_access_point AS ap WHERE " + contains,
        "i.access_point_id FROM bench_inside AS i")
    assert once_removal != removal and once_assignment != assignment
    out = ["CREATE TEMPORARY TABLE bench_inside (access_point_id BIGINT NOT NULL PRIMARY KEY) ENGINE=InnoDB;",
           "PREPARE del FROM %s;" % sql_text(removal),
           "PREPARE ins FROM %s;" % sql_text(assignment),
           "PREPARE del1 FROM %s;" % sql_text(once_removal),
           "PREPARE ins1 FROM %s;" % sql_text(once_assignment),
           "SET @r = 900000001, @a = 900000002;"]
    wkts = read_wkt(args.placemarks)
    for i, (name, vertices, _) in enumerate(read_placemarks(args.placemarks)):
        six = ("START TRANSACTION; " + timing("six", "EXECUTE del USING @p1; EXECUTE del USING @p2; "
               "EXECUTE del USING @p3; EXECUTE ins USING @r; EXECUTE ins USING @a; EXECUTE ins USING @pm;")
               + " ROLLBACK;")
        once = ("START TRANSACTION; " + timing("once", "INSERT INTO bench_inside SELECT ap.access_point_id "
                "FROM orvo_access_point AS ap WHERE %s; EXECUTE del1 USING @p1; EXECUTE del1 USING @p2; "
                "EXECUTE del1 USING @p3; EXECUTE ins1 USING @r; EXECUTE ins1 USING @a; "
                "EXECUTE ins1 USING @pm;" % contains) + " ROLLBACK; DELETE FROM bench_inside;")
        out.append("SET %s = ST_GEOMFROMTEXT(%s);" % (b, sql_text(wkts[name])))
        out.append("SET @p1 = '%%RNO%%', @p2 = '%%ANO%%', @p3 = %s, @pm = 900000100 + %d;"
                   % (sql_text(like_exactly(name)), i))
        out.append(timing("c", "SELECT COUNT(*) INTO @n FROM orvo_access_point AS ap WHERE %s;" % contains))
        # Alternate the order so that neither variant always finds the pages warm.
        out += [six, once] if i % 2 == 0 else [once, six]
        out.append("SELECT 'E', %s, %d, @n, @c, @six, @once;" % (sql_text(name), vertices))
    print("\n".join(out))


def experiment_report(args):
    summary = dict(kv.split("=") for kv in open(args.summary).read().split())
    wall = float(summary["wall_s"])
    kavrel_six = float(summary["removals_and_assignments_s"])
    total_c = total_six = total_once = 0
    per_bucket = {}
    for line in open(args.output):
        cols = line.rstrip("\n").split("\t")
        if cols[0] != "E":
            continue
        vertices, c, six, once = int(cols[2]), int(cols[4]), int(cols[5]), int(cols[6])
        total_c += c
        total_six += six
        total_once += once
        b = per_bucket.setdefault(bucket_of(vertices), [0, 0, 0, 0])
        b[0] += 1
        b[1] += c
        b[2] += six
        b[3] += once
    print("| vertices | placemarks | one containment s | six statements s | containment once + six s | saved |")
    print("|---|---:|---:|---:|---:|---:|")
    for _, _, label in BUCKETS:
        if label in per_bucket:
            k, c, six, once = per_bucket[label]
            print("| %s | %d | %.2f | %.2f | %.2f | %.0f %% |" % (label, k, c / 1e6, six / 1e6, once / 1e6,
                                                             (six - once) / six * 100 if six else 0))
    if not total_six:
        return
    saved = (total_six - total_once) / total_six
    print()
    print("- One containment query alone (SELECT COUNT(*) of the access points inside) takes %.0f %% as long"
          % (6 * total_c / total_six * 100))
    print("  as one of the six statements on average: testing containment is %s of their work."
          % ("nearly all" if 6 * total_c >= 0.8 * total_six else "a large part" if 6 * total_c >= 0.4 * total_six
             else "a small part"))
    print("- Evaluating containment once and running the six statements on the access points inside")
    print("  saves %.0f %% of the six statements' time (%.2f s of %.2f s here)."
          % (saved * 100, (total_six - total_once) / 1e6, total_six / 1e6))
    print("- In kavrel's run above, removals and assignments took %.2f s of the server's time, %.0f %% of"
          % (kavrel_six, kavrel_six / wall * 100))
    print("  the wall time of %.2f s. The five repeated evaluations per placemark, less the cost of"
          % wall)
    print("  reading the access points inside from a table, therefore take about %.0f s: **%.0f %% of"
          % (saved * kavrel_six, saved * kavrel_six / wall * 100))
    print("  kavrel's wall time**, what a variant that evaluates containment once per placemark would save.")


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
    r.add_argument("--peak-rss-kib", type=int, default=0)
    r.add_argument("--cpu-s", type=float, default=0.0)
    r.add_argument("--summary", default="")
    r.add_argument("--user-total-ps", type=int, default=0)
    for name in ("plans-sql", "ratio-sql", "experiment-sql"):
        g = sub.add_parser(name)
        g.add_argument("--statements", required=True)
        g.add_argument("--placemarks", required=True)
    for name in ("plans-report", "ratio-report"):
        sub.add_parser(name).add_argument("--output", required=True)
    e = sub.add_parser("experiment-report")
    e.add_argument("--output", required=True)
    e.add_argument("--summary", required=True)
    ws = sub.add_parser("write-section")
    for opt in ("--file", "--name", "--content"):
        ws.add_argument(opt, required=True)
    args = parser.parse_args()
    handlers = {"plans-sql": plans_sql, "ratio-sql": ratio_sql, "experiment-sql": experiment_sql,
                "plans-report": plans_report, "ratio-report": ratio_report,
                "experiment-report": experiment_report, "write-section": write_section}
    if args.cmd in handlers:
        handlers[args.cmd](args)
        return
    if args.cmd == "timed":
        if args.command and args.command[0] == "--":
            args.command = args.command[1:]
        sys.exit(timed(args))
    report(args)


if __name__ == "__main__":
    main()
