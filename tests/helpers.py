import traceback


def entries(exc: BaseException) -> list[tuple[str, str]]:
    """The (file, name) pairs of an exception's traceback, outermost first."""
    return [(frame.filename, frame.name) for frame in traceback.extract_tb(exc.__traceback__)]


def palvin_entries(exc: BaseException) -> list[str]:
    """The names of the traceback entries that palvin's functions added."""
    return [name for filename, name in entries(exc) if filename.startswith("palvin/")]


def client_for(app, *, framework="starlette", **kwargs):
    """The test client of Starlette (or FastAPI's, which is the same) for an
    app. Importing it warns that the httpx it runs on is to be replaced by
    httpx2, which this environment lacks; the warning says nothing about
    palvin."""
    import importlib
    import warnings

    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=".*httpx2")
        module = importlib.import_module(f"{framework}.testclient")
    return module.TestClient(app, **kwargs)
