"""QOR for Blender.

An add-on that shows a QOR panel in the 3D view's sidebar. The bridge connection is not
implemented yet: the panel only says so.
"""

bl_info = {
    "name": "QOR",
    "author": "Qorvane",
    "version": (2, 3, 0),
    "blender": (5, 0, 0),
    "location": "View3D > Sidebar > QOR",
    "description": "QOR material library (the bridge connection is not available yet)",
    "category": "Material",
}

_classes = []

try:
    import bpy

    class QOR_PT_status(bpy.types.Panel):
        bl_label = "QOR"
        bl_idname = "QOR_PT_status"
        bl_space_type = "VIEW_3D"
        bl_region_type = "UI"
        bl_category = "QOR"

        def draw(self, context):
            self.layout.label(text="Not connected: the bridge is not available yet.")

    _classes.append(QOR_PT_status)
except ImportError:  # outside Blender
    bpy = None


def register():
    if bpy is None:
        return
    for cls in _classes:
        bpy.utils.register_class(cls)


def unregister():
    if bpy is None:
        return
    for cls in reversed(_classes):
        try:
            bpy.utils.unregister_class(cls)
        except RuntimeError:
            pass
