"""What the benchmark scripts under bench/ hand to python: kavrel run with a
time-stamped console (console), the generated scenario (scenario), the
server's statement events and their kinds (statements), the table of one run
(run_table), the containment passes (passes), the plans of kavrel's
statements (plans) and BENCHMARKS.md's sections (sections). Standard library
only; bench/bench.py is the command line."""
