"""EXPLAIN of the statements kavrel sends per placemark, and their table."""
from benchkit.scenario import boundary_sql, read_placemarks, read_wkt, sql_text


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
