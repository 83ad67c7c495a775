"""Renderer choice, version text, node names, the shelf document and material application."""

import logging
import os
import subprocess
import unittest

from support import PluginTestCase, hdefereval, hou, plugin

KARMA, RS_PBR, RS, MANTRA = ("Karma (MaterialX)", "Redshift (OpenPBR)",
                             "Redshift (Standard \u2014 Legacy)", "Mantra")


class RendererChoice(PluginTestCase):
    def test_offered_renderers_follow_what_is_installed(self):
        cases = [
            ("no redshift", lambda: None, [KARMA, MANTRA]),
            ("redshift only", lambda: hou.install_redshift(openpbr_type=None), [KARMA, RS, MANTRA]),
            ("redshift with openpbr", hou.install_redshift, [KARMA, RS_PBR, RS, MANTRA]),
            ("openpbr found by scan", lambda: hou.install_redshift("redshift::LabOPENPBRSurface"),
             [KARMA, RS_PBR, RS, MANTRA]),
        ]
        for label, setup, buttons in cases:
            with self.subTest(label):
                hou.reset()
                setup()
                plugin._prompt_renderer()
                message = hou.ui.messages[-1]
                self.assertEqual(message["buttons"], tuple(buttons) + ("Cancel",))
                self.assertEqual(message["text"], "Which renderer would you like to use for material imports?")
                self.assertEqual(message["title"], "QOR - Select Renderer")
                self.assertEqual(message["default_choice"], 0)

    def test_answers_map_to_keys_and_cancel_or_odd_answers_to_karma(self):
        hou.install_redshift()
        for answer, key in ((0, "karma"), (1, "redshift_openpbr"), (2, "redshift"), (3, "mantra"),
                            (4, "karma"), (-1, "karma"), (None, "karma")):
            with self.subTest(answer=answer):
                hou.ui.answers = [answer]
                self.assertEqual(plugin._prompt_renderer(), key)

    def test_openpbr_probe(self):
        self.assertIsNone(plugin._rs_hou_openpbr_type())
        hou.install_redshift("redshift::openpbrmaterial")
        hou.install_type("redshift::OpenPBR", "Vop")
        self.assertEqual(plugin._rs_hou_openpbr_type(), "redshift::OpenPBR")

    def test_change_shader_stores_and_reports_the_choice(self):
        hou.ui.answers = [2]  # Cancel among karma, mantra
        plugin._selected_renderer = "mantra"
        plugin.change_shader()
        self.assertEqual(plugin._selected_renderer, "karma")
        message = hou.ui.messages[-1]
        self.assertEqual(message["text"], "Shader mode set to: Karma (MaterialX)\n\n"
                                          "This takes effect on the next material import.")
        self.assertEqual(message["title"], "QOR \u2014 Shader Mode")
        self.assertIs(message["severity"], hou.severityType.Message)
        self.assertTrue(self.log.has("Shader mode changed to: karma"))
        self.assertEqual(plugin._detect_renderer(), "karma")

    def test_prompt_errors_reach_the_caller(self):
        hou.ui.error = hou.Error("no UI")
        with self.assertRaises(hou.Error):
            plugin.change_shader()

    def test_version_text(self):
        self.assertEqual(plugin._get_houdini_version(), "20.5.487")
        hou.set_version((21, 0, 440))
        self.assertEqual(plugin._get_houdini_version(), "21.0.440")
        hou.set_version(None, hou.Error("no version"))
        self.assertEqual(plugin._get_houdini_version(), "unknown")


class Shelf(unittest.TestCase):
    def test_document_shape(self):
        self.assertEqual(len(plugin.SHELF_XML), 1083)
        self.assertEqual(plugin.SHELF_XML.count("\n"), 33)
        self.assertTrue(plugin.SHELF_XML.endswith("</shelfDocument>\n"))
        for tool in ("connect", "disconnect", "change_shader", "capture_to_qor"):
            self.assertIn("<![CDATA[\nimport qor_houdini_plugin\nqor_houdini_plugin.%s()\n]]></script>" % tool,
                          plugin.SHELF_XML)

    @unittest.skipUnless(os.environ.get("QOR_SHELF_PRINTER"), "the program's shelf printer is not built")
    def test_same_document_as_the_installer_writes(self):
        written = subprocess.run([os.environ["QOR_SHELF_PRINTER"]], check=True, capture_output=True).stdout
        self.assertEqual(written, plugin.SHELF_XML.encode("utf-8"))


class NodeNames(unittest.TestCase):
    def test_names(self):
        cases = [
            ("Brushed Steel 02", "Brushed_Steel_02"), ("4K Brick/Wall", "M_4K_Brick_Wall"),
            ("B\u00e9ton cir\u00e9", "B_ton_cir"), ("***", "QOR_Material"), ("  ", "QOR_Material"),
            ("", "QOR_Material"), (None, "QOR_Material"), ("2024 Oak", "M_2024_Oak"),
            ("a" * 70, "a" * 64), ("9" * 70, "M_" + "9" * 64), ("__x__", "x"),
            ("\u0661\u0662 Arabic digits", "Arabic_digits"), (42, "M_42"), (0, "M_0"),
        ]
        for value, expected in cases:
            with self.subTest(value=value):
                self.assertEqual(plugin._node_name(value), expected)


