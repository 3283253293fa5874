"""The web frameworks' test clients, as the HTTP tests use them."""

from __future__ import annotations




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
