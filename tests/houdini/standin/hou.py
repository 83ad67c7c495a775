"""A small stand-in for Houdini's object model, written for the client's tests.

It models what the client relies on: a node tree with typed nodes, parameters per node
type, named inputs and connections, flags, colour, layout, node type categories, the
application version, the UI flag, the selection and scripted dialog answers. Any call that
touches nodes from a thread other than the one that reset the scene is recorded in
`thread_violations` and raises, so a test fails even when the caller swallows the error.

Tests set the scene up with `reset()`, `install_type()` and `uninstall_type()`.
"""

import re
import threading


class Error(Exception):
    pass


class OperationFailed(Error):
    pass


class InvalidInput(Error):
    pass


class ObjectWasDeleted(Error):
    pass


class _Enum:
    def __init__(self, name):
        self._name = name

    def __repr__(self):
        return self._name


class severityType:
    Message = _Enum("severityType.Message")
    ImportantMessage = _Enum("severityType.ImportantMessage")
    Warning = _Enum("severityType.Warning")
    Error = _Enum("severityType.Error")


class nodeFlag:
    Material = _Enum("nodeFlag.Material")
    Display = _Enum("nodeFlag.Display")


class Color:
    def __init__(self, rgb=(0.0, 0.0, 0.0)):
        self._rgb = tuple(float(c) for c in rgb)

    def rgb(self):
        return self._rgb


# --------------------------------------------------------------------------------------------
# Thread check

main_thread = threading.current_thread()
thread_violations = []


def _check_thread(what):
    if threading.current_thread() is not main_thread:
        thread_violations.append("%s on %s" % (what, threading.current_thread().name))
        raise Error("%s called outside the main thread" % what)


# --------------------------------------------------------------------------------------------
# Types


class NodeTypeCategory:
    def __init__(self, name):
        self._name = name
        self._types = {}

    def name(self):
        return self._name

    def nodeTypes(self):
        _check_thread("NodeTypeCategory.nodeTypes")
        return dict(self._types)

    def __repr__(self):
        return "<NodeTypeCategory %s>" % self._name


class NodeType:
    """A node type: its parameters with defaults, its named inputs and the children it starts with."""

    def __init__(self, name, category, parms=None, inputs=(), children=(), creatable=True,
                 child_rule=None):
        self._name = name
        self._category = category
        self.parm_defaults = dict(parms or {})
        self.input_names = list(inputs)
        self.initial_children = list(children)
        self.creatable = creatable
        # Optional callable(type_name) -> error text or None: which children this type takes.
        self.child_rule = child_rule

    def name(self):
        return self._name

    def category(self):
        return self._category

    def __repr__(self):
        return "<NodeType %s>" % self._name


_categories = {}
_types = {}


def _category(name):
    if name not in _categories:
        _categories[name] = NodeTypeCategory(name)
    return _categories[name]


def vopNodeTypeCategory():
    return _category("Vop")


def shopNodeTypeCategory():
    return _category("Shop")


def lopNodeTypeCategory():
    return _category("Lop")


def objNodeTypeCategory():
    return _category("Object")


def managerNodeTypeCategory():
    return _category("Manager")


def nodeType(category, name):
    _check_thread("hou.nodeType")
    return category._types.get(name)


def install_type(name, category="Vop", parms=None, inputs=(), children=(), creatable=True,
                 child_rule=None):
    """Makes a node type known (and creatable) in this session."""
    node_type = NodeType(name, _category(category), parms, inputs, children, creatable, child_rule)
    _types[name] = node_type
    _category(category)._types[name] = node_type
    return node_type


def uninstall_type(name):
    node_type = _types.pop(name, None)
    if node_type is not None:
        node_type.category()._types.pop(name, None)


# --------------------------------------------------------------------------------------------
# Parameters and nodes


class Parm:
    def __init__(self, node, name, value):
        self._node = node
        self._name = name
        self.value = value
        # A test may make eval raise, as Houdini does for a broken expression.
        self.eval_error = None

    def name(self):
        return self._name

    def node(self):
        return self._node

    def set(self, value):
        _check_thread("Parm.set")
        self._node._alive()
        self.value = value

    def eval(self):
        _check_thread("Parm.eval")
        if self.eval_error is not None:
            raise self.eval_error
        return self.value

    def evalAsString(self):
        return str(self.eval())


