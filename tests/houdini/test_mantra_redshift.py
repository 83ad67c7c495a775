"""Mantra principled shaders and Redshift Standard and OpenPBR networks."""

import logging

from support import PluginTestCase, hou, plugin


class Mantra(PluginTestCase):
    def test_texture_parameters_and_toggles(self):
        textures = {
            "diffuse": self.texture("d.png"), "roughness": self.texture("r.png"),
            "metalness": self.texture("m.png"), "normal": self.texture("n.png"),
            "emission": self.texture("e.png"), "displacement": self.texture("h.png"),
            "ao": self.texture("ao.png"), "opacity": self.texture("o.png"),
        }
        defaults = hou._principled_parms()
        plugin._build_mantra("Oak", textures)

        shader = hou.node("/mat/Oak")
        self.assertEqual(shader.type().name(), "principledshader::2.0")
        changed = {k: v for k, v in shader.parm_values().items() if defaults[k] != v}
        self.assertEqual(changed, {
            "basecolor_texture": textures["diffuse"], "basecolor_useTexture": 1,
            "rough_texture": textures["roughness"], "rough_useTexture": 1,
            "metallic_texture": textures["metalness"], "metallic_useTexture": 1,
            "baseNormal_texture": textures["normal"], "baseNormal_useTexture": 1,
            "baseBumpAndNormal_type": "normal",
            "emitcolor_texture": textures["emission"], "emitcolor_useTexture": 1, "emitint": 1.0,
            "dispTex_texture": textures["displacement"], "dispTex_enable": 1,
        })
        self.assertEqual(shader.flags, {})
        self.assertTrue(self.log.has("Built Mantra material 'Oak' in /mat"))

    def test_empty_or_missing_textures_leave_defaults(self):
        hou.node("/mat").destroy()
        plugin._build_mantra("Bare", {"diffuse": self.missing("d.png"), "roughness": ""})
        shader = hou.node("/mat/Bare")
        self.assertEqual(shader.parm_values(), hou._principled_parms())
        self.assertTrue(self.log.has("Built Mantra material 'Bare' in /mat"))

    def test_legacy_shader_and_no_shader(self):
        hou.uninstall_type("principledshader::2.0")
        plugin._build_mantra("Old", {})
        self.assertEqual(hou.node("/mat/Old").type().name(), "principledshader")
        self.assertTrue(self.log.has("Failed to create principledshader \u2014 trying legacy name", logging.ERROR))

        hou.uninstall_type("principledshader")
        plugin._build_mantra("None", {})
        self.assertIsNone(hou.node("/mat/None"))
        self.assertTrue(self.log.has("Could not create Mantra principled shader", logging.ERROR))
        self.assertFalse(self.log.has("Built Mantra material 'None' in /mat"))

    def test_a_shader_without_one_parameter_keeps_the_others(self):
        hou.install_type("principledshader::2.0", "Shop",
                         parms={k: v for k, v in hou._principled_parms().items() if k != "rough_texture"})
        plugin._build_mantra("Part", {"roughness": self.texture("r.png"), "diffuse": self.texture("d.png")})
        shader = hou.node("/mat/Part")
        self.assertEqual(shader.parm("basecolor_useTexture").eval(), 1)
        self.assertEqual(shader.parm("rough_useTexture").eval(), 0)
        errors = [r for r in self.log.records if r.levelno == logging.ERROR]
        self.assertEqual([r.getMessage() for r in errors], ["Failed to set Mantra roughness texture for 'Part'"])
        self.assertIsNotNone(errors[0].exc_info)


