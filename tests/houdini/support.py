"""Shared set-up of the Houdini client's tests: the stand-in modules, the plugin module, a
log recorder and a small loopback peer that speaks the bridge's frames."""

import importlib
import json
import logging
import os
import pathlib
import queue
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

HERE = pathlib.Path(__file__).resolve().parent
PLUGIN_DIR = pathlib.Path(os.environ.get("QOR_HOUDINI_PLUGIN_DIR",
                                         HERE.parents[1] / "qor_plugins" / "houdini"))
for folder in (str(HERE / "standin"), str(PLUGIN_DIR)):
    if folder not in sys.path:
        sys.path.insert(0, folder)

import hdefereval  # noqa: E402
import hou  # noqa: E402
import qor_houdini_plugin as plugin  # noqa: E402
import voptoolutils  # noqa: E402


class LogRecorder(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []
        self._lock_records = threading.Lock()

    def emit(self, record):
        with self._lock_records:
            self.records.append(record)

    def lines(self, level=None):
        with self._lock_records:
            return [r.getMessage() for r in self.records if level is None or r.levelno == level]

    def has(self, text, level=None):
        return text in self.lines(level)

    def wait_for(self, text, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.has(text):
                return True
            time.sleep(0.01)
        return self.has(text)


def wait_until(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()


class PluginTestCase(unittest.TestCase):
    """Fresh stand-in session and fresh plugin state for every test."""

    def setUp(self):
        hou.reset()
        hdefereval.reset()
        voptoolutils.reset()
        plugin._running = False
        plugin._client_socket = None
        plugin._listener_thread = None
        plugin._heartbeat_thread = None
        plugin._host = plugin.DEFAULT_HOST
        plugin._port = plugin.DEFAULT_PORT
        plugin._selected_renderer = None
        self.log = LogRecorder()
        logger = logging.getLogger("QOR")
        self._old_level = logger.level
        logger.setLevel(logging.DEBUG)
        logger.addHandler(self.log)
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = pathlib.Path(self._tmp.name)

    def tearDown(self):
        if plugin._running:
            plugin.disconnect()
        # Threads of this test's connection must not log into the next test.
        for thread in (plugin._listener_thread, plugin._heartbeat_thread):
            if thread is not None:
                thread.join(5)
        logger = logging.getLogger("QOR")
        logger.removeHandler(self.log)
        logger.setLevel(self._old_level)
        self._tmp.cleanup()
        self.assertEqual(hou.thread_violations, [], "Houdini was called outside its main thread")

    def texture(self, name):
        """An existing image file in the test's folder."""
        path = self.tmp / name
        path.write_bytes(b"\x89PNG\r\n\x1a\n")
        return str(path)

    def missing(self, name):
        return str(self.tmp / "missing" / name)


def frame(body_bytes):
    return struct.pack(">I", len(body_bytes)) + body_bytes


def message_frame(command, payload=None):
    return frame(json.dumps({"command": command, "payload": payload if payload is not None else {}}).encode())


class FakeBridge:
    """A loopback peer that accepts connections and records the frames each one sends."""

    def __init__(self):
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(8)
        self.port = self.server.getsockname()[1]
        self.connections = queue.Queue()
        self.frames = queue.Queue()  # (connection number, raw body bytes)
        self.peers = []
        self._closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            number = len(self.peers)
            self.peers.append(conn)
            self.connections.put(conn)
            threading.Thread(target=self._read, args=(conn, number), daemon=True).start()

    def _read(self, conn, number):
        try:
            while True:
                header = self._exact(conn, 4)
                if header is None:
                    break
                body = self._exact(conn, struct.unpack(">I", header)[0])
                if body is None:
                    break
                self.frames.put((number, body))
        except OSError:
            pass
        self.frames.put((number, None))

    @staticmethod
    def _exact(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def accept(self, timeout=5.0):
        return self.connections.get(timeout=timeout)

    def next_frame(self, timeout=5.0):
        """(connection number, raw body) of the next frame; the body is None at a stream end."""
        return self.frames.get(timeout=timeout)

    def next_message(self, timeout=5.0, skip=("heartbeat",)):
        while True:
            number, body = self.next_frame(timeout)
            if body is None:
                return number, None
            message = json.loads(body)
            if message.get("command") not in skip:
                return number, message

    def close(self):
        self.server.close()
        for conn in self.peers:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()


def free_port():
    """A loopback port with nothing listening on it."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port