class Node:
    def __init__(self, parent, name, node_type):
        self._parent = parent
        self._name = name
        self._type = node_type
        self._children = []
        self._parms = {k: Parm(self, k, v) for k, v in node_type.parm_defaults.items()}
        self._inputs = {}
        self._destroyed = False
        self.flags = {}
        self.color = None
        self.laid_out = 0
        self.created_with = {}

    # Introspection used by the tests.
    def parm_values(self):
        return {k: p.value for k, p in self._parms.items()}

    def input_node(self, index):
        connection = self._inputs.get(index)
        return connection[0] if connection else None

    def input_connections(self):
        """{input name or index: (source node name, source output)}."""
        names = self._type.input_names
        result = {}
        for index, (source, output) in sorted(self._inputs.items()):
            key = names[index] if index < len(names) else index
            result[key] = (source.name(), output)
        return result

    def _alive(self):
        if self._destroyed:
            raise ObjectWasDeleted("node was deleted")

    # The object model.
    def name(self):
        _check_thread("Node.name")
        self._alive()
        return self._name

    def path(self):
        _check_thread("Node.path")
        self._alive()
        if self._parent is None:
            return "/"
        parent_path = self._parent.path()
        return (parent_path.rstrip("/")) + "/" + self._name

    def type(self):
        _check_thread("Node.type")
        self._alive()
        return self._type

    def parent(self):
        return self._parent

    def children(self):
        _check_thread("Node.children")
        self._alive()
        return tuple(self._children)

    def node(self, relative):
        _check_thread("Node.node")
        for child in self._children:
            if child._name == relative:
                return child
        return None

    def parm(self, name):
        _check_thread("Node.parm")
        self._alive()
        return self._parms.get(name)

    def createNode(self, node_type_name, node_name=None, run_init_scripts=True, load_contents=True,
                   exact_type_name=False, force_valid_node_name=False):
        _check_thread("Node.createNode")
        self._alive()
        node_type = _types.get(node_type_name)
        if node_type is None or not node_type.creatable:
            raise OperationFailed("Invalid node type name: %s" % node_type_name)
        if self._type.child_rule is not None:
            refusal = self._type.child_rule(node_type_name)
            if refusal:
                raise OperationFailed(refusal)
        name = self._unique_name(node_name or node_type_name.split("::")[-1] + "1")
        child = Node(self, name, node_type)
        child.created_with = {"run_init_scripts": run_init_scripts, "load_contents": load_contents}
        self._children.append(child)
        if run_init_scripts:
            for sub_type, sub_name in node_type.initial_children:
                child.createNode(sub_type, sub_name)
        return child

    def _unique_name(self, wanted):
        taken = {c._name for c in self._children}
        if wanted not in taken:
            return wanted
        stem = re.sub(r"\d+$", "", wanted)
        digits = wanted[len(stem):]
        number = int(digits) + 1 if digits else 1
        while "%s%d" % (stem, number) in taken:
            number += 1
        return "%s%d" % (stem, number)

    def destroy(self):
        _check_thread("Node.destroy")
        self._alive()
        if self._parent is not None:
            self._parent._children.remove(self)
        self._destroyed = True

    def inputIndex(self, input_name):
        _check_thread("Node.inputIndex")
        self._alive()
        names = self._type.input_names
        return names.index(input_name) if input_name in names else -1

    def inputNames(self):
        return tuple(self._type.input_names)

    def setInput(self, input_index, item_to_become_input, output_index=0):
        _check_thread("Node.setInput")
        self._alive()
        if not isinstance(input_index, int) or not 0 <= input_index < len(self._type.input_names):
            raise InvalidInput("Invalid input index %r on %s" % (input_index, self._name))
        if item_to_become_input is None:
            self._inputs.pop(input_index, None)
        else:
            self._inputs[input_index] = (item_to_become_input, output_index)

    def setGenericFlag(self, flag, on):
        _check_thread("Node.setGenericFlag")
        self._alive()
        if self._type.name() in _refused_generic_flag:
            raise OperationFailed("generic flag not supported")
        self.flags[flag] = on

    def setMaterialFlag(self, on):
        _check_thread("Node.setMaterialFlag")
        self._alive()
        self.flags["material"] = on

    def setDisplayFlag(self, on):
        _check_thread("Node.setDisplayFlag")
        self._alive()
        self.flags["display"] = on

    def setColor(self, color):
        _check_thread("Node.setColor")
        self._alive()
        self.color = color.rgb()

    def layoutChildren(self, items=(), horizontal_spacing=-1.0, vertical_spacing=-1.0):
        _check_thread("Node.layoutChildren")
        self._alive()
        self.laid_out += 1

    def __repr__(self):
        return "<Node %s>" % (self._name,)


# Node types whose setGenericFlag refuses (older sessions have only setMaterialFlag).
_refused_generic_flag = set()


_root = None


def root():
    return _root


def node(path):
    _check_thread("hou.node")
    if not path.startswith("/"):
        return None
    current = _root
    for part in [p for p in path.split("/") if p]:
        current = current.node(part)
        if current is None:
            return None
    return current


def createOrphan():
    raise NotImplementedError


# --------------------------------------------------------------------------------------------
# Session: version, UI, selection


_version = (20, 5, 487)
_version_error = None
_ui_available = True
_selection = []


def set_version(version, error=None):
    global _version, _version_error
    _version = version
    _version_error = error


def applicationVersion():
    _check_thread("hou.applicationVersion")
    if _version_error is not None:
        raise _version_error
    return _version


def set_ui_available(available):
    global _ui_available
    _ui_available = available


def isUIAvailable():
    _check_thread("hou.isUIAvailable")
    return _ui_available


def select(nodes):
    _selection[:] = list(nodes)


def selectedNodes():
    _check_thread("hou.selectedNodes")
    return tuple(_selection)


