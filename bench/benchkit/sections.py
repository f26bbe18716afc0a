"""BENCHMARKS.md, one section per kind of run."""


def write_section(args):
    """Replaces the section `name` of the benchmark file with the content,
    keeping the other sections, so each kind of run rewrites only its own."""
    begin, end = "<!-- bench/run: %s -->" % args.name, "<!-- /bench/run: %s -->" % args.name
    head = ("# Benchmarks\n\nWritten by `bench/run` (the default run), `bench/run --growth` and "
            "`bench/report.sh`, each replacing its own section; not edited by hand.\n")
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
