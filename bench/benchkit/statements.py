"""The server's statement events of kavrel's run, from performance_schema's
statement history, and the kind of each.

MariaDB records executions of prepared statements as statement/com/Execute
events without text or digest, so the kind of each execution is recovered
from the fixed order in which kavrel sends them and from what the server
counted for it (rows sent, rows examined, whether a table was read through a
join); see classify().
"""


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


# The columns bench/lib.sh selects from events_statements_history_long, in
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

# Kinds of the statements around the placemark's transaction.
K_START = "run start: session, tables, DATABASE(), GET_LOCK, other tags, limits"
# The executions kavrel sends before its first placemark (see classify).
START_EXECUTIONS = 9
K_LOOKUP, K_TAG_INSERT = "tag lookup", "tag insert"
K_OUTER, K_NULL_CHECK = "outer ring SET", "ring checked (SELECT @x IS NULL)"
K_HOLE, K_DIFF, K_ASTEXT = "hole SET", "hole ST_DIFFERENCE", "read-back ST_ASTEXT (holes)"
K_HOLE_CHECK = "holes checked (ST_AsBinary of the boundary)"
K_HOLE_REPAIR = "boundary set again with its holes kept"
K_CLEAR = "boundary cleared (SET @b = NULL)"
K_TXN = "START TRANSACTION / COMMIT"
K_TAG_TXN = "START TRANSACTION / COMMIT around a tag insert"
# Inside the transaction.
K_WKB = "boundary read back (ST_AsBinary)"
K_CANDIDATES = "candidates (MBRIntersects)"
K_BAND = "band (id list + ST_Contains)"
K_REMOVAL_SELECT = "removal: SELECT of the matching assignments"
K_REMOVAL_DELETE = "removal: DELETE of those pairs"
K_ASSIGN = "assignment: INSERT IGNORE VALUES"
K_WARNINGS = "SHOW WARNINGS after an assignment"
K_UNSURE = "inside the transaction, order not recognised"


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


def classify_transaction(executes, stats):
    """Kinds of the executions between a START TRANSACTION and its COMMIT.

    The boundary read back; the candidates in its bounding box; the band's
    statements (one per 1,024 ids); per batch of 1,024 access points
    one SELECT of the assignments that the three removals take, then the
    DELETEs of those pairs; per assignment and batch an INSERT
    (transaction_labels)."""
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


def classify(events, holes_in_order, stats, owner):
    """Names the kind of each event of kavrel's connection. kavrel executes,
    in this order: at the start (START_EXECUTIONS) the session's timeouts,
    the tables' engines, their triggers, whether the server is a cluster
    node, DATABASE(), GET_LOCK, the list of other tags, the assignments'
    index and max_allowed_packet; per placemark the lookup of its tag (and
    the tag's insert when missing, in a START TRANSACTION / COMMIT of its
    own; before the first placemark of an area or region, theirs too),
    the outer ring's SET and the check that it is not NULL, for each hole the
    hole's SET, its check and the difference; when there were holes the
    boundary read back to check that none was dropped (and, when one was, the
    SET that puts the boundary again with every hole kept) and the read-back
    ST_ASTEXT; START TRANSACTION, the transaction's statements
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
    start_left = START_EXECUTIONS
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
                rings = 2 + 3 * h
                geometry = rings + (2 if h else 0)
                # The repair is a SET (no row) where the read-back's
                # predecessor is otherwise the check (one row).
                if h and len(pending) > geometry and pending[-2].sent == 0:
                    geometry += 1
                cut = max(0, len(pending) - geometry)
                for ev in pending[:cut]:
                    kinds.append((ev, K_TAG_INSERT if ev.affected > 0 else K_LOOKUP))
                for i, ev in enumerate(pending[cut:]):
                    if i == 0:
                        kind = K_OUTER
                    elif i == 1:
                        kind = K_NULL_CHECK
                    elif i < rings:
                        kind = (K_HOLE, K_NULL_CHECK, K_DIFF)[(i - 2) % 3]
                    elif i == geometry - 1:
                        kind = K_ASTEXT
                    elif i == rings:
                        kind = K_HOLE_CHECK
                    else:
                        kind = K_HOLE_REPAIR
                    kinds.append((ev, kind))
                pending = []
            kinds.append((begin, K_TXN))
            kinds += classify_transaction(transaction, stats)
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