class _UI:
    """Modal dialogs: each call is recorded; answers come from a script the test fills."""

    def __init__(self):
        self.messages = []
        self.answers = []
        self.error = None
        # Optional callable run when a dialog opens (for example to start a server).
        self.on_message = None

    def displayMessage(self, text, buttons=("OK",), severity=severityType.Message, default_choice=0,
                       close_choice=None, help=None, title=None, details=None, details_label=None,
                       details_expanded=False, suppress=None):
        _check_thread("hou.ui.displayMessage")
        if self.error is not None:
            raise self.error
        self.messages.append({"text": text, "buttons": tuple(buttons), "severity": severity,
                              "default_choice": default_choice, "close_choice": close_choice,
                              "title": title})
        if self.on_message is not None:
            self.on_message(self.messages[-1])
        if self.answers:
            return self.answers.pop(0)
        return default_choice


ui = _UI()


# --------------------------------------------------------------------------------------------
# Scene set-up


def _standard_types():
    install_type("root", "Director", creatable=False)
    install_type("obj", "Manager")
    install_type("matnet", "Manager")
    install_type("lopnet", "Manager")
    install_type("geo", "Object")
    install_type("subnet", "Vop", inputs=("next1", "next2", "next3", "next4"))
    install_type("subnetconnector", "Vop",
                 parms={"connectorkind": 0, "parmname": "", "parmlabel": "", "parmtype": 0},
                 inputs=("input",))
    install_type("collect", "Vop", inputs=("input1", "input2", "input3"))
    install_type("mtlxstandard_surface", "Vop",
                 inputs=("base", "base_color", "diffuse_roughness", "metalness", "specular",
                         "specular_color", "specular_roughness", "emission", "emission_color",
                         "opacity", "normal", "tangent"))
    install_type("mtlximage", "Vop", parms={"file": "", "signature": "color3"},
                 inputs=("file", "default", "texcoord"))
    install_type("mtlxnormalmap", "Vop", inputs=("in", "scale", "normal", "tangent"))
    install_type("mtlxdisplacement", "Vop", inputs=("displacement", "scale"))
    install_type("materiallibrary", "Lop", parms={"materials": 0, "matnode1": "", "matpath1": ""},
                 inputs=("input1",))
    install_type("principledshader::2.0", "Shop", parms=_principled_parms())
    install_type("principledshader", "Shop", parms=_principled_parms())


def _principled_parms():
    parms = {"basecolorr": 0.8, "basecolorg": 0.8, "basecolorb": 0.8, "rough": 0.3, "metallic": 0.0,
             "emitcolorr": 0.0, "emitcolorg": 0.0, "emitcolorb": 0.0, "emitint": 0.0,
             "baseBumpAndNormal_type": "bump", "dispTex_texture": "", "dispTex_enable": 0}
    for base in ("basecolor", "rough", "metallic", "baseNormal", "emitcolor"):
        parms[base + "_texture"] = ""
        parms[base + "_useTexture"] = 0
    return parms


def install_redshift(openpbr_type="redshift::OpenPBRMaterial"):
    """Redshift's node types; `openpbr_type` None leaves the OpenPBR surface out."""
    install_type("redshift_vopnet", "Shop", children=(("redshift_material", "redshift_material1"),))
    install_type("redshift_material", "Vop", inputs=("Surface", "Displacement", "Volume"))
    install_type("redshift::StandardMaterial", "Vop",
                 inputs=("base_color", "diffuse_color", "refl_roughness", "metalness",
                         "bump_input", "overall_color", "coat_color", "emission_color"))
    install_type("redshift::TextureSampler", "Vop", parms={"tex0": ""}, inputs=("uv",))
    install_type("redshift::NormalMap", "Vop", inputs=("tex0",))
    install_type("redshift::Displacement", "Vop", inputs=("texMap",))
    if openpbr_type:
        install_type(openpbr_type, "Vop",
                     inputs=("base_color", "base_metalness", "specular_roughness", "geometry_normal",
                             "emission_color"))


def install_karma_builder(type_name="karmamaterialbuilder"):
    """A Karma material builder type that starts with a surface, a displacement shader and outputs."""
    return install_type(type_name, "Vop", inputs=(), children=(
        ("mtlxstandard_surface", "mtlxstandard_surface"),
        ("mtlxdisplacement", "mtlxdisplacement"),
        ("subnetconnector", "surface_output"),
        ("subnetconnector", "displacement_output"),
    ))


def reset():
    """A fresh session: the standard node types, the scene /, /obj, /mat and /stage, no selection."""
    global _root, main_thread
    main_thread = threading.current_thread()
    del thread_violations[:]
    _types.clear()
    _categories.clear()
    _refused_generic_flag.clear()
    _standard_types()
    _root = Node(None, "", _types["root"])
    _root.createNode("obj", "obj")
    _root.createNode("matnet", "mat")
    _root.createNode("lopnet", "stage")
    set_version((20, 5, 487))
    set_ui_available(True)
    del _selection[:]
    ui.messages = []
    ui.answers = []
    ui.error = None
    ui.on_message = None


reset()
