"""QOR for Unreal Engine.

Run this file in Unreal Engine's Python console, then call connect(). It reads the settings
that the application writes to ue5_config.json. The bridge connection is not implemented
yet: connect() reports the settings it would use and answers False.
"""

import json
import os
import sys

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 9876

DEFAULT_SETTINGS = {
    "parent_material": "/Game/Materials/M_PBR_Master",
    "import_path": "/Game/QOR",
    "substrate_mode": "legacy",
    "parameter_names": {
        "diffuse": "Base Color",
        "roughness": "Roughness",
        "metalness": "Metallic",
        "normal": "Normal",
        "displacement": "Height",
    },
}


def _log(message):
    try:
        import unreal

        unreal.log(message)
    except ImportError:
        print(message)


def config_path():
    """Where the application keeps ue5_config.json for this user."""
    if sys.platform.startswith("win"):
        base = os.environ.get("LOCALAPPDATA") or os.path.expanduser("~\\AppData\\Local")
        return os.path.join(base, "Qorvane", "qor", "ue5_config.json")
    if sys.platform == "darwin":
        return os.path.expanduser("~/Library/Application Support/qor/ue5_config.json")
    base = os.environ.get("XDG_DATA_HOME") or os.path.expanduser("~/.local/share")
    return os.path.join(base, "qor", "ue5_config.json")


def load_settings(path=None):
    """The settings of ue5_config.json laid over the defaults; the defaults when unreadable."""
    settings = json.loads(json.dumps(DEFAULT_SETTINGS))
    try:
        with open(path or config_path(), encoding="utf-8") as handle:
            stored = json.load(handle)
    except (OSError, ValueError):
        return settings
    if not isinstance(stored, dict):
        return settings
    for key, value in stored.items():
        if key == "parameter_names" and isinstance(value, dict):
            settings["parameter_names"].update(
                {k: v for k, v in value.items() if isinstance(k, str) and isinstance(v, str)})
        elif key in DEFAULT_SETTINGS and isinstance(value, str):
            settings[key] = value
    return settings


def connect(host=DEFAULT_HOST, port=DEFAULT_PORT):
    """Not available yet: reports the settings that would be used and answers False."""
    settings = load_settings()
    _log("QOR: the bridge connection is not available yet (%s:%d, import path %s)."
         % (host, port, settings["import_path"]))
    return False
