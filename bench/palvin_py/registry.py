# palvin's CustomErrorCode, run as palvin_py.registry (plain Python either way).
from . import _adopt_companion

_adopt_companion(globals())
del _adopt_companion
