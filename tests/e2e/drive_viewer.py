#!/usr/bin/env python3
"""Drives the real lumaro-viewer as a person would, through the desktop's accessibility bus
(AT-SPI, what screen readers use), and checks real pixels in a screenshot.

Usage: drive_viewer.py VIEWER FIXTURES_DIR TREE_OUT. Needs an X display, a D-Bus session and
the AT-SPI bus (run_e2e.sh provides them). Prints "N passed, N failed" last."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pyatspi
from PIL import Image, ImageGrab
from Xlib import X, display, protocol

VIEWER, FIXTURES, TREE_OUT = (os.path.abspath(a) for a in sys.argv[1:4])
results = []


def check(what, ok, detail=""):
    results.append(ok)
    print(f"{'ok  ' if ok else 'FAIL'} {what}{'' if ok else ': ' + str(detail)}", flush=True)


def wait_for(condition, timeout=10.0):
    end = time.time() + timeout
    while time.time() < end:
        try:
            value = condition()
            if value:
                return value
        except Exception:
            pass
        time.sleep(0.1)
    return None


def walk(node):
    yield node
    # Rows and entries are not what the checks look for, and walking a live list of rows
    # races with the viewer refilling it.
    if node.getRoleName() in ("list", "table", "tree table", "combo box"):
        return
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from walk(child)


# AT-SPI 2.56 (Debian 13) names the push button's role "button".
ROLE_NAMES = {"button": "push button"}


def find(root, role=None, name=None, prefix=None):
    for node in walk(root):
        if role and ROLE_NAMES.get(node.getRoleName(), node.getRoleName()) != role:
            continue
        if name is not None and node.name != name:
            continue
        if prefix is not None and not (node.name or "").startswith(prefix):
            continue
        return node
    return None


def press(node):
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("press", "Press", "click"):
            action.doAction(i)
            return
    action.doAction(0)


def click(x, y):
    subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"], check=True)


def pick(combo, entry):
    """Opens a drop-down with a click and clicks one of its entries, as a person does."""
    x, y, w, h = extents(combo)
    click(x + w // 2, y + h // 2)
    items = combo.getChildAtIndex(0)
    item = next(items.getChildAtIndex(i) for i in range(items.childCount)
                if items.getChildAtIndex(i).name == entry)
    ix, iy, iw, ih = wait_for(lambda: extents(item) if extents(item)[3] > 0 else None)
    click(ix + iw // 2, iy + ih // 2)


def enabled(node):
    return node.getState().contains(pyatspi.STATE_SENSITIVE)


def extents(node):
    return node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)


def pixel(x, y):
    shot = ImageGrab.grab(xdisplay=os.environ["DISPLAY"])
    return shot.getpixel((x, y))[:3]


def window_ids(process, title):
    """The X windows of `process` titled `title` (Qt may keep more than one, unmapped)."""
    def search():
        found = subprocess.run(["xdotool", "search", "--all", "--pid", str(process.pid),
                                "--name", f"^{title}$"], capture_output=True, text=True).stdout
        return [int(i) for i in found.split()]
    # The window manager's view of a new window's owner and title can lag behind the window.
    return wait_for(search, 10) or []


def request_close(win_ids):
    """What a window manager sends when the user clicks a window's close control."""
    x = display.Display(os.environ["DISPLAY"])
    for win_id in win_ids:
        window = x.create_resource_object("window", win_id)
        message = protocol.event.ClientMessage(
            window=window, client_type=x.intern_atom("WM_PROTOCOLS"),
            data=(32, [x.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
        window.send_event(message, event_mask=X.NoEventMask)
    x.flush()
    x.close()


def ended(process, timeout=10.0):
    return wait_for(lambda: process.poll() is not None, timeout) is not None


def start_viewer(folder, config, **extra_env):
    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", XDG_CONFIG_HOME=config, **extra_env)
    viewer = subprocess.Popen([VIEWER], env=env, cwd=folder)
    app = wait_for(lambda: next((a for a in pyatspi.Registry.getDesktop(0)
                                 if a is not None and a.name == "lumaro-viewer"
                                 and a.get_process_id() == viewer.pid), None), 20)
    return viewer, app


def choose_folder(app, window, folder):
    press(find(window, role="push button", name="Open Folder"))
    dialog = wait_for(lambda: find(app, role="dialog"))
    entry = wait_for(lambda: find(dialog, role="text", name="Directory:"))
    entry.queryEditableText().setTextContents(folder)
    press(find(dialog, role="push button", name="Choose"))
    return dialog


def tree(node, depth=0):
    described = f" ({node.description})" if node.description else ""
    lines = [f"{'  ' * depth}[{node.getRoleName()}] {node.name!r}{described}"]
    if node.getRoleName() == "combo box":
        return lines  # its 16 or 5 entries add nothing here
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            lines += tree(child, depth + 1)
    return lines


def main():
    folder = tempfile.mkdtemp(prefix="lumaro-e2e-")
    Image.new("RGB", (1600, 1200), (200, 50, 50)).save(os.path.join(folder, "a_red.png"))
    shutil.copy(os.path.join(FIXTURES, "sample.png"), os.path.join(folder, "b_sample.png"))
    shutil.copy(os.path.join(FIXTURES, "sample.jpg"), os.path.join(folder, "c_sample.jpg"))

    # The user's configuration folder: the viewer writes nothing, there or anywhere.
    config = tempfile.mkdtemp(prefix="lumaro-e2e-config-")
    viewer, app = start_viewer(folder, config)
    hidpi = None
    try:
        check("the viewer appears on the accessibility bus", app is not None)
        if app is None:
            return
        window = wait_for(lambda: find(app, role="frame", name="Lumaro Viewer"))
        check("its window is a frame titled Lumaro Viewer", window is not None)

        status = wait_for(lambda: find(window, role="label", name="No folder loaded"))
        check("status line reads 'No folder loaded'", status is not None)
        area = find(window, role="label", name="No folder selected")
        check("image area reads 'No folder selected'", area is not None)
        for label in ("◄ Previous", "Next ►", "▶ Play Slideshow"):
            button = find(window, role="push button", name=label)
            check(f"'{label}' starts disabled", button is not None and not enabled(button))
        # As Qt makes it, before any colour is set.
        play_width = extents(find(window, role="push button", name="▶ Play Slideshow"))[2]
        delay_x = extents(find(window, role="combo box", name="3 Seconds"))[0]
        for box, what in (("*.* (All Supported)", "Format filter"), ("3 Seconds", "Slideshow delay")):
            combo = find(window, role="combo box", name=box)
            check(f"the drop-down '{box}' says what it chooses", combo is not None and combo.description == what)
        with open(TREE_OUT, "w") as out:
            out.write("\n".join(tree(window)) + "\n")

        dialog = choose_folder(app, window, folder)
        check("'Open Folder' opens the folder dialog", dialog is not None)
        status = wait_for(lambda: find(window, role="label", prefix="File 1 of 3: "))
        check("the first picture's status line", status is not None and status.name.startswith(
            "File 1 of 3: a_red.png  |  Dimensions: 1600 x 1200 px  |  Zoom: "), status and status.name)

        x, y, w, h = extents(wait_for(lambda: find(window, role="image", name="a_red.png")))
        check("dark background around the picture", pixel(x + 3, y + h // 2) == (0x1E, 0x1E, 0x1E),
              pixel(x + 3, y + h // 2))
        check("the picture's own colour at its centre", pixel(x + w // 2, y + h // 2) == (200, 50, 50),
              pixel(x + w // 2, y + h // 2))

        press(find(window, role="push button", name="Next ►"))
        check("'Next ►' shows the second picture",
              wait_for(lambda: find(window, role="label", prefix="File 2 of 3: b_sample.png")) is not None)

        combo = find(window, role="combo box", name="*.* (All Supported)")
        pick(combo, "*.avif")
        check("a filter with no match shows the empty-result text", wait_for(
            lambda: find(window, role="label", name="No images found matching selected filter.")) is not None)
        pick(combo, "*.* (All Supported)")
        check("'*.* (All Supported)' brings the list back",
              wait_for(lambda: find(window, role="label", prefix="File 1 of 3: ")) is not None)

        press(find(window, role="push button", name="▶ Play Slideshow"))
        running = wait_for(lambda: find(window, role="push button", name="⏸ Stop Slideshow"))
        check("the slideshow starts", running is not None and wait_for(
            lambda: find(window, role="label", prefix="[SLIDESHOW RUNNING]  File 2 of 3: ")) is not None)
        bx, by, bw, bh = extents(running)
        check("the running slideshow button is #ffcccc on screen",
              pixel(bx + 2, by + bh // 2) == (0xFF, 0xCC, 0xCC), pixel(bx + 2, by + bh // 2))
        press(running)
        stopped = wait_for(lambda: find(window, role="push button", name="▶ Play Slideshow"))
        check("the slideshow stops", stopped is not None)
        time.sleep(0.3)
        sx, sy, sw, sh = extents(stopped)
        check("the stopped button is #f0f0f0 and as wide as before, the controls beside it in place",
              pixel(sx + 2, sy + sh // 2) == (0xF0, 0xF0, 0xF0) and sw == play_width
              and extents(find(window, role="combo box", name="3 Seconds"))[0] == delay_x,
              (pixel(sx + 2, sy + sh // 2), sw, play_width))

        press(find(window, role="push button", name="About"))
        about = wait_for(lambda: find(app, role="dialog", name="About Lumaro Viewer"))
        check("'About' opens the About window", about is not None)
        table = find(about, role="tree", name="Supported formats")
        masks = [table.getChildAtIndex(i).name for i in range(table.childCount)] if table else []
        rows = sum(1 for m in masks if m.startswith("*."))
        check("its table has a row per format", rows == 15, rows)
        press(find(about, role="push button", name="Close"))
        check("'Close' closes it", wait_for(lambda: find(app, role="dialog", name="About Lumaro Viewer") is None))

        before = extents(find(window, role="list", name="Picture files"))
        win_id = subprocess.run(["xdotool", "search", "--name", "^Lumaro Viewer$"],
                                capture_output=True, text=True).stdout.split()[0]
        subprocess.run(["xdotool", "windowsize", win_id, "900", "560"], check=True)
        shown = wait_for(lambda: find(window, role="label", prefix="File "))
        area = wait_for(lambda: find(window, role="image", name=shown.name.split(": ")[1].split("  |")[0]))
        time.sleep(0.5)
        after = extents(find(window, role="list", name="Picture files"))
        check("a resize keeps the list's width and refits the picture",
              after[2] == before[2] and area is not None and extents(area)[2] < 900, (before, after))

        # Half of a 1920-pixel screen: the toolbar does not hold the window wider. Without a
        # window manager X takes any size, so ask for the minimum the program gives one.
        x = display.Display(os.environ["DISPLAY"])
        hints = x.create_resource_object("window", int(win_id)).get_wm_normal_hints()
        x.close()
        check("the window may be 960 pixels wide", hints.min_width <= 960, hints.min_width)

        press(find(window, role="push button", name="Open Folder"))
        dialog = wait_for(lambda: find(app, role="dialog"))
        press(find(dialog, role="push button", name="Cancel"))
        check("a cancelled folder dialog closes", wait_for(lambda: find(app, role="dialog") is None))
        check("the folder dialog wrote no settings", os.listdir(config) == [], os.listdir(config))

        press(find(window, role="push button", name="About"))
        check("About opens again",
              wait_for(lambda: find(app, role="dialog", name="About Lumaro Viewer")) is not None)
        print("  main window:", window_ids(viewer, "Lumaro Viewer"), flush=True)
        request_close(window_ids(viewer, "Lumaro Viewer"))
        check("the main window's close control ends the program while About is open",
              ended(viewer) and viewer.returncode == 0, viewer.poll())
        check("nothing was written to the configuration folder", os.listdir(config) == [],
              os.listdir(config))

        # A screen of two device pixels per pixel: a picture of 1-pixel squares, larger than the
        # area in pixels but not in device pixels, is shown square for square.
        board = tempfile.mkdtemp(dir=folder)
        Image.frombytes("L", (1200, 800), bytes(255 * ((x + y) % 2) for y in range(800)
                                                 for x in range(1200))).save(
            os.path.join(board, "checker.png"))
        hidpi, app2 = start_viewer(board, config, QT_SCALE_FACTOR="2")
        window2 = wait_for(lambda: find(app2, role="frame", name="Lumaro Viewer"))
        choose_folder(app2, window2, board)
        status = wait_for(lambda: find(window2, role="label", prefix="File 1 of 1: checker.png"))
        check("at ratio 2 the picture is shown at 100%", status is not None and
              "Zoom: 100%" in status.name, status and status.name)
        time.sleep(0.5)
        shot = ImageGrab.grab(xdisplay=os.environ["DISPLAY"]).convert("L")
        shot.save(os.path.join(os.path.dirname(TREE_OUT), "checkerboard-at-ratio-2.png"))
        # The accessibility bus speaks in pixels, the screenshot in device pixels.
        ix, iy, iw, ih = extents(find(window2, role="image", name="checker.png"))
        cx, cy = (ix + iw // 2) * 2, (iy + ih // 2) * 2
        block = [[shot.getpixel((cx + dx, cy + dy)) for dx in range(16)] for dy in range(16)]
        crisp = all(v < 40 or v > 215 for row in block for v in row)
        alternating = all((block[dy][dx] > 127) != (block[dy][dx + 1] > 127)
                          for dy in range(16) for dx in range(15))
        check("at ratio 2 a checkerboard stays a checkerboard on screen", crisp and alternating,
              block[:2])
        print("  main window:", window_ids(hidpi, "Lumaro Viewer"), flush=True)
        # Under Xvfb without a window manager, a close request sent while Qt still settles the
        # scaled window is now and then dropped (seen with and without the decoders); a person
        # would click again.
        for attempt in range(3):
            request_close(window_ids(hidpi, "Lumaro Viewer"))
            if ended(hidpi, 5):
                break
            print(f"  close request {attempt + 1} at ratio 2 had no effect", flush=True)
        check("at ratio 2 the close control ends the program", ended(hidpi, 1))
    finally:
        viewer.kill()
        if hidpi is not None:
            hidpi.kill()
        shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(config, ignore_errors=True)


try:
    main()
except Exception as error:  # a step that could not even be tried is a failed check
    import traceback
    check("the run went through", False, "".join(traceback.format_exception(error)))
passed = sum(results)
print(f"{passed} passed, {len(results) - passed} failed")
sys.exit(0 if results and all(results) else 1)
