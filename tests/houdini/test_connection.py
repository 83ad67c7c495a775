"""The bridge connection: frames, hello, heartbeats, the reader, goodbye and reconnects."""

import json
import logging
import socket
import struct
import threading
import unittest
from unittest import mock

from support import FakeBridge, PluginTestCase, frame, free_port, hdefereval, hou, message_frame, plugin, wait_until


class Frames(unittest.TestCase):
    def test_encoding(self):
        heartbeat = plugin._encode("heartbeat")
        self.assertEqual(heartbeat, b"\x00\x00\x00\x27" + b'{"command": "heartbeat", "payload": {}}')
        self.assertEqual(len(plugin._encode("goodbye", {})), 41)
        capture = plugin._encode("capture_material", {"name": "B\u00e9ton \U0001f9f1", "n": 1.0})
        body = b'{"command": "capture_material", "payload": {"name": "B\\u00e9ton \\ud83e\\uddf1", "n": 1.0}}'
        self.assertEqual(capture, struct.pack(">I", len(body)) + body)

    def test_reading(self):
        a, b = socket.socketpair()
        with a, b:
            self.assertEqual(plugin._recv_exact(a, 0), b"")
            body = json.dumps({"command": "ack", "payload": {"status": "ok"}}).encode()
            data = frame(body)
            # Delivered in pieces, the frame is still read whole.
            threading.Thread(target=lambda: [b.sendall(data[i:i + 3]) for i in range(0, len(data), 3)]).start()
            self.assertEqual(plugin._read_message(a), {"command": "ack", "payload": {"status": "ok"}})
            b.sendall(struct.pack(">I", 10000001))
            self.assertIsNone(plugin._read_message(a))
            b.sendall(b"\x00\x00")
            b.close()
            self.assertIsNone(plugin._read_message(a))


