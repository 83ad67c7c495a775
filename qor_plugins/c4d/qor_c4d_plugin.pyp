"""QOR for Cinema 4D.

Loaded by Cinema 4D from its plugins folder. The bridge connection is not implemented yet:
the plugin only announces itself in the console when Cinema 4D has started.
"""

PLUGIN_NAME = "QOR"
_STARTED_MESSAGE = "QOR: the bridge connection is not available yet."

try:
    import c4d
except ImportError:  # outside Cinema 4D
    c4d = None


def PluginMessage(id, data):
    if c4d is not None and id == getattr(c4d, "C4DPL_PROGRAM_STARTED", None):
        print(_STARTED_MESSAGE)
        return True
    return False
