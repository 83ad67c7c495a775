"""QOR for Houdini.

Connects Houdini to the QOR application's bridge, builds a material network for every
material the application sends (Karma MaterialX, Redshift or Mantra) and captures a selected
Houdini material back to the application.

Loading this module needs nothing of Houdini: the application loads it outside Houdini to
read its shelf document. Houdini's modules (hou, hdefereval, voptoolutils) are imported only
inside the functions that use them, and everything that touches nodes runs on Houdini's main
thread.
"""

import json
import logging
import math
import os
import re
import socket
import struct
import threading
import time

logger = logging.getLogger("QOR")

HEADER_SIZE = 4
DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 9876
HEARTBEAT_INTERVAL = 25
MAX_FRAME_BYTES = 10000000
# Seconds a connect may take before it is given up, so a silent peer never freezes Houdini.
CONNECT_TIMEOUT = 5.0
# Seconds the capture's probe waits for the application to answer.
PROBE_TIMEOUT = 2.0

# Connection state: one connection per Houdini process.
_client_socket = None
_listener_thread = None
_heartbeat_thread = None
_running = False
_host = DEFAULT_HOST
_port = DEFAULT_PORT

# Serialises whole frames on the socket (main thread and heartbeat thread both write).
_send_lock = threading.Lock()
# Guards the hand-over of _running and _client_socket between connections.
_state_lock = threading.Lock()

# Renderer used for the next material import; asked on every connect.
_selected_renderer = None

RENDERER_LABELS = {
    "karma": "Karma (MaterialX)",
    "redshift_openpbr": "Redshift (OpenPBR)",
    "redshift": "Redshift (Standard \u2014 Legacy)",
    "mantra": "Mantra",
}

RS_OPENPBR_VOP_TYPES = (
    "redshift::OpenPBRMaterial",
    "redshift::OpenPBR",
    "redshift::openpbrmaterial",
)

SHELF_XML = """<?xml version="1.0" encoding="UTF-8"?>
<shelfDocument>
  <toolshelf name="qor_shelf" label="QOR" icon="NETWORKS_material">
    <memberTool name="qor_connect"/>
    <memberTool name="qor_disconnect"/>
    <memberTool name="qor_change_shader"/>
    <memberTool name="qor_capture"/>
  </toolshelf>
  <tool name="qor_connect" label="QOR Connect" icon="PLASMA_App">
    <script scriptType="python"><![CDATA[
import qor_houdini_plugin
qor_houdini_plugin.connect()
]]></script>
  </tool>
  <tool name="qor_disconnect" label="QOR Disconnect" icon="PLASMA_App">
    <script scriptType="python"><![CDATA[
import qor_houdini_plugin
qor_houdini_plugin.disconnect()
]]></script>
  </tool>
  <tool name="qor_change_shader" label="QOR Shader" icon="PLASMA_App">
    <script scriptType="python"><![CDATA[
import qor_houdini_plugin
qor_houdini_plugin.change_shader()
]]></script>
  </tool>
  <tool name="qor_capture" label="QOR Capture" icon="PLASMA_App">
    <script scriptType="python"><![CDATA[
import qor_houdini_plugin
qor_houdini_plugin.capture_to_qor()
]]></script>
  </tool>
</shelfDocument>
"""

# Standard-surface input and whether the texture is a colour, per channel, for Karma.
KARMA_TEX_MAP = {
    "diffuse": ("base_color", True),
    "roughness": ("specular_roughness", False),
    "metalness": ("metalness", False),
    "emission": ("emission_color", True),
}

# Principled-shader texture parameter and the toggle that switches it on, per channel.
MANTRA_MAP = {
    "diffuse": ("basecolor_texture", "basecolor_useTexture"),
    "roughness": ("rough_texture", "rough_useTexture"),
    "metalness": ("metallic_texture", "metallic_useTexture"),
    "normal": ("baseNormal_texture", "baseNormal_useTexture"),
    "emission": ("emitcolor_texture", "emitcolor_useTexture"),
    "displacement": ("dispTex_texture", "dispTex_enable"),
}

