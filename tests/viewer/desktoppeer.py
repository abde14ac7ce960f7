"""Launches a desktop entry the way GLib-based desktops do, with one file, and prints the
arguments the launched program received (one per line), as that program wrote them to the
file named by ZYR_ARGS_OUT. Exit 3 when GLib refuses the entry."""
import os
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio  # noqa: E402


def main():
    entry, target, out = sys.argv[1:4]
    info = Gio.DesktopAppInfo.new_from_filename(entry)
    if info is None:
        print("refused", file=sys.stderr)
        return 3
    os.environ["ZYR_ARGS_OUT"] = out
    if os.path.exists(out):
        os.remove(out)
    if not info.launch([Gio.File.new_for_path(target)], None):
        return 4
    for _ in range(400):
        if os.path.exists(out) and open(out, "rb").read().endswith(b"\0end\0"):
            break
        time.sleep(0.025)
    else:
        return 5
    arguments = open(out, "rb").read().split(b"\0")[:-2]
    sys.stdout.write("\n".join(a.decode("utf-8", "surrogateescape") for a in arguments))
    return 0


sys.exit(main())
