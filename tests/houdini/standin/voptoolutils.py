"""A stand-in for the helper that sets up a Karma material builder.

`mode` chooses what the set-up does: "build" makes a subnet holding a standard surface, a
displacement shader and surface and displacement output connectors; "raise" fails;
"none" returns None.
"""

import hou

KARMAMTLX_TAB_MASK = "karma_mask"

mode = "build"
calls = []


def _setupMtlXBuilderSubnet(subnet_node=None, destination_node=None, name=None, mask=None,
                            folder_label=None, render_context="mtlx"):
    calls.append({"destination_node": destination_node, "name": name, "mask": mask,
                  "folder_label": folder_label})
    if mode == "raise":
        raise hou.OperationFailed("builder set-up failed")
    if mode == "none":
        return None
    builder = destination_node.createNode("subnet", name)
    builder.createNode("mtlxstandard_surface", "mtlxstandard_surface")
    builder.createNode("mtlxdisplacement", "mtlxdisplacement")
    for connector, parm_name, label in (("surface_output", "surface", "Surface"),
                                        ("displacement_output", "displacement", "Displacement")):
        node = builder.createNode("subnetconnector", connector)
        node.parm("connectorkind").set(1)
        node.parm("parmname").set(parm_name)
        node.parm("parmlabel").set(label)
        node.parm("parmtype").set(24)
    return builder


def reset():
    global mode
    mode = "build"
    del calls[:]
