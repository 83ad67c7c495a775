"""Capturing a selected Houdini material and sending it to the application."""

import json
import logging
import socket

from support import FakeBridge, PluginTestCase, free_port, hou, plugin


class CaptureReading(PluginTestCase):
    def node(self, parms, name="wood", category="Shop"):
        hou.install_type("test_shader_" + name, category, parms=parms)
        return hou.node("/mat").createNode("test_shader_" + name, name)

    def test_reading_table(self):
        tex = self.texture("d.png")
        rs = self.texture("rs.png")
        nan, inf = float("nan"), float("inf")
        cases = [
            ("texture beats colour", {"basecolor_texture": tex, "basecolorr": 0.5, "basecolorg": 0.4,
                                      "basecolorb": 0.3, "basecolor": 0.9},
             {"diffuse": tex}, {}),
            ("missing texture gives colour", {"basecolor_texture": self.missing("d.png"), "basecolor": 0.9,
                                              "basecolorr": 0.5, "basecolorg": 0.4, "basecolorb": 1},
             {}, {"diffuse": [0.5, 0.4, 1.0]}),
            ("scalar without colour", {"rough": 0.35, "roughg": 1.0}, {}, {"roughness": 0.35}),
            ("integer becomes float", {"metallic": 1}, {}, {"metalness": 1.0}),
            ("second texture row wins", {"basecolor_texture": tex, "RS_MATERIAL_DIFFUSECOLOR": rs},
             {"diffuse": rs}, {}),
            ("numeric texture parameter", {"refl_roughness": 0.2, "rough": 0.5}, {}, {"roughness": 0.5}),
            ("texture parameters that are not files", {"rough_texture": "", "metallic_texture": str(self.tmp)},
             {}, {}),
            ("text value is no number", {"rough": "0.5"}, {}, {}),
            ("no parameters", {}, {}, {}),
            ("non-finite values are left out", {"rough": nan, "metallic": 0.25, "metallicr": 1.0,
                                                "metallicg": inf, "metallicb": 0.0, "emitcolor": -inf},
             {}, {"metalness": 0.25}),
            ("fill order", {"emitcolor": 2, "basecolorr": 0.1, "basecolorg": 0.2, "basecolorb": 0.3,
                            "metallic": 0.0, "emitcolor_texture": tex},
             {"emission": tex}, {"diffuse": [0.1, 0.2, 0.3], "metalness": 0.0}),
        ]
        for number, (label, parms, textures, params) in enumerate(cases):
            with self.subTest(label):
                got_textures, got_params = plugin._capture_houdini_material(self.node(parms, "n%d" % number))
                self.assertEqual((got_textures, got_params), (textures, params))
                self.assertEqual(list(got_textures), list(textures))
                self.assertEqual(list(got_params), list(params))
                for value in got_params.values():
                    for item in value if isinstance(value, list) else [value]:
                        self.assertIs(type(item), float)
        self.assertEqual(plugin._capture_houdini_material(None), ({}, {}))

    def test_value_errors_are_ignored_but_texture_errors_are_not(self):
        node = self.node({"rough": 0.5, "basecolorr": 0.1, "basecolorg": 0.2, "basecolorb": 0.3})
        node.parm("basecolorg").eval_error = hou.Error("bad expression")
        node.parm("rough").eval_error = hou.Error("bad expression")
        self.assertEqual(plugin._capture_houdini_material(node), ({}, {}))

        broken = self.node({"basecolor_texture": "x"}, "broken")
        broken.parm("basecolor_texture").eval_error = hou.Error("bad expression")
        with self.assertRaises(hou.Error):
            plugin._capture_houdini_material(broken)


