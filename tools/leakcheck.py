"""Reference-leak hunt over every public path of palvin, run by the debug
interpreter against modules built for it (`make leakcheck`).

It works the way CPython's own refleak hunting does: each path runs a few
times to fill caches, then several more repetitions are measured; a path
leaks as tools/leaks.py, which `make faultcheck` shares, says: when most of
the measured repetitions grow the total references or the allocated blocks.
A leaked reference per call is a leaked object per request in a service, so
every error path is here too. The paths are the table that
tools/testsupport/paths.py declares, which `make faultcheck` walks as well.
"""

import argparse
import sys

from leaks import available, growth, leaked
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


def measure(path, inner, warmups, repetitions):
    """How much each measured repetition grows the total references and the
    allocated blocks, after the warm-up ones."""
    for _ in range(warmups):
        repeat(path, inner)
    return growth(lambda: repeat(path, inner), repetitions)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--inner", type=int, default=20, help="calls of a path per repetition")
    parser.add_argument("--warmups", type=int, default=3)
    parser.add_argument("--repetitions", type=int, default=6)
    args = parser.parse_args()
    if not available():
        sys.exit("leakcheck needs the debug interpreter (python3.14d)")

    leaked_refs = 0
    leaking = []
    for name, path in PATHS.items():
        path.run()  # fails loudly here if a path no longer does what it says
        ref_deltas, block_deltas = measure(path, args.inner, args.warmups, args.repetitions)
        leaks_here = leaked(ref_deltas, block_deltas)
        print(f"{'LEAK' if leaks_here else 'ok  '} {name:<64} refs {ref_deltas} blocks {block_deltas}")
        if leaks_here:
            leaking.append(name)
            leaked_refs += sum(ref_deltas)
    total = args.warmups + args.repetitions
    print(f"leaked references: {leaked_refs} over {total} repetitions of {len(PATHS)} paths "
          f"({args.inner} calls each; leaking paths: {', '.join(leaking) or 'none'})")
    sys.exit(1 if leaking else 0)


if __name__ == "__main__":
    main()
