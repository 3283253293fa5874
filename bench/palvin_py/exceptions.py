# palvin's exception classes, run as palvin_py.exceptions: their relative
# import of ``.codes`` then resolves to the plain-Python ErrorCode.
from . import _adopt_companion

_adopt_companion(globals())
del _adopt_companion