class Capture(PluginTestCase):
    def setUp(self):
        super().setUp()
        self.bridge = FakeBridge()
        self.addCleanup(self.bridge.close)

    def connect(self, answer=0):
        hou.ui.answers = [answer]
        plugin.connect("127.0.0.1", self.bridge.port)
        self.assertTrue(plugin.is_connected())
        return self.bridge.accept()

    def next_capture(self):
        while True:
            number, body = self.bridge.next_frame()
            self.assertIsNotNone(body)
            if json.loads(body)["command"] == "capture_material":
                return body

    def test_selected_material_is_sent_as_one_frame(self):
        self.connect()
        hou.ui.messages = []
        tex = self.texture("d.png")
        shader = hou.node("/mat").createNode("principledshader::2.0", "Pierre_\u00e9")
        shader.parm("basecolor_texture").set(tex)
        metal = hou.node("/mat").createNode("subnet", "metal")  # under /mat, not of the SHOP category
        hou.select([metal, shader])

        plugin.capture_to_qor()

        body = self.next_capture()
        expected = ('{"command": "capture_material", "payload": {"name": "Pierre_\\u00e9", "renderer": "karma", '
                    '"textures": {"diffuse": %s}, "params": {"roughness": 0.3, "metalness": 0.0, '
                    '"emission": [0.0, 0.0, 0.0]}}}' % json.dumps(tex))
        self.assertEqual(body.decode("ascii"), expected)
        self.assertTrue(self.log.has("Sent capture_material to QOR: Pierre_\u00e9 (1 textures, 3 params)"))
        self.assertEqual([(m["text"], m["title"]) for m in hou.ui.messages],
                         [("Material 'Pierre_\u00e9' sent to QOR (1 textures).\nSwitch to QOR to review and import.",
                           "QOR Capture")])

    def test_node_choice(self):
        self.connect(answer=1)  # mantra
        hou.install_type("material_x", "Vop")
        deep = hou.node("/obj").createNode("matnet", "matnet1").createNode("material_x", "metal")
        geo = hou.node("/obj").createNode("geo", "geo1")
        hou.select([geo, deep])
        plugin.capture_to_qor()
        payload = json.loads(self.next_capture())["payload"]
        self.assertEqual((payload["name"], payload["renderer"], payload["textures"], payload["params"]),
                         ("metal", "mantra", {}, {}))
        self.assertEqual(hou.ui.messages[-1]["text"],
                         "Material 'metal' sent to QOR (0 textures).\nSwitch to QOR to review and import.")

        hou.select([geo])
        plugin.capture_to_qor()
        self.assertEqual((hou.ui.messages[-1]["text"], hou.ui.messages[-1]["title"]),
                         ("No material node selected.\n\nSelect a material node in the Material Palette or /mat.",
                          "QOR Capture"))

    def test_each_renderers_network_can_be_captured(self):
        hou.install_redshift()
        self.connect()
        tex = self.texture("d.png")
        cases = [
            ("mantra", lambda: (plugin._build_mantra("M", {"diffuse": tex}), hou.node("/mat/M"))[1],
             "M", {"diffuse": tex}),
            ("karma", lambda: plugin._build_karma("K", {"diffuse": tex}), "K", {}),
            ("redshift", lambda: plugin._build_redshift_hou("R", {"diffuse": tex}), "R", {}),
            ("redshift_openpbr", lambda: plugin._build_redshift_openpbr_hou("P", {}), "P", {}),
        ]
        for renderer, build, name, textures in cases:
            with self.subTest(renderer):
                plugin._selected_renderer = renderer
                top = build()
                # A node inside the network is selected first; the material's top node is found.
                inner = top.children()[0] if top.children() else top
                hou.select([inner, top] if top.type().category() == hou.shopNodeTypeCategory() else [top])
                plugin.capture_to_qor()
                payload = json.loads(self.next_capture())["payload"]
                self.assertEqual((payload["name"], payload["renderer"], payload["textures"]),
                                 (name, renderer, textures))

    def test_send_failure_is_reported(self):
        # The application went away between the connected test and the send.
        ours, theirs = socket.socketpair()
        self.addCleanup(ours.close)
        theirs.close()
        ours.shutdown(socket.SHUT_WR)
        plugin._running, plugin._client_socket = True, ours
        hou.select([hou.node("/mat").createNode("principledshader::2.0", "wood")])
        plugin.capture_to_qor()
        plugin._running = False
        message = hou.ui.messages[-1]
        self.assertTrue(message["text"].startswith("Failed to send to QOR: "), message["text"])
        self.assertEqual(message["title"], "QOR Capture")
        self.assertEqual(len(hou.ui.messages), 1)
        self.assertTrue(any(line.startswith("Failed to send capture_material: ")
                            for line in self.log.lines(logging.ERROR)))


class Reconnect(PluginTestCase):
    def prompt_texts(self):
        return [(m["text"], m["title"]) for m in hou.ui.messages]

    NOT_RUNNING = ("Qorvane is not running.\n\nPlease open QOR and click Retry.", "QOR Not Running")

    def test_application_reachable_reconnects_and_captures(self):
        bridge = FakeBridge()
        self.addCleanup(bridge.close)
        plugin._port = bridge.port
        hou.select([hou.node("/mat").createNode("principledshader::2.0", "wood")])
        hou.ui.answers = [1]  # mantra
        plugin.capture_to_qor()
        self.assertTrue(plugin.is_connected())
        # The probe's own connection closes at once; the real one says hello, then captures.
        commands = []
        while "capture_material" not in commands:
            number, message = bridge.next_message()
            if message is not None:
                commands.append(message["command"])
        self.assertEqual(commands, ["hello", "capture_material"])
        self.assertEqual(hou.ui.messages[0]["title"], "QOR - Select Renderer")
        self.assertEqual(hou.ui.messages[-1]["title"], "QOR Capture")

    def test_not_running(self):
        plugin._port = free_port()
        cases = [("cancel", [1], [self.NOT_RUNNING]),
                 ("retry fails", [0, 0, 0], [self.NOT_RUNNING, ("Could not connect to Qorvane.", "QOR")])]
        for label, answers, texts in cases:
            with self.subTest(label):
                hou.ui.messages = []
                hou.ui.answers = list(answers)
                ran = []
                plugin._reconnect_or_prompt(lambda: ran.append(1))
                # A failed probe shows the prompt without asking for the renderer first.
                shown = [t for t in self.prompt_texts() if t[1] != "QOR - Select Renderer"]
                self.assertEqual(shown, texts)
                self.assertEqual(ran, [])
        prompt = [m for m in hou.ui.messages if m["title"] == "QOR Not Running"][0]
        self.assertEqual((prompt["buttons"], prompt["default_choice"]), (("Retry", "Cancel"), 0))

    def test_retry_after_starting_the_application(self):
        port = free_port()
        plugin._port = port
        servers = []

        def start_application(message):
            if message["title"] == "QOR Not Running":
                server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                server.bind(("127.0.0.1", port))
                server.listen(1)
                servers.append(server)

        hou.ui.on_message = start_application
        hou.ui.answers = [0, 0]  # Retry, then karma
        ran = []
        plugin._reconnect_or_prompt(lambda: ran.append(plugin.is_connected()))
        self.assertEqual(ran, [True])
        self.assertEqual([m["title"] for m in hou.ui.messages], ["QOR Not Running", "QOR - Select Renderer"])
        plugin.disconnect()
        servers[0].close()