# Surface inputs to try, in order, per channel.
RS_INPUTS = {
    "diffuse": ["base_color", "diffuse_color"],
    "roughness": ["refl_roughness", "reflection_roughness", "roughness"],
    "metalness": ["metalness", "metallic"],
    "normal": ["bump_input"],
    "ao": ["overall_color", "coat_color"],
}
RS_OPENPBR_INPUTS = {
    "diffuse": ["base_color"],
    "roughness": ["specular_roughness"],
    "metalness": ["base_metalness"],
    "normal": ["geometry_normal"],
}

# Parameters read by the capture: texture parameters, then value parameters, each to a slot.
CAPTURE_TEX_PARMS = (
    ("basecolor_texture", "diffuse"),
    ("rough_texture", "roughness"),
    ("metallic_texture", "metalness"),
    ("baseNormal_texture", "normal"),
    ("emitcolor_texture", "emission"),
    ("RS_MATERIAL_DIFFUSECOLOR", "diffuse"),
    ("refl_roughness", "roughness"),
)
CAPTURE_VAL_PARMS = (
    ("basecolor", "diffuse"),
    ("rough", "roughness"),
    ("metallic", "metalness"),
    ("emitcolor", "emission"),
)

BUILDER_COLOR = (0.3, 0.5, 0.8)

_CLOSED = object()


# --------------------------------------------------------------------------------------------
# Wire


def _encode(command, payload=None):
    """One whole frame: the body length, big-endian, then the JSON body."""
    body = json.dumps({"command": command, "payload": payload or {}}).encode("utf-8")
    return struct.pack(">I", len(body)) + body


def _send(sock, frame):
    """Writes one frame whole; frames from different threads never interleave."""
    if sock is None:
        raise ConnectionError("not connected to QOR")
    with _send_lock:
        sock.sendall(frame)


def _recv_exact(sock, n):
    buffer = b""
    while len(buffer) < n:
        chunk = sock.recv(n - len(buffer))
        if not chunk:
            return None
        buffer += chunk
    return buffer


def _read_frame(sock):
    """The decoded body of one frame, or _CLOSED when the stream ended or the body is too big."""
    header = _recv_exact(sock, HEADER_SIZE)
    if header is None:
        return _CLOSED
    (length,) = struct.unpack(">I", header)
    if length > MAX_FRAME_BYTES:
        return _CLOSED
    body = _recv_exact(sock, length)
    if body is None:
        return _CLOSED
    return json.loads(body.decode("utf-8"))


def _read_message(sock):
    message = _read_frame(sock)
    return None if message is _CLOSED else message


def _has_usd_support():
    return True


def _is_current(sock):
    return _running and _client_socket is sock


# --------------------------------------------------------------------------------------------
# Connection


def connect(host=DEFAULT_HOST, port=DEFAULT_PORT):
    global _client_socket, _running, _host, _port, _selected_renderer
    global _listener_thread, _heartbeat_thread

    if _running:
        logger.info("Already connected to QOR")
        return

    _host = host
    _port = port
    _selected_renderer = _prompt_renderer()

    sock = None
    try:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        with _state_lock:
            _client_socket = sock
        sock.settimeout(CONNECT_TIMEOUT)
        sock.connect((_host, _port))
        sock.settimeout(None)
        with _state_lock:
            _running = True
        hello = {
            "dcc": "houdini",
            "renderer": _selected_renderer,
            "version": _get_houdini_version(),
            "usd_support": _has_usd_support(),
        }
        _send(sock, _encode("hello", hello))
        listener = threading.Thread(target=_listener_loop, args=(sock,), name="qor-hou-listen", daemon=True)
        heartbeat = threading.Thread(target=_heartbeat_loop, args=(sock,), name="qor-hou-hb", daemon=True)
        listener.start()
        heartbeat.start()
        _listener_thread = listener
        _heartbeat_thread = heartbeat
        logger.info("Connected to QOR at %s:%d (renderer: %s)", host, port, _selected_renderer)
    except Exception as e:
        with _state_lock:
            if _client_socket is sock:
                _running = False
                _client_socket = None
        if sock is not None:
            try:
                sock.close()
            except OSError:
                pass
        logger.error("Failed to connect to QOR: %s", e)


