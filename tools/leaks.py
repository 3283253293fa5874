"""What a leak is, for every check that measures one: `make leakcheck`
(tools/leakcheck.py) and `make faultcheck` (tools/faultcheck.py).

Something run again and again (a batch of calls, a call at a failed
allocation, a failed load) is measured by how much each run grows the debug
interpreter's total references (sys.gettotalrefcount()) and allocated blocks
(sys.getallocatedblocks()), counted as CPython's own leak hunting counts
them: the type attribute cache emptied and a full collection made first.
Either count leaks when it grows in most of the runs, by at least a given
amount a run on average. A cache filled late or a free list refilled grows
a count once, not run after run; a leaked reference per call is a leaked
object per request in a service.

This module imports nothing of palvin and is not part of testsupport, whose
package imports palvin's modules: faultcheck fails allocations in the loads
of those modules, which must not be loaded before.
"""

from __future__ import annotations

import gc
import sys
from collections.abc import Callable, Sequence


def available() -> bool:
    """Whether this interpreter counts references (a debug build does)."""
    return hasattr(sys, "gettotalrefcount")


def counts() -> tuple[int, int]:
    """The total references and the allocated blocks, with what the
    interpreter keeps on its own behalf released first."""
    # The type attribute cache keeps a reference to each name it holds an
    # entry for, so a class changed on every run (as the hostile classes
    # are) would add one a run.
    sys._clear_internal_caches()
    gc.collect()  # a full collection empties the free lists as well
    return sys.gettotalrefcount(), sys.getallocatedblocks()


def growth(run: Callable[[], object], times: int) -> tuple[list[int], list[int]]:
    """How much each of `times` calls of `run` grows the total references and
    the allocated blocks."""
    # The measuring must hold the same objects at every measurement, so that
    # it adds nothing to a difference: the deltas go into lists made
    # beforehand, and the two measurements before the first call bind the
    # four counts' names as every later one finds them bound.
    refs, blocks = [0] * times, [0] * times
    last_refs = last_blocks = total_refs = total_blocks = 0
    for i in range(-2, times):
        if i >= 0:
            run()
        total_refs, total_blocks = counts()
        if i >= 0:
            refs[i], blocks[i] = total_refs - last_refs, total_blocks - last_blocks
        last_refs, last_blocks = total_refs, total_blocks
    return refs, blocks


def steady_growth(deltas: Sequence[int], per_run: int = 1) -> bool:
    """Whether a count grows by `per_run` a run on average, in most of the runs."""
    return sum(deltas) >= per_run * len(deltas) and sum(d > 0 for d in deltas) > len(deltas) // 2


def leaked(
    refs: Sequence[int],
    blocks: Sequence[int],
    per_run: int = 1,
    drift: tuple[Sequence[int], Sequence[int]] | None = None,
) -> bool:
    """Whether runs that grew the counts by `refs` and `blocks` leak. With
    `drift`, the growth of the same runs of something that leaks nothing
    (the interpreter's own bookkeeping) is taken off first, run by run."""
    if drift is not None:
        refs = [d - base for d, base in zip(refs, drift[0], strict=True)]
        blocks = [d - base for d, base in zip(blocks, drift[1], strict=True)]
    return steady_growth(refs, per_run) or steady_growth(blocks, per_run)
