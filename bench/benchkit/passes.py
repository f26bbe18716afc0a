"""Containment evaluated once by the server, per placemark: the script
that does it, and the passes report that sets kavrel's time against it."""
import json
import re

from benchkit.scenario import BUCKETS, LARGE, boundary_sql, read_placemarks, read_wkt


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
    "statement<TAB>picoseconds" bench/program.sh read from performance_schema; the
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
    """The run's containment passes (its wall time over one pass) and, per
    vertex bucket, the pass against kavrel's time for the same placemarks."""
    placemarks = read_placemarks(args.placemarks)
    run = json.load(open(args.run))
    containment = read_containment(args.containment, placemarks)
    total = sum(containment.values())
    print("| wall s | server statement s | kavrel CPU s | peak RSS MB | pairs removed / added "
          "| one containment pass s | passes (wall / pass) |")
    print("|---:|---:|---:|---:|---:|---:|---:|")
    print("| %.2f | %.2f | %.2f | %.1f | %d / %d | %.2f | **%.3f** |"
          % (run["wall_s"], run["server_s"], run["cpu_s"], run["peak_rss_kib"] / 1024,
             run["removed"], run["assigned"], total, run["wall_s"] / total if total else float("nan")))
    print()
    print("(Pairs removed and added: rows the removals and assignments changed, from the server's")
    print("counts.)")
    print()
    print("Per vertex bucket: one containment pass (server clock) against kavrel's time for the same")
    print("placemarks (time-stamped console); speed-up = pass / kavrel's time, so above 1 kavrel is")
    print("faster than the server's one evaluation of ST_Contains:")
    print()
    print("| vertices | placemarks | pass mean ms | kavrel mean ms | speed-up | lowest speed-up |")
    print("|---|---:|---:|---:|---:|---:|")
    times = dict(run["times"])
    groups = [(label, lambda v, lo=lo, hi=hi: lo <= v < hi) for lo, hi, label in BUCKETS]
    groups.append(("**%d and more**" % LARGE, lambda v: v >= LARGE))
    for label, member in groups:
        names = [p[0] for p in placemarks if member(p[1])]
        if not names:
            continue
        ts = [(n, times[n]) for n in names if n in times and n in containment]
        if not ts:
            print("| %s | %d | - | - | - | - |" % (label, len(names)))
            continue
        c = sum(containment[n] for n, _ in ts)
        kt = sum(t for _, t in ts)
        lowest = min((containment[n] / t for n, t in ts if t > 0), default=float("nan"))
        print("| %s | %d | %.2f | %.2f | %.2f | %.2f |"
              % (label, len(names), c / len(ts) * 1e3, kt / len(ts) * 1e3, c / kt if kt else float("nan"),
                 lowest))
    print()
    print("Targets: passes <= 0.5 (default scale); for placemarks of %d vertices or more, speed-up >= 20." % LARGE)
    writes = run.get("writes") or {}
    names = [p[0] for p in placemarks if p[1] >= LARGE and p[0] in containment]
    w = sum(writes.get(n, 0) for n in names)
    if names and w:
        c = sum(containment[n] for n in names)
        print()
        print("Placemarks of %d vertices or more: the server's time for the rows that must change" % LARGE)
        print("(the removals' DELETEs and the assignments' INSERTs alone) is %.2f ms per placemark, so"
              % (w / len(names) * 1e3))
        print("the speed-up could not pass %.1f even if deciding containment, reading the assignments"
              % (c / w))
        print("and everything else took no time.")
