#!/usr/bin/env python3
"""Fails, naming file and line, when a source under qor/ includes across a layer it must not.

Packages: ui -> server, providers, ai_tagging -> core -> net, platform.
Inside qor/core: downloads -> textures, library; library -> catalogue, settings;
textures, selfupdate -> settings; every folder -> common.
Inside qor/ui: startup -> main_window -> settings -> browser -> detail, dialogs -> widgets -> theme;
a folder includes only folders below its own level, never one beside it.
Usage: check_layering.py <source root> <QtWidgets include folder>
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')

# What each folder of qor/core may include of the others (besides itself).
CORE_ALLOWED = {
    "common": set(),
    "settings": {"common"},
    "catalogue": {"common"},
    "textures": {"settings", "common"},
    "selfupdate": {"settings", "common"},
    "library": {"catalogue", "settings", "common"},
    "downloads": {"textures", "library", "catalogue", "settings", "common"},
}
ENGINE_ABOVE_CORE = ("qor/providers/", "qor/server/", "qor/ai_tagging/")
# The folders of qor/ui from the bottom up; folders on one level do not include each other.
# widgets is the shared layer: what more than one window uses (background tasks, the thread
# keeper, message boxes, the log file, the update control) and belongs to none of them.
UI_LEVELS = (
    ("theme",),
    ("widgets",),
    ("detail", "dialogs"),
    ("browser",),
    ("settings",),
    ("main_window",),
    ("startup",),
)
UI_LEVEL = {folder: level for level, folders in enumerate(UI_LEVELS) for folder in folders}
# Filled from the QtWidgets include folder: every header name it holds.
WIDGET_HEADERS = set()


def is_widget_header(target: str) -> bool:
    return target.startswith("QtWidgets/") or target in WIDGET_HEADERS


def ui_problem(rel: str, target: str):
    """What is wrong with an include of target from rel, a file under qor/ui."""
    parts = rel.split("/")
    own = parts[2] if len(parts) > 3 else None
    if own not in UI_LEVEL:
        return "lies outside the folders of qor/ui the layering knows"
    if not target.startswith("qor/ui/"):
        return None
    target_parts = target.split("/")
    other = target_parts[2] if len(target_parts) > 3 else None
    if other == own:
        return None
    if other not in UI_LEVEL:
        return "includes a folder of qor/ui the layering does not know"
    if UI_LEVEL[other] > UI_LEVEL[own]:
        return f"qor/ui/{own} includes qor/ui/{other}, which sits above it"
    if UI_LEVEL[other] == UI_LEVEL[own]:
        return f"qor/ui/{own} includes qor/ui/{other}, which sits beside it"
    return None


def problems_of(rel: str, target: str):
    if rel.startswith("qor/ui/"):
        return ui_problem(rel, target)
    if is_widget_header(target):
        return "includes a widget header outside qor/ui"
    if target.startswith("qor/ui/"):
        return "includes qor/ui from below it"
    if rel.startswith(("qor/net/", "qor/platform/")) and target.startswith(
            ("qor/core/",) + ENGINE_ABOVE_CORE):
        return "includes a package above qor/net and qor/platform"
    if rel.startswith("qor/core/"):
        if target.startswith(ENGINE_ABOVE_CORE):
            return "includes a package above qor/core"
        own = rel.split("/")[2] if rel.count("/") >= 3 else None
        if target.startswith("qor/core/") and target.count("/") >= 3 and own in CORE_ALLOWED:
            other = target.split("/")[2]
            if other != own and other not in CORE_ALLOWED[own]:
                return f"qor/core/{own} includes qor/core/{other}, which sits above it"
    return None


def main() -> int:
    root = pathlib.Path(sys.argv[1]).resolve()
    widgets = pathlib.Path(sys.argv[2])
    if not widgets.is_dir():
        print(f"no QtWidgets include folder at {widgets}")
        return 1
    WIDGET_HEADERS.update(p.name for p in widgets.iterdir() if p.name.startswith("Q"))
    failures = []
    checked = 0
    for path in sorted((root / "qor").rglob("*")):
        if path.suffix not in (".h", ".cpp", ".in"):
            continue
        rel = path.relative_to(root).as_posix()
        checked += 1
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            why = problems_of(rel, m.group(1))
            if why:
                failures.append(f"{rel}:{number}: {why}: {m.group(1)}")
    for f in failures:
        print(f)
    print(f"layering: {checked} files checked, {len(failures)} includes across a layer")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