def disconnect():
    global _running, _client_socket

    with _state_lock:
        if not _running:
            return
        _running = False
        sock = _client_socket

    if sock is not None:
        try:
            _send(sock, _encode("goodbye"))
        except Exception:
            pass
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except Exception:
            pass
        try:
            sock.close()
        except Exception:
            pass
        with _state_lock:
            if _client_socket is sock:
                _client_socket = None
    logger.info("Disconnected from QOR")


def is_connected():
    if not _running:
        return False
    return _client_socket is not None


def _progress_percent(value):
    """A progress frame's percent as a number, or None when it is no number."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    try:
        return float(value)
    except OverflowError:
        return None


def _listener_loop(sock=None):
    """Reads the server's frames on one connection until it ends."""
    global _running, _client_socket

    if sock is None:
        sock = _client_socket
    try:
        while _is_current(sock):
            message = _read_frame(sock)
            if message is _CLOSED:
                logger.info("QOR server disconnected")
                break
            command = message.get("command", "")
            payload = message.get("payload", {})
            if command == "material_ready":
                import hdefereval

                hdefereval.executeDeferred(lambda payload=payload: _apply_material(payload))
            elif command == "ack":
                logger.debug("Server ACK received")
            elif command == "capture_ack":
                logger.debug("Capture acknowledged by QOR")
            elif command == "error":
                logger.warning("Server error: %s", payload.get("message", ""))
            elif command == "download_progress":
                percent = _progress_percent(payload.get("percent", 0))
                if percent is None:
                    # An odd progress frame tells nothing; the connection goes on.
                    logger.debug("Skipping a progress frame whose percent is %r", payload.get("percent"))
                    continue
                logger.info("Download progress: %s %.0f%%", payload.get("material_id", ""), percent)
    except Exception:
        if _is_current(sock):
            logger.exception("Error in QOR listener")
    finally:
        with _state_lock:
            if _client_socket is sock:
                _running = False
                _client_socket = None
        try:
            sock.close()
        except Exception:
            pass
        logger.info("QOR listener stopped")


def _heartbeat_loop(sock=None):
    """Keeps one connection alive; ends silently with it."""
    if sock is None:
        sock = _client_socket
    frame = _encode("heartbeat")
    while _is_current(sock):
        try:
            _send(sock, frame)
        except Exception:
            return
        # Sleep in short steps so the thread of an ended connection does not linger.
        deadline = time.monotonic() + HEARTBEAT_INTERVAL
        while _is_current(sock):
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                break
            time.sleep(min(remaining, 0.2))


# --------------------------------------------------------------------------------------------
# Renderer choice and Houdini version


def _rs_hou_openpbr_type():
    try:
        import hou

        category = hou.vopNodeTypeCategory()
        for type_name in RS_OPENPBR_VOP_TYPES:
            if hou.nodeType(category, type_name) is not None:
                return type_name
        for type_name in category.nodeTypes():
            if type_name.startswith("redshift::") and "openpbr" in type_name.lower():
                return type_name
    except Exception:
        pass
    return None


def _rs_hou_has_openpbr():
    return _rs_hou_openpbr_type() is not None


def _get_available_renderers():
    renderers = ["karma"]
    try:
        import hou

        if hou.nodeType(hou.shopNodeTypeCategory(), "redshift_vopnet") is not None:
            if _rs_hou_has_openpbr():
                renderers.append("redshift_openpbr")
            renderers.append("redshift")
    except Exception:
        pass
    renderers.append("mantra")
    return renderers


def _prompt_renderer():
    import hou

    renderers = _get_available_renderers()
    buttons = tuple(RENDERER_LABELS[key] for key in renderers) + ("Cancel",)
    answer = hou.ui.displayMessage(
        "Which renderer would you like to use for material imports?",
        buttons=buttons,
        default_choice=0,
        title="QOR - Select Renderer",
    )
    if isinstance(answer, int) and 0 <= answer < len(renderers):
        return renderers[answer]
    return "karma"


def _detect_renderer():
    return _selected_renderer or "karma"


def _get_houdini_version():
    try:
        import hou

        major, minor, build = hou.applicationVersion()
        return "%d.%d.%d" % (major, minor, build)
    except Exception:
        return "unknown"


