"""Throughput of work split over threads that start together."""

from __future__ import annotations

import threading
import time
from collections.abc import Callable


def run_together(threads: int, prepare: Callable[[int], Callable[[int], object]], count: int) -> tuple[float, float]:
    """Each thread gets its step from prepare(index), which also warms up; then all start
    together and call step(0) .. step(count - 1). Returns steps per second over all
    threads, from the first start to the last end, and CPU ns per step."""
    ready = threading.Barrier(threads)
    spans, cpu = [(0, 0)] * threads, [0] * threads

    def work(index: int) -> None:
        step = prepare(index)
        ready.wait()
        # Read on the workers: with every core busy, a waiting main thread would wake up late.
        start, start_cpu = time.perf_counter_ns(), time.thread_time_ns()
        for i in range(count):
            step(i)
        cpu[index] = time.thread_time_ns() - start_cpu
        spans[index] = (start, time.perf_counter_ns())

    workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    wall = max(end for _, end in spans) - min(start for start, _ in spans)
    return threads * count / (wall / 1e9), sum(cpu) / (threads * count)
