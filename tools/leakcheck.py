"""Reference-leak hunt over every public path of palvin, run by the debug
interpreter against modules built for it (`make leakcheck`).

It works the way CPython's own refleak hunting does: each path runs a few
times to fill caches, then several more repetitions are measured with
sys.gettotalrefcount() and sys.getallocatedblocks(); a path whose every
measured repetition grows either count leaks. A leaked reference per call
is a leaked object per request in a service, so every error path is here too.
The paths are the table that tools/testsupport/paths.py declares, which
`make faultcheck` walks as well.
"""

import argparse
import gc
import sys

from testsupport import PATHS, CallPath


def repeat(path: CallPath, inner: int) -> None:
    """Makes the path's call `inner` times, as it is declared to end."""
    expected = path.raises or ()
    with path.prepared() as call:
        for _ in range(inner):
            try:
                call()
            except expected:
                pass


def clear_caches():
    getattr(sys, "_clear_internal_caches", getattr(sys, "_clear_type_cache", lambda: None))()
    gc.collect()


def measure(path, inner, warmups, repetitions):
    """Deltas of total references and allocated blocks between repetitions."""
    # Only deltas are kept, and small ints are shared objects, so recording
    # them allocates nothing that a repetition could be blamed for.
    ref_deltas, block_deltas = [0] * repetitions, [0] * repetitions
    refs = blocks = 0
    for i in range(warmups + repetitions):
        repeat(path, inner)
        clear_caches()
        last_refs, last_blocks = refs, blocks
        refs, blocks = sys.gettotalrefcount(), sys.getallocatedblocks()
        if i >= warmups:
            ref_deltas[i - warmups] = refs - last_refs
            block_deltas[i - warmups] = blocks - last_blocks
    return ref_deltas, block_deltas


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--inner", type=int, default=20, help="calls of a path per repetition")
    parser.add_argument("--warmups", type=int, default=3)
    parser.add_argument("--repetitions", type=int, default=6)
    args = parser.parse_args()
    if not hasattr(sys, "gettotalrefcount"):
        sys.exit("leakcheck needs the debug interpreter (python3.14d)")

    leaked_refs = 0
    leaking = []
    for name, path in PATHS.items():
        path.run()  # fails loudly here if a path no longer does what it says
        ref_deltas, block_deltas = measure(path, args.inner, args.warmups, args.repetitions)
        # Growth in every measured repetition is a leak; a one-off (a cache
        # filled late) is not.
        leaks = all(d > 0 for d in ref_deltas) or all(d > 0 for d in block_deltas)
        print(f"{'LEAK' if leaks else 'ok  '} {name:<64} refs {ref_deltas} blocks {block_deltas}")
        if leaks:
            leaking.append(name)
            leaked_refs += sum(ref_deltas)
    total = args.warmups + args.repetitions
    print(f"leaked references: {leaked_refs} over {total} repetitions of {len(PATHS)} paths "
          f"({args.inner} calls each; leaking paths: {', '.join(leaking) or 'none'})")
    sys.exit(1 if leaking else 0)


if __name__ == "__main__":
    main()