class RedshiftStandard(PluginTestCase):
    def setUp(self):
        super().setUp()
        hou.install_redshift()

    def test_network_wiring(self):
        textures = {
            "diffuse": self.texture("d.png"), "roughness": self.texture("r.png"),
            "metalness": self.texture("m.png"), "normal": self.texture("n.png"),
            "displacement": self.texture("h.png"), "ao": self.texture("ao.png"),
            "emission": self.texture("e.png"), "opacity": self.missing("o.png"),
        }
        container = plugin._build_redshift_hou("Oak", textures)

        self.assertEqual(container.path(), "/mat/Oak")
        self.assertEqual(container.type().name(), "redshift_vopnet")
        names = [c.name() for c in container.children()]
        self.assertEqual(names.count("redshift_material1"), 1)
        self.assertNotIn("Oak_opacity", names)
        surface = container.node("Oak_surface")
        self.assertEqual(surface.type().name(), "redshift::StandardMaterial")
        self.assertEqual(surface.input_connections(), {
            "base_color": ("Oak_diffuse", 0), "refl_roughness": ("Oak_roughness", 0),
            "metalness": ("Oak_metalness", 0), "bump_input": ("Oak_normal1", 0),
            "overall_color": ("Oak_ao", 0),
        })
        # The normal map asks for the sampler's name, so the host numbers it.
        normal_map = container.node("Oak_normal1")
        self.assertEqual(normal_map.type().name(), "redshift::NormalMap")
        self.assertEqual(normal_map.input_connections(), {"tex0": ("Oak_normal", 0)})
        self.assertEqual(container.node("Oak_normal").parm("tex0").eval(), textures["normal"])
        self.assertEqual(container.node("redshift_material1").input_connections(),
                         {"Surface": ("Oak_surface", 0), "Displacement": ("Oak_disp", 0)})
        self.assertEqual(container.node("Oak_disp").input_connections(), {"texMap": ("Oak_displacement", 0)})
        emission = container.node("Oak_emission")
        self.assertEqual(emission.parm("tex0").eval(), textures["emission"])
        self.assertEqual(emission.input_connections(), {})
        self.assertTrue(self.log.has("Skipping unsupported RS texture type: emission", logging.DEBUG))
        self.assertEqual(container.laid_out, 1)
        self.assertTrue(self.log.has("Built Redshift material 'Oak' in /mat"))

    def test_second_candidate_inputs_and_missing_inputs(self):
        hou.install_type("redshift::StandardMaterial", "Vop",
                         inputs=("diffuse_color", "reflection_roughness", "coat_color"))
        container = plugin._build_redshift_hou("Alt", {
            "diffuse": self.texture("d.png"), "roughness": self.texture("r.png"),
            "ao": self.texture("ao.png"), "metalness": self.texture("m.png"),
        })
        self.assertEqual(container.node("Alt_surface").input_connections(), {
            "diffuse_color": ("Alt_diffuse", 0), "reflection_roughness": ("Alt_roughness", 0),
            "coat_color": ("Alt_ao", 0),
        })
        self.assertTrue(self.log.has("Could not find RS input metalness on /mat/Alt/Alt_surface "
                                     "(tried: ['metalness', 'metallic'])", logging.WARNING))

    def test_failures(self):
        hou.uninstall_type("redshift::StandardMaterial")
        self.assertIsNone(plugin._build_redshift_hou("Gone", {}))
        self.assertIsNone(hou.node("/mat/Gone"))
        self.assertTrue(self.log.has("Could not create redshift::StandardMaterial in 'Gone' \u2014 is "
                                     "Redshift fully loaded and licensed?", logging.ERROR))

        hou.uninstall_type("redshift_vopnet")
        self.assertIsNone(plugin._build_redshift_hou("Gone", {}))
        self.assertTrue(self.log.has("Redshift VOP network creation failed \u2014 is Redshift loaded?",
                                     logging.ERROR))

    def test_connection_error_is_logged_and_the_next_texture_follows(self):
        hou.uninstall_type("redshift::NormalMap")
        container = plugin._build_redshift_hou("Err", {"normal": self.texture("n.png"),
                                                       "diffuse": self.texture("d.png")})
        self.assertEqual(container.node("Err_surface").input_connections(), {"base_color": ("Err_diffuse", 0)})
        errors = [r for r in self.log.records if r.levelno == logging.ERROR]
        self.assertEqual([r.getMessage() for r in errors], ["Failed to connect normal texture in RS material 'Err'"])
        self.assertIsNotNone(errors[0].exc_info)

    def test_empty_set_gives_surface_and_output_and_creates_mat(self):
        hou.node("/mat").destroy()
        hou.install_type("redshift_vopnet", "Shop")
        container = plugin._build_redshift_hou("Bare", {"diffuse": "", "roughness": self.missing("r.png")})
        self.assertEqual(hou.node("/mat").type().name(), "matnet")
        self.assertEqual(sorted(c.name() for c in container.children()), ["Bare_surface", "redshift_material1"])
        self.assertEqual(container.node("redshift_material1").input_connections(), {"Surface": ("Bare_surface", 0)})


class RedshiftOpenPBR(PluginTestCase):
    def test_network_wiring(self):
        hou.install_redshift()
        textures = {"diffuse": self.texture("d.png"), "roughness": self.texture("r.png"),
                    "metalness": self.texture("m.png"), "normal": self.texture("n.png"),
                    "ao": self.texture("ao.png")}
        container = plugin._build_redshift_openpbr_hou("Pbr", textures)
        surface = container.node("Pbr_surface")
        self.assertEqual(surface.type().name(), "redshift::OpenPBRMaterial")
        self.assertEqual(surface.input_connections(), {
            "base_color": ("Pbr_diffuse", 0), "specular_roughness": ("Pbr_roughness", 0),
            "base_metalness": ("Pbr_metalness", 0), "geometry_normal": ("Pbr_normal1", 0),
        })
        self.assertTrue(self.log.has("Skipping unsupported RS OpenPBR texture type: ao", logging.DEBUG))
        self.assertTrue(self.log.has("Built Redshift OpenPBR material 'Pbr' in /mat"))

    def test_scanned_type_name_is_used(self):
        hou.install_redshift(openpbr_type="redshift::MyOpenPbrSurface")
        container = plugin._build_redshift_openpbr_hou("Scan", {})
        self.assertEqual(container.node("Scan_surface").type().name(), "redshift::MyOpenPbrSurface")

    def test_falls_back_to_standard_and_leaves_no_container(self):
        hou.install_redshift(openpbr_type=None)
        container = plugin._build_redshift_openpbr_hou("Back", {"diffuse": self.texture("d.png")})
        self.assertEqual([c.name() for c in hou.node("/mat").children()], ["Back"])
        self.assertEqual(container.node("Back_surface").type().name(), "redshift::StandardMaterial")
        self.assertTrue(self.log.has("Redshift OpenPBR VOP unavailable (no OpenPBR VOP in this session) "
                                     "\u2014 falling back to StandardMaterial", logging.WARNING))

        hou.uninstall_type("redshift::StandardMaterial")
        self.assertIsNone(plugin._build_redshift_openpbr_hou("Never", {}))
        self.assertEqual([c.name() for c in hou.node("/mat").children()], ["Back"])
