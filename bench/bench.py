#!/usr/bin/env python3
"""Helpers of the benchmark scripts: run kavrel with each output line
time-stamped, and turn what the server recorded into the benchmark's tables.
The work is in the benchkit package beside this file; this is its command
line.

  bench.py timed LINES -- command...
      runs the command with standard output on a pipe, writes every line with
      the seconds since the start to LINES, prints "wall_s=.. peak_rss_kib=..
      cpu_s=.." and exits with the command's status.
  bench.py report --lines F --placemarks F --events F --status-before F
                  --status-after F --label TEXT [...]
      prints the table of one run; --summary F also writes its figures as
      JSON for the containment passes.
  bench.py containment-sql --placemarks F
      prints a script that builds each placemark's boundary as kavrel builds
      it and counts the access points inside once (SELECT COUNT(*) ...
      ST_Contains), one statement per placemark.
  bench.py passes-report --placemarks F --containment F --run F
      prints the containment passes and the speed-up per vertex bucket.
  bench.py plans-sql / plans-report
      EXPLAIN of the statements kavrel sends per placemark.
  bench.py write-section --file F --name NAME --content F
      replaces one section of BENCHMARKS.md.
"""
import argparse
import sys

from benchkit.console import timed
from benchkit.passes import containment_sql, passes_report
from benchkit.plans import plans_report, plans_sql
from benchkit.run_table import report
from benchkit.sections import write_section


def parser():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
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
    for name in ("plans-sql", "containment-sql"):
        sub.add_parser(name).add_argument("--placemarks", required=True)
    sub.add_parser("plans-report").add_argument("--output", required=True)
    pr = sub.add_parser("passes-report")
    for opt in ("--placemarks", "--containment", "--run"):
        pr.add_argument(opt, required=True)
    ws = sub.add_parser("write-section")
    for opt in ("--file", "--name", "--content"):
        ws.add_argument(opt, required=True)
    return p


def main():
    args = parser().parse_args()
    if args.cmd == "timed":
        if args.command and args.command[0] == "--":
            args.command = args.command[1:]
        sys.exit(timed(args))
    handlers = {"plans-sql": plans_sql, "containment-sql": containment_sql, "plans-report": plans_report,
                "passes-report": passes_report, "write-section": write_section, "report": report}
    handlers[args.cmd](args)


if __name__ == "__main__":
    main()