def change_shader():
    global _selected_renderer
    import hou

    _selected_renderer = _prompt_renderer()
    hou.ui.displayMessage(
        "Shader mode set to: %s\n\nThis takes effect on the next material import."
        % RENDERER_LABELS[_selected_renderer],
        title="QOR \u2014 Shader Mode",
        severity=hou.severityType.Message,
    )
    logger.info("Shader mode changed to: %s", _selected_renderer)


# --------------------------------------------------------------------------------------------
# Material application


def _node_name(value):
    text = "" if value is None else str(value)
    text = re.sub(r"[^A-Za-z0-9_]+", "_", text).strip("_")[:64]
    if not text:
        return "QOR_Material"
    if text[0] in "0123456789":
        text = "M_" + text
    return text


def _report_build_failure(node_name, renderer_word):
    reason = "Check that %s is loaded and licensed in this session." % renderer_word
    logger.error("QOR could not build '%s' for %s. %s", node_name, renderer_word, reason)
    text = "QOR could not build '%s' for %s.\n\n%s" % (node_name, renderer_word, reason)
    try:
        import hou

        if hou.isUIAvailable():
            hou.ui.displayMessage(text, severity=hou.severityType.Error, title="QOR")
    except Exception:
        pass


def _apply_material(payload):
    global _selected_renderer
    import hou

    material_id = payload.get("material_id", "unknown")
    textures = payload.get("textures", {})
    metadata = payload.get("metadata", {})
    if not isinstance(textures, dict):
        textures = {}
    if not isinstance(metadata, dict):
        metadata = {}
    display_name = metadata.get("name")
    node_name = _node_name(display_name if display_name else material_id)

    if not _selected_renderer:
        _selected_renderer = _prompt_renderer()
    renderer = _selected_renderer
    logger.info("Applying material '%s' with %s renderer", node_name, renderer)

    if renderer in ("redshift", "redshift_openpbr"):
        if renderer == "redshift_openpbr":
            result = _build_redshift_openpbr_hou(node_name, textures)
        else:
            result = _build_redshift_hou(node_name, textures)
        if result is None:
            _report_build_failure(node_name, "Redshift")
        return
    if renderer == "mantra":
        _build_mantra(node_name, textures)
        return

    answer = hou.ui.displayMessage(
        "How would you like to import '%s'?" % node_name,
        buttons=("/mat Only", "LOPs + /mat", "Cancel"),
        default_choice=0,
        title="QOR Material Import",
    )
    if answer == 2:
        return
    builder = _build_karma(node_name, textures)
    if answer == 1:
        _build_karma_lops(node_name, builder.path() if builder is not None else None)


def _texture_file(path):
    """Whether a received texture path names an existing file."""
    return isinstance(path, str) and bool(path) and os.path.isfile(path)


def _material_context():
    import hou

    mat = hou.node("/mat")
    if mat is None:
        mat = hou.node("/").createNode("matnet", "mat")
    return mat


def _input_index(node, name):
    """The index of a node's named input; raises when the node has no such input."""
    index = node.inputIndex(name)
    if index is None or index < 0:
        raise ValueError("%s has no input named %s" % (node.path(), name))
    return index


# --------------------------------------------------------------------------------------------
# Karma


def _new_subnet_builder(mat, name):
    import hou

    builder = mat.createNode("subnet", name)
    builder.setColor(hou.Color(BUILDER_COLOR))
    return builder


def _set_connector(node, name, label):
    node.parm("connectorkind").set(1)
    node.parm("parmname").set(name)
    node.parm("parmlabel").set(label)
    node.parm("parmtype").set(24)