class ApplyMaterial(PluginTestCase):
    def payload(self, **extra):
        payload = {"material_id": "Bricks031", "textures": {"diffuse": self.texture("d.png")},
                   "metadata": {"name": "Red Brick", "category": "Brick", "resolution": "2K"}}
        payload.update(extra)
        return payload

    def test_karma_answers(self):
        cases = [(0, True, False), (1, True, True), (2, False, False), (7, True, False)]
        for answer, in_mat, in_stage in cases:
            with self.subTest(answer=answer):
                hou.reset()
                plugin._selected_renderer = "karma"
                hou.ui.answers = [answer]
                plugin._apply_material(self.payload())
                message = hou.ui.messages[-1]
                self.assertEqual(message["text"], "How would you like to import 'Red_Brick'?")
                self.assertEqual(message["buttons"], ("/mat Only", "LOPs + /mat", "Cancel"))
                self.assertEqual(message["title"], "QOR Material Import")
                self.assertEqual(hou.node("/mat/Red_Brick") is not None, in_mat)
                self.assertEqual(hou.node("/stage/qor_Red_Brick") is not None, in_stage)
        self.assertTrue(self.log.has("Applying material 'Red_Brick' with karma renderer"))

    def test_lops_library_follows_a_renamed_material(self):
        plugin._selected_renderer = "karma"
        hou.node("/mat").createNode("subnet", "Red_Brick")
        hou.ui.answers = [1]
        plugin._apply_material(self.payload())
        self.assertEqual(hou.node("/stage/qor_Red_Brick").parm("matnode1").eval(), "/mat/Red_Brick1")

    def test_renderer_is_asked_once_when_none_is_chosen(self):
        hou.ui.answers = [1]  # "Mantra" among karma, mantra
        plugin._apply_material(self.payload())
        plugin._apply_material(self.payload(metadata={"name": "Second"}))
        prompts = [m for m in hou.ui.messages if m["title"] == "QOR - Select Renderer"]
        self.assertEqual(len(prompts), 1)
        self.assertEqual(plugin._selected_renderer, "mantra")
        self.assertEqual(hou.node("/mat/Red_Brick").type().name(), "principledshader::2.0")
        self.assertIsNotNone(hou.node("/mat/Second"))

    def test_names_and_defaults(self):
        plugin._selected_renderer = "mantra"
        cases = [
            ({"material_id": "Bricks031", "metadata": {"name": ""}}, "Bricks031"),
            ({"material_id": "Bricks031"}, "Bricks031"),
            ({}, "unknown"),
            ({"material_id": "X1", "metadata": "not an object", "textures": ["not", "an object"]}, "X1"),
        ]
        for payload, name in cases:
            with self.subTest(payload=payload):
                plugin._apply_material(payload)
                self.assertIsNotNone(hou.node("/mat/" + name))

    def test_redshift_dispatch_and_failure_report(self):
        hou.install_redshift()
        plugin._selected_renderer = "redshift_openpbr"
        plugin._apply_material(self.payload())
        self.assertEqual(hou.node("/mat/Red_Brick/Red_Brick_surface").type().name(), "redshift::OpenPBRMaterial")
        plugin._selected_renderer = "redshift"
        plugin._apply_material(self.payload(metadata={"name": "Std"}))
        self.assertEqual(hou.node("/mat/Std/Std_surface").type().name(), "redshift::StandardMaterial")
        self.assertEqual(hou.ui.messages, [])

        hou.uninstall_type("redshift_vopnet")
        reason = "Check that Redshift is loaded and licensed in this session."
        for ui in (True, False):
            with self.subTest(ui=ui):
                hou.ui.messages = []
                hou.set_ui_available(ui)
                plugin._apply_material(self.payload())
                self.assertTrue(self.log.has("QOR could not build 'Red_Brick' for Redshift. " + reason, logging.ERROR))
                expected = [("QOR could not build 'Red_Brick' for Redshift.\n\n" + reason, "QOR",
                             hou.severityType.Error)] if ui else []
                self.assertEqual([(m["text"], m["title"], m["severity"]) for m in hou.ui.messages], expected)

        hou.set_ui_available(True)
        hou.ui.error = hou.Error("dialog broke")
        plugin._report_build_failure("X", "Redshift")  # swallowed

    def test_builder_error_goes_to_the_queue_and_the_next_material_builds(self):
        plugin._selected_renderer = "karma"
        hou.uninstall_type("mtlximage")
        hdefereval.executeDeferred(lambda: plugin._apply_material(self.payload()))
        hdefereval.executeDeferred(lambda: plugin._apply_material(self.payload(textures={}, metadata={"name": "Next"})))
        self.assertEqual(hdefereval.drain(), 2)
        self.assertEqual(len(hdefereval.errors), 1)
        self.assertIsNotNone(hou.node("/mat/Next"))
