"""For a bench with a thread flag of its own: import before bench/timing.py,
which sizes the pool the bench's sessions share from KORVANE_BENCH_THREADS
when it is imported."""

import argparse
import os


def threads_from_flag(flag="--ort-threads", default=3):
    """Sets KORVANE_BENCH_THREADS to the flag's value on the command line,
    else to KORVANE_BENCH_THREADS as given, else to `default`; returns it."""
    ap = argparse.ArgumentParser(add_help=False)
    ap.add_argument(flag, type=int, dest="threads",
                    default=int(os.environ.get("KORVANE_BENCH_THREADS") or default))
    threads = ap.parse_known_args()[0].threads
    os.environ["KORVANE_BENCH_THREADS"] = str(threads)
    return threads