def _build_karma(name, textures):
    """Builds the MaterialX network for Karma in /mat and returns its builder node."""
    import hou

    mat = _material_context()
    builder = None

    try:
        import voptoolutils

        builder = voptoolutils._setupMtlXBuilderSubnet(
            destination_node=mat,
            name=name,
            mask=getattr(voptoolutils, "KARMAMTLX_TAB_MASK", None),
            folder_label="Karma Material Builder",
        )
        logger.info("Created Karma material via voptoolutils for '%s'", name)
    except Exception as e:
        logger.debug("voptoolutils._setupMtlXBuilderSubnet failed: %s", e)

    if builder is None:
        for type_name in ("karmamaterialbuilder", "karmamaterial", "karma::materialbuilder"):
            try:
                builder = mat.createNode(type_name, name, run_init_scripts=True, load_contents=True)
                logger.info("Created %s node '%s'", type_name, name)
                break
            except Exception as e:
                logger.debug("Could not create %s: %s", type_name, e)

    if builder is None:
        logger.info("No Karma material builder available \u2014 using subnet with MaterialX nodes "
                    "(standard for Houdini 21+)")
        builder = _new_subnet_builder(mat, name)

    try:
        builder.setGenericFlag(hou.nodeFlag.Material, True)
    except Exception:
        try:
            builder.setMaterialFlag(True)
        except Exception:
            pass

    surface = None
    displacement = None
    output = None
    children = builder.children()
    logger.debug("Builder children: %s", [(c.name(), c.type().name()) for c in children])
    for child in children:
        type_name = child.type().name()
        child_name = child.name().lower()
        if type_name == "mtlxstandard_surface" and surface is None:
            surface = child
        elif type_name == "mtlxdisplacement" and displacement is None:
            displacement = child
        elif output is None:
            if ("output" in child_name and "input" not in child_name) or "aov" in child_name:
                output = child
            else:
                try:
                    _input_index(child, "surface")
                    output = child
                except Exception:
                    pass

    if surface is None:
        try:
            surface = builder.createNode("mtlxstandard_surface", name + "_surface")
        except Exception:
            if builder.type().name() == "subnet":
                raise
            logger.warning("%s does not support MaterialX VOPs \u2014 replacing with subnet",
                           builder.type().name())
            builder.destroy()
            builder = _new_subnet_builder(mat, name)
            try:
                builder.setMaterialFlag(True)
            except Exception:
                pass
            surface = builder.createNode("mtlxstandard_surface", name + "_surface")
            output = None
            displacement = None

    if output is not None:
        try:
            output.setInput(_input_index(output, "surface"), surface, 0)
        except Exception:
            try:
                output.setInput(0, surface, 0)
            except Exception:
                pass
    else:
        try:
            connector = builder.createNode("subnetconnector", "surface_output")
            _set_connector(connector, "surface", "Surface")
            connector.setInput(0, surface, 0)
            output = connector
            logger.info("Created subnetconnector outputs for '%s'", name)
        except Exception:
            try:
                output = builder.createNode("collect", "material_output")
                output.setInput(0, surface, 0)
                logger.info("Created collect VOP as output fallback for '%s'", name)
            except Exception:
                logger.warning("No output collector for '%s' \u2014 material is built but may need "
                               "manual output wiring", name)

    for channel, path in textures.items():
        if not _texture_file(path):
            continue
        if channel in KARMA_TEX_MAP:
            surface_input, is_color = KARMA_TEX_MAP[channel]
            image = builder.createNode("mtlximage", "%s_%s" % (name, channel))
            image.parm("file").set(path)
            if not is_color:
                image.parm("signature").set("float")
            surface.setInput(_input_index(surface, surface_input), image, 0)
        elif channel == "normal":
            image = builder.createNode("mtlximage", name + "_normal")
            image.parm("file").set(path)
            image.parm("signature").set("vector3")
            normal_map = builder.createNode("mtlxnormalmap", name + "_normalmap")
            normal_map.setInput(0, image, 0)
            surface.setInput(_input_index(surface, "normal"), normal_map, 0)
        elif channel == "displacement":
            image = builder.createNode("mtlximage", name + "_displacement")
            image.parm("file").set(path)
            image.parm("signature").set("float")
            if displacement is None:
                displacement = builder.createNode("mtlxdisplacement", name + "_disp")
            displacement.setInput(_input_index(displacement, "displacement"), image, 0)
            if output is not None:
                if output.type().name() == "subnetconnector":
                    try:
                        connector = builder.createNode("subnetconnector", "displacement_output")
                        _set_connector(connector, "displacement", "Displacement")
                        connector.setInput(0, displacement, 0)
                    except Exception:
                        logger.debug("Could not create displacement subnetconnector")
                else:
                    try:
                        output.setInput(_input_index(output, "displacement"), displacement, 0)
                    except Exception:
                        try:
                            output.setInput(1, displacement, 0)
                        except Exception:
                            pass

    builder.layoutChildren()
    logger.info("Built Karma material '%s' in /mat", name)
    return builder


