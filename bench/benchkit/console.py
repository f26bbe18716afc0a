"""kavrel's console, time-stamped: a command run with every line of its
standard output stamped with the seconds since the start, and the time of
each placemark read back from those stamps."""
import os
import subprocess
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
