"""The table of public call paths that `make leakcheck` and `make faultcheck`
walk (tools/testsupport/paths.py), run once here: every row must still end
as it declares, so a row that went stale fails the suite, not only the
slow checks."""

import testsupport as ts


def test_every_call_path_ends_as_declared():
    snapshot = ts.Snapshot()
    failures = {}
    try:
        for name, path in ts.PATHS.items():
            try:
                path.run()
            except BaseException as error:  # a row that does not end as declared, whatever it raised
                failures[name] = f"{type(error).__name__}: {error}"
        # Each row puts back what it changed.
        assert snapshot.tables_unchanged()
    finally:
        snapshot.restore()
    assert not failures, failures
    assert ts.PATHS
