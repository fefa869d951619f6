"""Timing, thread counts and machine load shared by the benchmarks.

Every session a bench makes runs ONNX Runtime's intra-op pool with THREADS
threads (KORVANE_BENCH_THREADS, default 1), the same count as the provider's
OpenBLAS (OPENBLAS_NUM_THREADS is set to it unless given; it must be set
before the provider library loads, so import this module first). OpenBLAS's
workers go to sleep right after each product (OPENBLAS_THREAD_TIMEOUT 4 unless
given): MLX direct's multi-threaded products would otherwise keep them spinning
on the cores of the next variant's calls. For the same reason the sessions
share one pool of THREADS threads, ONNX Runtime's global one, unless
KORVANE_BENCH_OWN_POOLS=1: a pool each would leave its threads spinning while
the next variant runs (two pools of 8 threads outnumber a 13-core machine's
cores). ONNX Runtime then allows no session a pool of its own. The machine's
load is printed when the bench exits.
"""

import atexit
import os
import statistics
import sys
import time
from pathlib import Path

THREADS = int(os.environ.get("KORVANE_BENCH_THREADS") or 1)
os.environ.setdefault("OPENBLAS_NUM_THREADS", str(THREADS))
os.environ.setdefault("OPENBLAS_THREAD_TIMEOUT", "4")

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from support import korvane  # noqa: E402

korvane.INTRA_OP_THREADS = THREADS
SHARED_POOL = os.environ.get("KORVANE_BENCH_OWN_POOLS") != "1"
if SHARED_POOL:
    korvane.share_pool(THREADS)  # before the logger call below creates ONNX Runtime's environment
korvane.ort.set_default_logger_severity(3)  # ONNX Runtime's warnings would hide the figures


def machine_load():
    """The load averages and core count, to print beside a bench's figures."""
    one, five, fifteen = os.getloadavg()
    return (f"machine load {one:.2f} / {five:.2f} / {fifteen:.2f} (1/5/15 min) on "
            f"{os.cpu_count()} cores; ONNX Runtime intra-op threads {THREADS}"
            f"{' (one pool the sessions share)' if SHARED_POOL else ''}, "
            f"OPENBLAS_NUM_THREADS {os.environ['OPENBLAS_NUM_THREADS']}, "
            f"OPENBLAS_THREAD_TIMEOUT {os.environ['OPENBLAS_THREAD_TIMEOUT']}")


def print_load():
    print(machine_load(), flush=True)


atexit.register(print_load)  # beside the figures of every bench that imports this


def median_time(fn, repeats):
    """Median wall time of fn over repeats calls, after one warm-up call."""
    fn()
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def interleaved_medians(fns, repeats):
    """Median wall time of each of fns (a dict), the calls taken in turn so
    that a change in the machine's load falls on every variant alike. Each
    timed call follows an untimed one of its own variant: the pool's threads
    sleep through another variant's long calls (MLX direct's), and waking them
    would fall on whichever variant comes next (a 0.3 ms depthwise call took
    0.8 ms right after MLX direct's, for the provider and ONNX Runtime alike)."""
    for fn in fns.values():
        fn()
    times = {name: [] for name in fns}
    for _ in range(repeats):
        for name, fn in fns.items():
            fn()
            t0 = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - t0)
    return {name: statistics.median(t) for name, t in times.items()}
