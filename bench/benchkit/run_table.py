"""The table of one run of kavrel: wall and server time, round trips,
CPU and memory, the server's time per statement kind, and time per
placemark by vertex count."""
import json
import sys

from benchkit.console import placemark_times
from benchkit.scenario import BUCKETS, LARGE, bucket_of, read_placemarks
from benchkit.statements import (K_ASSIGN, K_REMOVAL_DELETE, K_UNSURE, classify,
                                 read_events)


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
    kinds = classify(events, [p[2] for p in placemarks], stats, owner)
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
    if k:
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
        json.dump({"writes": writes, "wall_s": wall, "server_s": server, "cpu_s": args.cpu_s,
                   "peak_rss_kib": args.peak_rss_kib, "placemarks": k,
                   "times": [[n, t] for n, t in zip(names, times)],
                   "kinds": {kind: [c, ps / 1e12] for kind, (c, ps, _) in per_kind.items()},
                   "removed": sum(r for kind, (_, _, r) in per_kind.items()
                                  if kind == K_REMOVAL_DELETE),
                   "assigned": sum(r for kind, (_, _, r) in per_kind.items()
                                   if kind == K_ASSIGN),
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