class Connection(PluginTestCase):
    def setUp(self):
        super().setUp()
        self.bridge = FakeBridge()
        self.addCleanup(self.bridge.close)
        patcher = mock.patch.object(plugin, "HEARTBEAT_INTERVAL", 0.05)
        patcher.start()
        self.addCleanup(patcher.stop)

    def connect(self, answer=0):
        hou.ui.answers = [answer]
        plugin.connect("127.0.0.1", self.bridge.port)
        self.assertTrue(plugin.is_connected())
        return self.bridge.accept()

    def test_connect_says_hello_then_heartbeats(self):
        hou.install_redshift()
        hou.set_version((20, 5, 487))
        self.connect(answer=2)

        number, body = self.bridge.next_frame()
        self.assertEqual(body, b'{"command": "hello", "payload": {"dcc": "houdini", "renderer": "redshift", '
                               b'"version": "20.5.487", "usd_support": true}}')
        self.assertEqual(self.bridge.next_frame(), (0, b'{"command": "heartbeat", "payload": {}}'))
        self.assertEqual(self.bridge.next_frame(), (0, b'{"command": "heartbeat", "payload": {}}'))
        self.assertEqual((plugin._listener_thread.name, plugin._heartbeat_thread.name), ("qor-hou-listen", "qor-hou-hb"))
        self.assertTrue(plugin._listener_thread.daemon and plugin._heartbeat_thread.daemon)
        self.assertTrue(self.log.has("Connected to QOR at 127.0.0.1:%d (renderer: redshift)" % self.bridge.port))
        self.assertEqual((plugin._host, plugin._port), ("127.0.0.1", self.bridge.port))

        plugin.connect("127.0.0.1", self.bridge.port)
        self.assertTrue(self.log.has("Already connected to QOR"))
        self.assertEqual(len(hou.ui.messages), 1)
        self.assertEqual(len(self.bridge.peers), 1)

    def test_disconnect_says_goodbye_and_stops_both_threads(self):
        self.connect()
        listener, heartbeat = plugin._listener_thread, plugin._heartbeat_thread
        plugin.disconnect()
        self.assertFalse(plugin.is_connected())
        self.assertEqual(self.bridge.next_message(), (0, {"command": "hello", "payload": mock.ANY}))
        self.assertEqual(self.bridge.next_message(), (0, {"command": "goodbye", "payload": {}}))
        self.assertEqual(self.bridge.next_message(), (0, None))
        listener.join(2)
        heartbeat.join(2)
        self.assertFalse(listener.is_alive() or heartbeat.is_alive())
        self.assertTrue(self.log.has("Disconnected from QOR"))
        self.assertTrue(self.log.has("QOR listener stopped"))
        self.assertEqual(self.log.lines(logging.ERROR), [])

        before = len(self.log.records)
        plugin.disconnect()
        self.assertEqual(len(self.log.records), before)

    def test_nothing_listening(self):
        port = free_port()
        for answer, renderer in ((1, "mantra"), (2, "karma")):
            with self.subTest(answer=answer):
                hou.ui.answers = [answer]
                plugin.connect("127.0.0.1", port)
                self.assertEqual(plugin._selected_renderer, renderer)
                self.assertFalse(plugin.is_connected())
                self.assertIsNone(plugin._client_socket)
        self.assertEqual(len(hou.ui.messages), 2)
        failures = [line for line in self.log.lines(logging.ERROR) if line.startswith("Failed to connect to QOR: ")]
        self.assertEqual(len(failures), 2)

    def test_a_peer_that_never_accepts_times_out(self):
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.bind(("127.0.0.1", 0))
        server.listen(0)
        held = socket.create_connection(server.getsockname())  # fills the accept queue
        self.addCleanup(server.close)
        self.addCleanup(held.close)
        hou.ui.answers = [0]
        with mock.patch.object(plugin, "CONNECT_TIMEOUT", 0.3):
            plugin.connect("127.0.0.1", server.getsockname()[1])
        self.assertFalse(plugin.is_connected())
        self.assertIsNone(plugin._client_socket)
        self.assertEqual(self.log.lines(logging.ERROR), ["Failed to connect to QOR: timed out"])

    def test_prompt_error_leaves_connect(self):
        hou.ui.error = hou.Error("no UI")
        with self.assertRaises(hou.Error):
            plugin.connect("127.0.0.1", self.bridge.port)
        self.assertFalse(self.bridge.peers)

    def test_server_messages(self):
        peer = self.connect()
        texture = self.texture("d.png")
        peer.sendall(message_frame("ack", {"status": "ok"}) + message_frame("capture_ack", {"status": "received"})
                     + message_frame("error", {"message": "disk full"}) + message_frame("error", {})
                     + message_frame("download_progress", {"material_id": "Oak", "percent": 41.6})
                     + message_frame("download_progress", {})
                     + message_frame("whatever") + frame(b'{"payload": {}}')
                     + frame(json.dumps({"command": "material_ready"}).encode())
                     + message_frame("material_ready", {"material_id": "A", "textures": {"diffuse": texture}})
                     + message_frame("material_ready", {"material_id": "B", "textures": {}}))
        self.assertTrue(hdefereval.wait_for(3))
        self.assertTrue(self.log.has("Server ACK received", logging.DEBUG))
        self.assertTrue(self.log.has("Capture acknowledged by QOR", logging.DEBUG))
        self.assertTrue(self.log.has("Server error: disk full", logging.WARNING))
        self.assertTrue(self.log.has("Server error: ", logging.WARNING))
        self.assertTrue(self.log.has("Download progress: Oak 42%"))
        self.assertTrue(self.log.has("Download progress:  0%"))
        self.assertTrue(plugin.is_connected())

        hou.ui.answers = [0, 0, 0]
        plugin._selected_renderer = "karma"
        self.assertEqual(hdefereval.drain(), 3)
        self.assertEqual(hdefereval.errors, [])
        self.assertEqual([c.name() for c in hou.node("/mat").children()], ["unknown", "A", "B"])
        self.assertEqual(hou.node("/mat/A/mtlxstandard_surface").input_connections(), {"base_color": ("A_diffuse", 0)})
        self.assertEqual(hou.node("/mat/B/mtlxstandard_surface").input_connections(), {})

    def test_odd_progress_frames_are_skipped(self):
        peer = self.connect()
        peer.sendall(message_frame("download_progress", {"material_id": "Oak", "percent": None})
                     + message_frame("download_progress", {"material_id": "Oak", "percent": "41"})
                     + message_frame("download_progress", {"material_id": "Oak", "percent": [41]})
                     + message_frame("download_progress", {"material_id": "Oak", "percent": True})
                     + message_frame("download_progress", {"material_id": "Oak", "percent": 10 ** 400})
                     + message_frame("download_progress", {"material_id": "Oak", "percent": 7})
                     + message_frame("ack"))
        self.assertTrue(self.log.wait_for("Server ACK received"))
        self.assertEqual(len([line for line in self.log.lines(logging.DEBUG)
                              if line.startswith("Skipping a progress frame")]), 5)
        self.assertTrue(self.log.has("Download progress: Oak 7%"))
        self.assertEqual(self.log.lines(logging.ERROR), [])
        self.assertTrue(plugin.is_connected())

    def test_frame_limit(self):
        peer = self.connect()
        head = b'{"command": "big", "payload": {"pad": "'
        tail = b'"}}'
        body = head + b"a" * (10000000 - len(head) - len(tail)) + tail
        peer.sendall(frame(body) + message_frame("ack"))
        self.assertTrue(self.log.wait_for("Server ACK received", timeout=20))
        self.assertTrue(plugin.is_connected())

        peer.sendall(struct.pack(">I", 10000001))
        plugin._listener_thread.join(5)
        self.assertTrue(self.log.has("QOR listener stopped"))
        self.assertTrue(self.log.has("QOR server disconnected"))
        self.assertFalse(plugin.is_connected())
        self.assertIsNone(plugin._client_socket)
        self.assertEqual(self.log.lines(logging.ERROR), [])

    def test_malformed_frames_end_the_connection_with_a_traceback(self):
        cases = [("not utf-8", frame(b"\xff\xfe")), ("not json", frame(b"{nope")), ("empty body", frame(b"")),
                 ("not an object", frame(b"[1, 2]")), ("null", frame(b"null")),
                 ("error payload not an object", message_frame("error", ["x"]))]
        for label, data in cases:
            with self.subTest(label):
                self.log.records.clear()
                peer = self.connect()
                peer.sendall(data)
                plugin._listener_thread.join(5)
                self.assertTrue(self.log.has("QOR listener stopped"))
                errors = [r for r in self.log.records if r.levelno == logging.ERROR]
                self.assertEqual([r.getMessage() for r in errors], ["Error in QOR listener"])
                self.assertIsNotNone(errors[0].exc_info)
                self.assertFalse(plugin.is_connected())

    def test_server_going_away_then_connecting_again(self):
        peer = self.connect(answer=1)
        number, hello = self.bridge.next_message()
        self.assertEqual((number, hello["payload"]["renderer"]), (0, "mantra"))
        peer.shutdown(socket.SHUT_RDWR)
        peer.close()
        plugin._listener_thread.join(5)
        self.assertTrue(self.log.has("QOR listener stopped"))
        self.assertTrue(self.log.has("QOR server disconnected"))
        self.assertFalse(plugin.is_connected())
        self.assertTrue(wait_until(lambda: not plugin._heartbeat_thread.is_alive()))

        self.connect(answer=0)
        self.assertEqual(len(hou.ui.messages), 2)
        self.assertEqual(plugin._selected_renderer, "karma")
        while True:
            number, message = self.bridge.next_message()
            if message is not None:
                break
        self.assertEqual((number, message["command"], message["payload"]["renderer"]), (1, "hello", "karma"))

    def test_an_old_reader_ending_leaves_the_new_connection_alone(self):
        old, old_peer = socket.socketpair()
        self.connect()
        current = plugin._client_socket
        old_peer.close()
        plugin._running = True
        plugin._listener_loop(old)  # returns at once: it is not the current connection
        self.assertIs(plugin._client_socket, current)
        self.assertTrue(plugin.is_connected())

        # Even a reader that sees its stream end does not touch another connection's state.
        thread = threading.Thread(target=plugin._heartbeat_loop, args=(old,))
        thread.start()
        thread.join(2)
        self.assertTrue(plugin.is_connected())

    def test_frames_from_two_threads_never_interleave(self):
        with mock.patch.object(plugin, "HEARTBEAT_INTERVAL", 0):
            self.connect()
            big = {"pad": "x" * 300000}
            for _ in range(30):
                plugin._send(plugin._client_socket, plugin._encode("capture_material", big))
        seen = 0
        while seen < 30:
            number, message = self.bridge.next_message(timeout=10, skip=("heartbeat", "hello"))
            self.assertIsNotNone(message)
            self.assertEqual(message, {"command": "capture_material", "payload": big})
            seen += 1
