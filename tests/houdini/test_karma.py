"""Karma MaterialX networks in /mat and the material library in /stage."""

import logging

from support import PluginTestCase, hou, plugin, voptoolutils


def types_by_name(node):
    return {c.name(): c.type().name() for c in node.children()}


class KarmaBuilder(PluginTestCase):
    def test_voptoolutils_builder_gets_textures_wired_into_its_own_surface(self):
        textures = {
            "diffuse": self.texture("d.png"), "roughness": self.texture("r.png"),
            "metalness": self.texture("m.png"), "emission": self.texture("e.png"),
            "normal": self.texture("n.png"), "displacement": self.texture("h.png"),
            "ao": self.texture("ao.png"), "opacity": self.texture("o.png"),
        }
        builder = plugin._build_karma("Oak", textures)

        self.assertEqual(builder.path(), "/mat/Oak")
        self.assertEqual(voptoolutils.calls[0]["mask"], "karma_mask")
        self.assertEqual(voptoolutils.calls[0]["folder_label"], "Karma Material Builder")
        self.assertIs(voptoolutils.calls[0]["destination_node"], hou.node("/mat"))
        self.assertTrue(builder.flags[hou.nodeFlag.Material])
        self.assertEqual(types_by_name(builder), {
            "mtlxstandard_surface": "mtlxstandard_surface", "mtlxdisplacement": "mtlxdisplacement",
            "surface_output": "subnetconnector", "displacement_output": "subnetconnector",
            "displacement_output1": "subnetconnector",
            "Oak_diffuse": "mtlximage", "Oak_roughness": "mtlximage", "Oak_metalness": "mtlximage",
            "Oak_emission": "mtlximage", "Oak_normal": "mtlximage", "Oak_normalmap": "mtlxnormalmap",
            "Oak_displacement": "mtlximage",
        })
        surface = builder.node("mtlxstandard_surface")
        self.assertEqual(surface.input_connections(), {
            "base_color": ("Oak_diffuse", 0), "specular_roughness": ("Oak_roughness", 0),
            "metalness": ("Oak_metalness", 0), "emission_color": ("Oak_emission", 0),
            "normal": ("Oak_normalmap", 0),
        })
        signatures = {n: builder.node(n).parm("signature").eval()
                      for n in ("Oak_diffuse", "Oak_roughness", "Oak_metalness", "Oak_emission",
                                "Oak_normal", "Oak_displacement")}
        self.assertEqual(signatures, {"Oak_diffuse": "color3", "Oak_roughness": "float",
                                      "Oak_metalness": "float", "Oak_emission": "color3",
                                      "Oak_normal": "vector3", "Oak_displacement": "float"})
        self.assertEqual(builder.node("Oak_diffuse").parm("file").eval(), textures["diffuse"])
        self.assertEqual(builder.node("Oak_normalmap").input_connections(), {"in": ("Oak_normal", 0)})
        self.assertEqual(builder.node("mtlxdisplacement").input_connections(),
                         {"displacement": ("Oak_displacement", 0)})
        self.assertEqual(builder.node("surface_output").input_connections(),
                         {"input": ("mtlxstandard_surface", 0)})
        # A connector output gets a new displacement connector, even beside the existing one.
        extra = builder.node("displacement_output1")
        self.assertEqual(extra.parm_values(), {"connectorkind": 1, "parmname": "displacement",
                                               "parmlabel": "Displacement", "parmtype": 24})
        self.assertEqual(extra.input_connections(), {"input": ("mtlxdisplacement", 0)})
        self.assertEqual(builder.laid_out, 1)
        self.assertTrue(self.log.has("Created Karma material via voptoolutils for 'Oak'"))
        self.assertTrue(self.log.has("Built Karma material 'Oak' in /mat"))

    def test_missing_or_empty_texture_paths_are_skipped(self):
        builder = plugin._build_karma("Bare", {"diffuse": "", "roughness": self.missing("r.png"),
                                               "metalness": str(self.tmp), "normal": None})
        self.assertEqual(sorted(types_by_name(builder)), [
            "displacement_output", "mtlxdisplacement", "mtlxstandard_surface", "surface_output"])

    def test_builder_types_are_tried_in_order_when_voptoolutils_fails(self):
        for mode in ("raise", "none"):
            with self.subTest(mode=mode):
                hou.reset()
                voptoolutils.reset()
                voptoolutils.mode = mode
                hou.install_karma_builder("karmamaterial")
                builder = plugin._build_karma("Tile", {})
                self.assertEqual(builder.type().name(), "karmamaterial")
                self.assertEqual(builder.created_with, {"run_init_scripts": True, "load_contents": True})
                self.assertEqual(len(hou.node("/mat").children()), 1)
        self.assertTrue(self.log.has("voptoolutils._setupMtlXBuilderSubnet failed: builder set-up failed",
                                     logging.DEBUG))
        self.assertTrue(self.log.has("Could not create karmamaterialbuilder: Invalid node type name: "
                                     "karmamaterialbuilder", logging.DEBUG))
        self.assertTrue(self.log.has("Created karmamaterial node 'Tile'"))

    def test_subnet_fallback_without_any_builder_and_without_mat(self):
        voptoolutils.mode = "raise"
        hou.node("/mat").destroy()
        hou._refused_generic_flag.add("subnet")

        builder = plugin._build_karma("Plain", {"diffuse": self.texture("d.png")})

        mat = hou.node("/mat")
        self.assertEqual(mat.type().name(), "matnet")
        self.assertEqual(builder.path(), "/mat/Plain")
        self.assertEqual(builder.type().name(), "subnet")
        self.assertEqual(builder.color, (0.3, 0.5, 0.8))
        self.assertTrue(builder.flags["material"])
        connector = builder.node("surface_output")
        self.assertEqual(connector.parm_values(), {"connectorkind": 1, "parmname": "surface",
                                                   "parmlabel": "Surface", "parmtype": 24})
        self.assertEqual(connector.input_connections(), {"input": ("Plain_surface", 0)})
        self.assertEqual(builder.node("Plain_surface").input_connections(),
                         {"base_color": ("Plain_diffuse", 0)})
        self.assertTrue(self.log.has("No Karma material builder available \u2014 using subnet with "
                                     "MaterialX nodes (standard for Houdini 21+)"))
        self.assertTrue(self.log.has("Created subnetconnector outputs for 'Plain'"))

    def test_builder_that_refuses_materialx_nodes_is_replaced_by_a_subnet(self):
        voptoolutils.mode = "none"
        hou.install_type("karmamaterialbuilder", "Vop",
                         children=(("subnetconnector", "surface_output"),),
                         child_rule=lambda t: "no MaterialX here" if t.startswith("mtlx") else None)
        builder = plugin._build_karma("Swap", {"displacement": self.texture("h.png")})

        self.assertEqual([c.name() for c in hou.node("/mat").children()], ["Swap"])
        self.assertEqual(builder.type().name(), "subnet")
        self.assertEqual(builder.color, (0.3, 0.5, 0.8))
        # The replaced builder's output node is forgotten: a fresh connector is made.
        self.assertEqual(builder.node("surface_output").input_connections(), {"input": ("Swap_surface", 0)})
        self.assertEqual(builder.node("Swap_disp").input_connections(),
                         {"displacement": ("Swap_displacement", 0)})
        self.assertEqual(builder.node("displacement_output").input_connections(),
                         {"input": ("Swap_disp", 0)})
        self.assertTrue(self.log.has("karmamaterialbuilder does not support MaterialX VOPs \u2014 "
                                     "replacing with subnet", logging.WARNING))

    def test_collect_fallback_and_displacement_into_collect(self):
        voptoolutils.mode = "raise"
        hou.uninstall_type("subnetconnector")
        for inputs, wired in ((("surface", "displacement", "volume"), "displacement"),
                              (("input1", "input2", "input3"), "input2")):
            with self.subTest(inputs=inputs):
                hou.install_type("collect", "Vop", inputs=inputs)
                name = "C" + wired
                builder = plugin._build_karma(name, {"displacement": self.texture("h.png")})
                collect = builder.node("material_output")
                self.assertEqual(collect.type().name(), "collect")
                connections = collect.input_connections()
                self.assertEqual(connections[inputs[0]], (name + "_surface", 0))
                self.assertEqual(connections[wired], (name + "_disp", 0))
                self.assertTrue(self.log.has("Created collect VOP as output fallback for '%s'" % name))

    def test_no_output_at_all_still_builds_the_material(self):
        voptoolutils.mode = "raise"
        hou.uninstall_type("subnetconnector")
        hou.uninstall_type("collect")
        builder = plugin._build_karma("Loose", {"roughness": self.texture("r.png")})
        self.assertEqual(builder.node("Loose_surface").input_connections(),
                         {"specular_roughness": ("Loose_roughness", 0)})
        self.assertTrue(self.log.has("No output collector for 'Loose' \u2014 material is built but may "
                                     "need manual output wiring", logging.WARNING))

    def test_missing_materialx_image_type_stops_the_build(self):
        hou.uninstall_type("mtlximage")
        with self.assertRaises(hou.OperationFailed):
            plugin._build_karma("Half", {"diffuse": self.texture("d.png")})
        self.assertIsNotNone(hou.node("/mat/Half"))

    def test_name_clash_keeps_both_networks_and_stage_points_at_the_real_node(self):
        first = plugin._build_karma("Oak", {})
        second = plugin._build_karma("Oak", {})
        self.assertEqual((first.path(), second.path()), ("/mat/Oak", "/mat/Oak1"))

        plugin._build_karma_lops("Oak", second.path())
        library = hou.node("/stage/qor_Oak")
        self.assertEqual(library.type().name(), "materiallibrary")
        self.assertEqual(library.parm("materials").eval(), 1)
        self.assertEqual(library.parm("matnode1").eval(), "/mat/Oak1")
        self.assertTrue(library.flags["display"])
        self.assertTrue(self.log.has("Created LOPs materiallibrary for 'Oak' in /stage"))


class KarmaLops(PluginTestCase):
    def test_stage_is_created_when_missing(self):
        hou.node("/stage").destroy()
        plugin._build_karma_lops("Brick")
        self.assertEqual(hou.node("/stage").type().name(), "lopnet")
        self.assertEqual(hou.node("/stage/qor_Brick").parm("matnode1").eval(), "/mat/Brick")

    def test_library_failure_is_logged_and_leaves_mat_alone(self):
        hou.uninstall_type("materiallibrary")
        plugin._build_karma("Brick", {})
        plugin._build_karma_lops("Brick")
        self.assertIsNotNone(hou.node("/mat/Brick"))
        errors = [r for r in self.log.records if r.levelno == logging.ERROR]
        self.assertEqual([r.getMessage() for r in errors],
                         ["Failed to create materiallibrary LOP \u2014 material is still available in /mat"])
        self.assertIsNotNone(errors[0].exc_info)
