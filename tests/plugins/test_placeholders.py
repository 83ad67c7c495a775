"""The DCC plugin files shipped in qor_plugins compile and load outside their hosts."""

import importlib.machinery
import importlib.util
import json
import os
import pathlib
import sys
import tempfile
import types
import unittest
from unittest import mock

PLUGINS = pathlib.Path(os.environ.get(
    "QOR_PLUGINS_DIR", pathlib.Path(__file__).resolve().parents[2] / "qor_plugins"))


def load(path, name):
    loader = importlib.machinery.SourceFileLoader(name, str(path))
    module_spec = importlib.util.spec_from_loader(name, loader)
    module = importlib.util.module_from_spec(module_spec)
    loader.exec_module(module)
    return module


class PluginFiles(unittest.TestCase):
    def test_every_python_file_compiles(self):
        files = [p for p in PLUGINS.rglob("*") if p.suffix in (".py", ".pyp")]
        self.assertTrue(files)
        for path in files:
            with self.subTest(path=str(path)):
                compile(path.read_text(encoding="utf-8"), str(path), "exec")

    def test_maya_shelf_button_never_raises(self):
        plugin = load(PLUGINS / "maya" / "qor_maya_plugin.py", "qor_maya_plugin")
        self.assertFalse(plugin.create_shelf_button())  # no Maya at all

        failing = types.ModuleType("maya.cmds")
        failing.shelfTabLayout = mock.Mock(side_effect=RuntimeError("no UI"))
        mel = types.ModuleType("maya.mel")
        mel.eval = lambda text: "ShelfLayout"
        maya = types.ModuleType("maya")
        maya.cmds, maya.mel = failing, mel
        with mock.patch.dict(sys.modules, {"maya": maya, "maya.cmds": failing, "maya.mel": mel}):
            self.assertFalse(plugin.create_shelf_button())

    def test_blender_addon_registers_outside_blender(self):
        addon = load(PLUGINS / "blender" / "qor_blender_addon" / "__init__.py", "qor_blender_addon")
        self.assertEqual(addon.bl_info["blender"], (5, 0, 0))
        addon.register()
        addon.unregister()

    def test_c4d_plugin_loads_outside_cinema4d(self):
        plugin = load(PLUGINS / "c4d" / "qor_c4d_plugin.pyp", "qor_c4d_plugin")
        self.assertFalse(plugin.PluginMessage(0, None))

    def test_ue5_plugin_reads_its_settings(self):
        plugin = load(PLUGINS / "ue5" / "qor_ue5_plugin.py", "qor_ue5_plugin")
        with tempfile.TemporaryDirectory() as folder:
            config = pathlib.Path(folder) / "ue5_config.json"
            config.write_text(json.dumps({"import_path": "/Game/Mine",
                                          "parameter_names": {"ao": "Ambient Occlusion"}}),
                              encoding="utf-8")
            settings = plugin.load_settings(str(config))
            self.assertEqual(settings["import_path"], "/Game/Mine")
            self.assertEqual(settings["parent_material"], "/Game/Materials/M_PBR_Master")
            self.assertEqual(settings["parameter_names"]["ao"], "Ambient Occlusion")
            self.assertEqual(settings["parameter_names"]["diffuse"], "Base Color")

            config.write_text("[1, 2", encoding="utf-8")
            self.assertEqual(plugin.load_settings(str(config)), plugin.DEFAULT_SETTINGS)

            with mock.patch.object(plugin, "config_path", return_value=str(config)):
                self.assertFalse(plugin.connect())


if __name__ == "__main__":
    unittest.main()