def _build_karma_lops(name, material_path=None):
    """Adds a material library in /stage that points at the network built in /mat."""
    import hou

    stage = hou.node("/stage")
    if stage is None:
        stage = hou.node("/").createNode("lopnet", "stage")
    try:
        library = stage.createNode("materiallibrary", "qor_" + name)
        library.parm("materials").set(1)
        library.parm("matnode1").set(material_path or "/mat/" + name)
        library.setDisplayFlag(True)
        stage.layoutChildren()
        logger.info("Created LOPs materiallibrary for '%s' in /stage", name)
    except Exception:
        logger.exception("Failed to create materiallibrary LOP \u2014 material is still available in /mat")


# --------------------------------------------------------------------------------------------
# Mantra


def _build_mantra(name, textures):
    mat = _material_context()
    try:
        shader = mat.createNode("principledshader::2.0", name)
    except Exception:
        logger.error("Failed to create principledshader \u2014 trying legacy name")
        try:
            shader = mat.createNode("principledshader", name)
        except Exception:
            logger.error("Could not create Mantra principled shader")
            return

    for channel, path in textures.items():
        if not _texture_file(path) or channel not in MANTRA_MAP:
            continue
        texture_parm, enable_parm = MANTRA_MAP[channel]
        try:
            shader.parm(texture_parm).set(path)
            shader.parm(enable_parm).set(1)
        except Exception:
            logger.exception("Failed to set Mantra %s texture for '%s'", channel, name)
            continue
        try:
            if channel == "normal":
                shader.parm("baseBumpAndNormal_type").set("normal")
            elif channel == "emission":
                shader.parm("emitint").set(1.0)
        except Exception:
            pass
    logger.info("Built Mantra material '%s' in /mat", name)


# --------------------------------------------------------------------------------------------
# Redshift


def _rs_find_input(node, candidates):
    for candidate in candidates:
        try:
            index = node.inputIndex(candidate)
        except Exception:
            continue
        if index is not None and index >= 0:
            return index
    return -1


def _rs_safe_connect(node, candidates, source_node, source_output=0):
    index = _rs_find_input(node, candidates)
    if index >= 0:
        node.setInput(index, source_node, source_output)
        return
    logger.warning("Could not find RS input %s on %s (tried: %s)",
                   candidates[0] if candidates else "", node.path(), candidates)


def _rs_container(name):
    """The new redshift_vopnet for a material, or None when Redshift refuses it."""
    mat = _material_context()
    try:
        return mat.createNode("redshift_vopnet", name)
    except Exception:
        logger.error("Redshift VOP network creation failed \u2014 is Redshift loaded?")
        return None


def _rs_finish_network(container, surface, name, textures, inputs, kind):
    """Wires the surface to the material output and the textures to the surface."""
    output = None
    for child in container.children():
        if child.name() == "redshift_material1":
            output = child
            break
    if output is None:
        output = container.createNode("redshift_material", "redshift_material1")
    output.setInput(0, surface, 0)

    for channel, path in textures.items():
        if not _texture_file(path):
            continue
        sampler = container.createNode("redshift::TextureSampler", "%s_%s" % (name, channel))
        sampler.parm("tex0").set(path)
        try:
            if channel == "normal":
                normal_map = container.createNode("redshift::NormalMap", name + "_normal")
                normal_map.setInput(0, sampler, 0)
                _rs_safe_connect(surface, inputs["normal"], normal_map)
            elif channel == "displacement":
                disp = container.createNode("redshift::Displacement", name + "_disp")
                disp.setInput(0, sampler, 0)
                output.setInput(1, disp, 0)
            elif channel in inputs:
                _rs_safe_connect(surface, inputs[channel], sampler)
            else:
                logger.debug("Skipping unsupported RS %stexture type: %s", kind, channel)
        except Exception:
            logger.exception("Failed to connect %s texture in RS %smaterial '%s'", channel, kind, name)

    container.layoutChildren()
    return container


def _build_redshift_hou(name, textures):
    container = _rs_container(name)
    if container is None:
        return None
    try:
        surface = container.createNode("redshift::StandardMaterial", name + "_surface")
    except Exception:
        logger.error("Could not create redshift::StandardMaterial in '%s' \u2014 is Redshift fully "
                     "loaded and licensed?", name)
        container.destroy()
        return None
    result = _rs_finish_network(container, surface, name, textures, RS_INPUTS, "")
    logger.info("Built Redshift material '%s' in /mat", name)
    return result


