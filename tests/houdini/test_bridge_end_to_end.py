"""The client against the program's real bridge server, run by qor_bridge_harness."""

import json
import os
import queue
import subprocess
import threading
import time
import unittest
from unittest import mock

from support import PluginTestCase, hdefereval, hou, plugin, wait_until

HARNESS = os.environ.get("QOR_BRIDGE_HARNESS")


class Harness:
    def __init__(self, *args):
        self.process = subprocess.Popen([HARNESS, "0", *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        self.events = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        self.port = self.expect("started")["port"]

    def _read(self):
        for line in self.process.stdout:
            self.events.put(json.loads(line))
        self.events.put(None)

    def expect(self, name, timeout=10.0, **fields):
        """The next event called `name` whose fields match; other events are passed over."""
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError("no %s event %r; seen %r" % (name, fields, self.seen[-10:]))
            try:
                event = self.events.get(timeout=remaining)
            except queue.Empty:
                continue
            if event is None:
                raise AssertionError("harness ended before a %s event; seen %r" % (name, self.seen[-10:]))
            self.seen.append(event)
            if event["event"] == name and all(event.get(k) == v for k, v in fields.items()):
                return event

    def command(self, **command):
        self.process.stdin.write((json.dumps(command) + "\n").encode())
        self.process.stdin.flush()

    def stop(self):
        if self.process.poll() is None:
            try:
                self.command(command="stop")
            except OSError:
                pass
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self.process.stdin.close()


@unittest.skipUnless(HARNESS, "qor_bridge_harness is not built")
class EndToEnd(PluginTestCase):
    def setUp(self):
        super().setUp()
        # Heartbeats every 0.1 s against a server that drops a client silent for 1 s.
        self.harness = Harness("--heartbeat-timeout-ms", "1000", "--heartbeat-interval-ms", "100")
        self.addCleanup(self.harness.stop)
        patcher = mock.patch.object(plugin, "HEARTBEAT_INTERVAL", 0.1)
        patcher.start()
        self.addCleanup(patcher.stop)

    def test_session(self):
        h = self.harness
        hou.ui.answers = [1]  # Mantra, among Karma and Mantra
        plugin.connect("127.0.0.1", h.port)
        self.assertEqual(h.expect("connected"), {"event": "connected", "dcc_type": "houdini",
                                                 "renderer": "mantra", "version": "20.5.487"})
        self.assertTrue(self.log.wait_for("Server ACK received"))

        # Heartbeats keep the client registered well past the server's silence limit.
        time.sleep(2.0)
        h.command(command="list")
        self.assertEqual(h.expect("dccs")["dccs"], [{"dcc_type": "houdini", "renderer": "mantra",
                                                    "version": "20.5.487", "usd_support": True}])

        texture = self.texture("Bricks_Color.png")
        h.command(command="send_material", dcc_type="houdini", material_id="Bricks001",
                  textures={"diffuse": texture, "glossiness": texture},
                  metadata={"name": "Red B\u00e9ton", "category": "Brick", "resolution": "2K"})
        self.assertEqual(h.expect("sent")["ok"], True)
        self.assertTrue(hdefereval.wait_for(1))
        hdefereval.drain()
        self.assertEqual(hdefereval.errors, [])
        shader = hou.node("/mat/Red_B_ton")
        self.assertEqual(shader.type().name(), "principledshader::2.0")
        self.assertEqual(shader.parm("basecolor_texture").eval(), texture)

        shader.parm("rough").set(0.35)
        hou.select([shader])
        plugin.capture_to_qor()
        capture = h.expect("capture")
        self.assertEqual(capture["dcc_type"], "houdini")
        self.assertEqual(capture["payload"], {"name": "Red_B_ton", "renderer": "mantra",
                                              "textures": {"diffuse": texture},
                                              "params": {"roughness": 0.35, "metalness": 0.0,
                                                         "emission": [0.0, 0.0, 0.0]}})
        self.assertEqual(list(capture["payload"]["params"]), ["roughness", "metalness", "emission"])
        self.assertTrue(self.log.wait_for("Capture acknowledged by QOR"))

        plugin.disconnect()
        h.expect("disconnected", dcc_type="houdini")
        self.assertFalse(plugin.is_connected())

    def test_server_going_away(self):
        h = self.harness
        hou.ui.answers = [0]
        plugin.connect("127.0.0.1", h.port)
        h.expect("connected")
        listener = plugin._listener_thread
        h.command(command="stop")
        h.expect("stopped")
        plugin._listener_thread.join(5)
        self.assertTrue(self.log.has("QOR listener stopped"))
        self.assertTrue(self.log.has("QOR server disconnected"))
        self.assertFalse(plugin.is_connected())
        listener.join(5)
        self.assertFalse(listener.is_alive())
        self.assertTrue(wait_until(lambda: not plugin._heartbeat_thread.is_alive()))
