"""Ulmara: the devices of an ultra-wideband real-time locating system from Python.

    import ulmara
    d = ulmara.Device()
    d.open("tcp://10.0.0.7", connect_timeout=2.0, call_timeout=1.0)
    print(d.GetTime().udwTime)

Every command of the device is a method of Device (blocking, the GIL
released) and a NameAsync coroutine form; answers are objects of
ulmara.answers with the values as attributes plus flag and relay; failures
raise ulmara.Error subclasses.
"""

from ._ulmara import *  # noqa: F401,F403
from ._ulmara import answers  # noqa: F401
from . import _ulmara

__all__ = [name for name in dir(_ulmara) if not name.startswith("_")]
__version__ = "%d.%d.%d.%d" % _ulmara.library_version()