def _build_redshift_openpbr_hou(name, textures):
    container = _rs_container(name)
    if container is None:
        return None
    try:
        type_name = _rs_hou_openpbr_type()
        if type_name is None:
            raise LookupError("no OpenPBR VOP in this session")
        surface = container.createNode(type_name, name + "_surface")
    except Exception as e:
        logger.warning("Redshift OpenPBR VOP unavailable (%s) \u2014 falling back to StandardMaterial", e)
        container.destroy()
        return _build_redshift_hou(name, textures)
    result = _rs_finish_network(container, surface, name, textures, RS_OPENPBR_INPUTS, "OpenPBR ")
    logger.info("Built Redshift OpenPBR material '%s' in /mat", name)
    return result


# --------------------------------------------------------------------------------------------
# Capture


def _finite_float(value):
    """The value as a float, or None when it is not a finite number."""
    number = float(value)
    return number if math.isfinite(number) else None


def _capture_houdini_material(node):
    textures = {}
    params = {}
    if node is None:
        return textures, params

    for parm_name, slot in CAPTURE_TEX_PARMS:
        parm = node.parm(parm_name)
        if parm is None:
            continue
        value = parm.eval()
        if isinstance(value, str) and value and os.path.isfile(value):
            textures[slot] = value

    for parm_name, slot in CAPTURE_VAL_PARMS:
        if slot in textures:
            continue
        try:
            parm = node.parm(parm_name)
            if parm is not None:
                value = parm.eval()
                if isinstance(value, (int, float)):
                    number = _finite_float(value)
                    if number is not None:
                        params[slot] = number
        except Exception:
            pass
        try:
            parms = [node.parm(parm_name + suffix) for suffix in "rgb"]
            if all(p is not None for p in parms):
                color = [_finite_float(p.eval()) for p in parms]
                if all(c is not None for c in color):
                    params[slot] = color
        except Exception:
            pass
    return textures, params


def _selected_material_node():
    import hou

    selected = list(hou.selectedNodes())
    shop = hou.shopNodeTypeCategory()
    for node in selected:
        if node.type().category() == shop:
            return node
    for node in selected:
        if "/mat" in node.path():
            return node
    return None


def capture_to_qor():
    import hou

    if not is_connected():
        _reconnect_or_prompt(capture_to_qor)
        return

    node = _selected_material_node()
    if node is None:
        hou.ui.displayMessage(
            "No material node selected.\n\nSelect a material node in the Material Palette or /mat.",
            title="QOR Capture",
        )
        return

    textures, params = _capture_houdini_material(node)
    name = node.name()
    payload = {
        "name": name,
        "renderer": _detect_renderer(),
        "textures": textures,
        "params": params,
    }
    try:
        _send(_client_socket, _encode("capture_material", payload))
    except Exception as e:
        logger.error("Failed to send capture_material: %s", e)
        hou.ui.displayMessage("Failed to send to QOR: %s" % e, title="QOR Capture")
        return
    logger.info("Sent capture_material to QOR: %s (%d textures, %d params)", name, len(textures), len(params))
    hou.ui.displayMessage(
        "Material '%s' sent to QOR (%d textures).\nSwitch to QOR to review and import." % (name, len(textures)),
        title="QOR Capture",
    )


def _reconnect_or_prompt(on_success_fn):
    import hou

    reachable = False
    try:
        probe = socket.create_connection((_host, _port), timeout=PROBE_TIMEOUT)
        probe.close()
        reachable = True
    except Exception:
        pass

    if reachable:
        connect(_host, _port)
        if is_connected():
            on_success_fn()
            return

    answer = hou.ui.displayMessage(
        "Qorvane is not running.\n\nPlease open QOR and click Retry.",
        buttons=("Retry", "Cancel"),
        default_choice=0,
        title="QOR Not Running",
    )
    if answer != 0:
        return
    connect(_host, _port)
    if is_connected():
        on_success_fn()
    else:
        hou.ui.displayMessage("Could not connect to Qorvane.", title="QOR")
