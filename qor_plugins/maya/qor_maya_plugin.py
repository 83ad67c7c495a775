"""QOR for Maya.

Loaded from Maya's user start-up script. It puts a QOR button on the current shelf.
The bridge connection is not implemented yet: the button only says so.
"""

import logging

logger = logging.getLogger("QOR")

SHELF_BUTTON_LABEL = "QOR"
_NOT_CONNECTED_MESSAGE = "QOR for Maya cannot connect to the application yet."


def show_status():
    """Tell the user what this plugin can do today."""
    try:
        import maya.cmds as cmds

        cmds.confirmDialog(title="QOR", message=_NOT_CONNECTED_MESSAGE, button=["OK"])
    except Exception:
        logger.info(_NOT_CONNECTED_MESSAGE)


def create_shelf_button():
    """Add the QOR button to the current shelf once. Never raises; answers whether it is there."""
    try:
        import maya.cmds as cmds
        import maya.mel as mel

        shelf_top = mel.eval("$qor_tmp = $gShelfTopLevel")
        if not shelf_top or not cmds.shelfTabLayout(shelf_top, exists=True):
            return False
        shelf = cmds.shelfTabLayout(shelf_top, query=True, selectTab=True)
        if not shelf:
            return False
        for button in cmds.shelfLayout(shelf, query=True, childArray=True) or []:
            if cmds.shelfButton(button, exists=True) and \
                    cmds.shelfButton(button, query=True, label=True) == SHELF_BUTTON_LABEL:
                return True
        cmds.shelfButton(
            parent=shelf,
            label=SHELF_BUTTON_LABEL,
            annotation="QOR material library",
            imageOverlayLabel=SHELF_BUTTON_LABEL,
            image="commandButton.png",
            sourceType="python",
            command="import qor_maya_plugin\nqor_maya_plugin.show_status()",
        )
        return True
    except Exception as exc:  # the start-up script must never fail because of us
        logger.debug("QOR shelf button not created: %s", exc)
        return False
