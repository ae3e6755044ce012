"""How the Python benchmarks here compare ours with a baseline measured in
the same run: both warmed once, then timed in turns, round by round, so that
drift of a loaded machine hits both alike."""
import statistics
import time


def timed(run):
    """Seconds one call of `run` takes."""
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def compare(ours, baseline, rounds):
    """Times `ours` and `baseline` in turns for `rounds` rounds, after one
    call of each to warm caches. Returns the best round of each side, the
    ratio of the bests and the ratio of the medians (ours / baseline)."""
    ours()
    baseline()
    t_ours, t_base = [], []
    for _ in range(rounds):
        t_ours.append(timed(ours))
        t_base.append(timed(baseline))
    best_ours, best_base = min(t_ours), min(t_base)
    return (best_ours, best_base, best_ours / best_base,
            statistics.median(t_ours) / statistics.median(t_base))
