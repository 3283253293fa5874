"""palvin: error codes, exception dispatch and uniform results for services
that call an image-generation back end.

The package's modules are imported one by one (``palvin.codes``,
``palvin.handler``, ``palvin.result``, ``palvin.exceptions``,
``palvin.registry``); importing the package itself loads none of them.
"""

__version__ = "0.1.0"
