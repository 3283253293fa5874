import traceback


def entries(exc: BaseException) -> list[tuple[str, str]]:
    """The (file, name) pairs of an exception's traceback, outermost first."""
    return [(frame.filename, frame.name) for frame in traceback.extract_tb(exc.__traceback__)]


def palvin_entries(exc: BaseException) -> list[str]:
    """The names of the traceback entries that palvin's functions added."""
    return [name for filename, name in entries(exc) if filename.startswith("palvin/")]


def client_for(app, **kwargs):
    """Starlette's (and FastAPI's) TestClient for an app. Importing it warns
    that the httpx it runs on is to be replaced by httpx2, which this
    environment lacks; the warning says nothing about palvin."""
    import warnings

    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=".*httpx2")
        from starlette.testclient import TestClient
    return TestClient(app, **kwargs)
