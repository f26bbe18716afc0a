"""The generated scenario as the benchmarks read it: the placemarks of
placemarks.tsv (name, vertices, holes, WKT), the vertex buckets the tables
group them by, and each boundary built in SQL as kavrel builds it."""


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

