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
from collections import Counter

import pyatspi
from gi.repository import GLib
from PIL import Image, ImageGrab
from Xlib import X, display, protocol

VIEWER, FIXTURES, TREE_OUT = (os.path.abspath(a) for a in sys.argv[1:4])
results = []

# A dark colour scheme in the format of KDE's settings, which Qt reads itself.
DARK_SCHEME = """[Colors:Window]
BackgroundNormal=49,54,59
ForegroundNormal=239,240,241

[Colors:Button]
BackgroundNormal=49,54,59
ForegroundNormal=252,252,252

[Colors:View]
BackgroundNormal=35,38,41
ForegroundNormal=252,252,252
BackgroundAlternate=45,48,51

[Colors:Selection]
BackgroundNormal=61,174,233
ForegroundNormal=252,252,252
"""


def check(what, ok, detail=""):
    ok = bool(ok)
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


def settled(measure, good, timeout=10.0):
    """Measures until the measure is good, which painting or layout may take a moment to be,
    or the time is up; gives the last measure either way."""
    end = time.time() + timeout
    while True:
        value = measure()
        if good(value) or time.time() > end:
            return value
        time.sleep(0.1)


RED = (200, 50, 50)


def red_fit(area):
    """The image area's size and the size on screen of the red 1600 x 1200 picture in it,
    counted along the lines through the area's centre."""
    x, y, w, h = extents(area)
    shot = screenshot()
    wide = sum(shot.getpixel((px, y + h // 2)) == RED for px in range(x, x + w))
    high = sum(shot.getpixel((x + w // 2, py)) == RED for py in range(y, y + h))
    return (w, h), (wide, high)


def fits_area(fit):
    """Whether the picture is shown whole at its own proportions, as large as the area allows:
    the longer fit fills the area on one side (a pixel is allowed for rounding)."""
    (w, h), (wide, high) = fit
    scale = min(w / 1600, h / 1200)
    return w > 0 and h > 0 and abs(wide - 1600 * scale) <= 1 and abs(high - 1200 * scale) <= 1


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


# AT-SPI 2.56 (Debian 13) names the push button's role "button", and a plain frame (the
# toolbar's separators) "panel"; these checks use the names of Debian 12.
ROLE_NAMES = {"button": "push button", "panel": "frame"}


def role_of(node):
    return ROLE_NAMES.get(node.getRoleName(), node.getRoleName())


def find(root, role=None, name=None, prefix=None):
    for node in walk(root):
        if role and role_of(node) != role:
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


def press_through(node):
    """Presses a button and waits until it is up again: a pressed button clicks (and has called
    whatever it calls) when its press has been shown."""
    press(node)
    wait_for(lambda: not node.getState().contains(pyatspi.STATE_PRESSED), 5)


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
    # A tuple: pyatspi's box is a list, which equals no tuple a check compares it with.
    return tuple(node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS))


def screenshot():
    return ImageGrab.grab(xdisplay=os.environ["DISPLAY"]).convert("RGB")


def pixel(x, y):
    return screenshot().getpixel((x, y))


def contrast(a, b):
    """Contrast of two colours as WCAG 2 measures it: 1 (none) to 21 (black on white)."""
    def luminance(rgb):
        def channel(v):
            v /= 255
            return v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4
        r, g, b = (channel(v) for v in rgb)
        return 0.2126 * r + 0.7152 * g + 0.0722 * b
    la, lb = luminance(a), luminance(b)
    return (max(la, lb) + 0.05) / (min(la, lb) + 0.05)


def text_contrast(node, inset=3):
    """The face of a control (its commonest colour, inside its frame) and the contrast of its
    strongest text pixel against it."""
    shot = screenshot()
    x, y, w, h = extents(node)
    inner = [shot.getpixel((px, py)) for py in range(y + inset, y + h - inset)
             for px in range(x + inset, x + w - inset)]
    face = Counter(inner).most_common(1)[0][0]
    return face, max(contrast(face, p) for p in set(inner))


def focused(root):
    return next((n for n in walk(root) if n.getState().contains(pyatspi.STATE_FOCUSED)), None)


def give_focus(win_id):
    """What a window manager does for the window a user turns to: Xvfb has none."""
    subprocess.run(["xdotool", "windowfocus", "--sync", str(win_id)], check=True)


def key(name):
    subprocess.run(["xdotool", "key", name], check=True)


def window_icon(win_id):
    """The window's icons (_NET_WM_ICON), by size: rows of (alpha, red, green, blue)."""
    x = display.Display(os.environ["DISPLAY"])
    prop = x.create_resource_object("window", win_id).get_full_property(
        x.intern_atom("_NET_WM_ICON"), X.AnyPropertyType)
    x.close()
    icons, data, i = {}, list(prop.value) if prop else [], 0
    while i + 2 <= len(data):
        w, h = data[i], data[i + 1]
        argb = data[i + 2:i + 2 + w * h]
        icons[(w, h)] = [[((v >> 24) & 255, (v >> 16) & 255, (v >> 8) & 255, v & 255)
                          for v in argb[row * w:(row + 1) * w]] for row in range(h)]
        i += 2 + w * h
    return icons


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
    # A round trip, not only a flush: the X server drops what it has not yet read of a client
    # that goes away, and a busy one had not always read the request by then.
    x.sync()
    x.close()


def ended(process, timeout=10.0):
    return wait_for(lambda: process.poll() is not None, timeout) is not None


def start_viewer(folder, config, without=(), **extra_env):
    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", XDG_CONFIG_HOME=config, **extra_env)
    for name in without:
        env.pop(name, None)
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


def slow_png(path):
    """A valid grey PNG of 65535 x 65536 black pixels in about 4 MB: seconds to decode."""
    import struct
    import zlib
    row = 65535 + 1
    block = bytes(16 * row)
    z = zlib.compressobj(9)
    first = z.compress(block) + z.flush(zlib.Z_FULL_FLUSH)
    repeat = z.compress(block) + z.flush(zlib.Z_FULL_FLUSH)
    total = len(block) * (65536 // 16)
    idat = first + repeat * (65536 // 16 - 1) + b"\x03\x00" + struct.pack(">I", (total % 65521) << 16 | 1)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    with open(path, "wb") as png:
        png.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 65535, 65536, 8, 0, 0, 0, 0))
                  + chunk(b"IDAT", idat) + chunk(b"IEND", b""))


def check_alive_while_decoding(config):
    """While the window waits for a picture that takes seconds, it repaints what the closed
    folder dialog covered, and its close control ends the program at once. Both are judged by
    the viewer's own trace: the repaint is seen, and the program has ended, before the picture's
    answer came, however busy the machine."""
    folder = tempfile.mkdtemp(prefix="lumaro-e2e-slow-")
    slow_png(os.path.join(folder, "slow.png"))
    trace = os.path.join(folder, "trace.txt")
    viewer, app = start_viewer(folder, config, LUMARO_TRACE_FILE=trace)

    def answered():
        return any(event in ("reply-received", "pixmap-set") for _, event in marks_of(viewer, trace))
    try:
        window = wait_for(lambda: find(app, role="frame", name="Lumaro Viewer"))
        area = find(window, role="label", name="No folder selected")
        ax, ay, aw, ah = extents(area)
        dialog = choose_folder(app, window, folder)
        dx, dy, dw, dh = extents(dialog)
        # The part of the image area the dialog covered, once the dialog is gone: the area's own
        # dark face, not the dialog's pixels left behind by a window that cannot paint.
        left, top = max(ax, dx) + 4, max(ay, dy) + 4
        right, bottom = min(ax + aw, dx + dw) - 4, min(ay + ah, dy + dh) - 4

        def dark_share():
            shot = screenshot()
            points = [(x, y) for x in range(left, right, 16) for y in range(top, bottom, 16)]
            return sum(max(shot.getpixel(p)) < 80 for p in points) / max(len(points), 1), answered()
        repainted, late = settled(dark_share, lambda v: v[0] > 0.9 or v[1], timeout=60.0)
        check("while a picture decodes, the window repaints what the closed dialog covered",
              repainted > 0.9 and not late and viewer.poll() is None, (repainted, "answered" if late else ""))
        started = time.monotonic()
        request_close(window_ids(viewer, "Lumaro Viewer"))
        check("a close request during a long decode ends the program before the picture comes",
              ended(viewer, 60.0) and viewer.returncode == 0 and not answered(),
              (viewer.poll(), time.monotonic() - started, marks_of(viewer, trace)))
    finally:
        viewer.kill()
        shutil.rmtree(folder, ignore_errors=True)


def slideshow_pictures(start, count, timeout):
    """Starts a slideshow with `start` and gives (time, status) for each of the next `count`
    pictures it shows, timed when the accessibility bus tells of the status line's new text
    (the monotonic clock of this process)."""
    heard = []

    def listener(event):
        name = event.any_data if isinstance(event.any_data, str) else event.source.name
        if name and name.startswith("[SLIDESHOW RUNNING]  File ") and (not heard or heard[-1][1] != name):
            heard.append((time.monotonic(), name))
    kind = "object:property-change:accessible-name"
    pyatspi.Registry.registerEventListener(listener, kind)
    # Wakes the wait below now and then, so that its time limit holds without any event.
    wake = GLib.timeout_add(50, lambda: True)
    try:
        start()
        end = time.monotonic() + timeout
        context = GLib.MainContext.default()
        while len(heard) < count and time.monotonic() < end:
            context.iteration(True)
    finally:
        GLib.source_remove(wake)
        pyatspi.Registry.deregisterEventListener(listener, kind)
    return heard


def marks_of(viewer, trace):
    """(time in ns, event) of each mark the viewer's window thread wrote to its trace
    (src/base/trace.h), in order."""
    try:
        with open(trace) as lines:
            fields = [line.split() for line in lines]
    except FileNotFoundError:
        return []
    return [(int(f[1]), f[3]) for f in fields
            if len(f) == 4 and f[0] == "lumaro-trace" and int(f[2]) == viewer.pid]


def tick_marks(viewer, trace):
    return [(t, event) for t, event in marks_of(viewer, trace) if event in ("tick-armed", "tick-fired")]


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


def layout_faults(window):
    """The main window's areas against where they belong, in the window's own pixels; empty
    when everything holds."""
    wx, wy, ww, wh = extents(window)

    def box(node):
        x, y, w, h = extents(node)
        return x - wx, y - wy, w, h

    surface = window.getChildAtIndex(0)
    kids = [surface.getChildAtIndex(i) for i in range(surface.childCount)]
    toolbar = [k for k in kids if role_of(k) in ("push button", "combo box", "frame", "text")]
    separator = [role_of(k) == "frame" for k in toolbar]
    status = next(k for k in kids if k.description == "Status line")
    listing = next(k for k in kids if k.getRoleName() == "list")
    area = kids[-1]
    faults = []

    def expect(what, got, want):
        if got != want:
            faults.append(f"{what}: {got}, not {want}")

    boxes = [box(k) for k in toolbar]
    row = max(h for (x, y, w, h), sep in zip(boxes, separator) if not sep)
    expect("toolbar's first control, left", boxes[0][0], 10 + 5)
    expect("path field, right", boxes[-1][0] + boxes[-1][2], ww - 10 - 5)
    for i, ((x, y, w, h), sep) in enumerate(zip(boxes, separator)):
        name = toolbar[i].name or toolbar[i].getRoleName()
        if sep:
            expect(f"separator {i}, top and height", (y, h), (5 + 2, row - 4))
        elif abs((y + h / 2) - (5 + row / 2)) > 1:
            faults.append(f"{name} is not centred in the row: y {y}, height {h}, row {row}")
        if i > 0:
            gap = x - (boxes[i - 1][0] + boxes[i - 1][2])
            expect(f"gap before {name}", gap, (8 if sep else 5) + (8 if separator[i - 1] else 5))
    lx, ly, lw, lh = box(listing)
    expect("list, left, top and width", (lx, ly, lw), (10, 5 + row + 5 + 5, 200))
    ax, ay, aw, ah = box(area)
    expect("image area, left, top, right and bottom", (ax, ay, ax + aw, ay + ah),
           (lx + lw + 10, ly, ww - 10, ly + lh))
    sx, sy, sw, sh = box(status)
    expect("status line, left, width and bottom", (sx, sw, sy + sh), (0, ww, wh))
    expect("status line, top", sy, ly + lh + 5)
    return faults


class Pointer:
    """The pointer's image as the X server shows it, over one connection, so that it can be
    looked at every millisecond or so: (width, height, pixels)."""

    def __init__(self):
        from Xlib.ext import xfixes  # noqa: F401  (adds the requests below)
        self.x = display.Display(os.environ["DISPLAY"])
        self.x.xfixes_query_version()

    def shape(self):
        image = self.x.xfixes_get_cursor_image(None)
        return image.width, image.height, tuple(image.cursor_image)

    def close(self):
        self.x.close()


def invisible(shape):
    width, height, pixels = shape
    return width * height <= 1 or not any(p >> 24 for p in pixels)


def labels(window):
    return [n.name for n in walk(window) if role_of(n) == "label"]


def tab_to(window, control):
    """Tabs through the window until `control` has the keyboard; whether it has."""
    for _ in range(12):
        if focused(window) == control:
            return True
        key("Tab")
        wait_for(lambda: focused(window) is not None, 2)
    return focused(window) == control


def check_keyboard_stays(config):
    """A click on a toolbar button leaves the keyboard on the list; a closed drop-down keeps
    its pick under arrow keys and the wheel; a button disabled with the keyboard on it hands
    the keyboard to the list."""
    folder = tempfile.mkdtemp(prefix="lumaro-e2e-keys-")
    for name in ("a", "b", "c", "d"):
        shutil.copy(os.path.join(FIXTURES, "sample.png"), os.path.join(folder, name + ".png"))
    viewer, app = start_viewer(folder, config)
    try:
        window = wait_for(lambda: find(app, role="frame", name="Lumaro Viewer"))
        choose_folder(app, window, folder)
        wait_for(lambda: find(window, role="label", prefix="File 1 of 4: a.png"))
        give_focus(window_ids(viewer, "Lumaro Viewer")[0])
        listing = find(window, role="list", name="Picture files")
        wait_for(lambda: focused(window) == listing, 5)

        def status_says(prefix):
            return wait_for(lambda: find(window, role="label", prefix=prefix), 5) is not None
        nx, ny, nw, nh = extents(find(window, role="push button", name="Next ►"))
        click(nx + nw // 2, ny + nh // 2)
        status_says("File 2 of 4: b.png")
        key("Down")
        check("after a click on 'Next ►', Down steps to the next picture",
              status_says("File 3 of 4: c.png") and focused(window) == listing, focused(window))

        combo = find(window, role="combo box", name="*.* (All Supported)")
        on_combo = tab_to(window, combo)
        key("Down")
        opened = wait_for(lambda: find(app, role="window") or find(app, role="list", name=""), 3)
        key("Escape")
        cx, cy, cw, ch = extents(combo)
        subprocess.run(["xdotool", "mousemove", "--sync", str(cx + cw // 2), str(cy + ch // 2),
                        "click", "5", "click", "5", "click", "4"], check=True)
        time.sleep(0.3)  # the wheel has no answer to wait for; a change would show by then
        check("Down, Escape and the wheel on a closed drop-down leave the filter as it was",
              on_combo and combo.name == "*.* (All Supported)" and status_says("File 3 of 4: c.png")
              and find(window, role="label", prefix="No images") is None,
              (on_combo, opened, combo.name, labels(window)))

        # Space on a focused "Next ►" up to the last picture, which disables it.
        next_btn = find(window, role="push button", name="Next ►")
        tab_to(window, next_btn)
        key("space")
        status_says("File 4 of 4: d.png")
        landed = wait_for(lambda: focused(window) if not enabled(next_btn) else None, 5)
        key("Up")
        check("'Next ►' disabled with the keyboard on it hands the keyboard to the list",
              landed == listing and status_says("File 3 of 4: c.png"), landed)
    finally:
        viewer.kill()
        shutil.rmtree(folder, ignore_errors=True)


def check_busy_pointer_and_wait_texts(config):
    """The pointer is not busy during a quick step, nor ever invisible; during a long first
    load it turns busy and the window names the picture awaited, and no text says that no
    folder is open."""
    folder = tempfile.mkdtemp(prefix="lumaro-e2e-wait-")
    # Noise, which no compression shrinks: a step that decodes for a good part of 300 ms.
    noise = Image.frombytes("RGB", (1600, 1200), os.urandom(1600 * 1200 * 3))
    for name in "abcdefgh":
        noise.save(os.path.join(folder, name + ".png"), compress_level=1)
    pointer = Pointer()
    slow = tempfile.mkdtemp(prefix="lumaro-e2e-slow-")
    slow_png(os.path.join(slow, "slow.png"))
    viewer, app = start_viewer(folder, config)
    try:
        window = wait_for(lambda: find(app, role="frame", name="Lumaro Viewer"))
        choose_folder(app, window, folder)
        wait_for(lambda: find(window, role="label", prefix="File 1 of 8: a.png"))
        listing = find(window, role="list", name="Picture files")
        # Row 6 is none of the neighbours prepared ahead: the step decodes.
        rx, ry, rw, rh = wait_for(lambda: extents(listing.getChildAtIndex(5)))
        subprocess.run(["xdotool", "mousemove", "--sync", str(rx + rw // 2), str(ry + rh // 2)], check=True)
        normal = settled(pointer.shape, lambda s: not invisible(s), 3)
        samples = []
        start = time.monotonic()
        # The pointer is there already (a move to where it is would wait for a motion that
        # never comes).
        subprocess.run(["xdotool", "click", "1"], check=True)
        shown = None
        while shown is None and time.monotonic() - start < 10:
            samples.append((time.monotonic() - start, pointer.shape()))
            if len(samples) % 10 == 0:
                shown = find(window, role="label", prefix="File 6 of 8: f.png")
        print(f"  a step: {len(samples)} looks at the pointer in {samples[-1][0]:.3f} s", flush=True)
        # Taken from before the click, a sample's age is at least the wait's own.
        early = [s for t, s in samples if t < 0.3]
        check("during a step of under 300 ms the pointer keeps its shape, never busy nor invisible",
              shown is not None and early and all(s == normal for s in early),
              (shown is not None, len(early), [(round(t, 3), s[:2]) for t, s in samples if s != normal][:5]))

    finally:
        viewer.kill()
        shutil.rmtree(folder, ignore_errors=True)

    # The first picture of the first folder, seconds to decode, in a viewer of its own.
    viewer, app = start_viewer(slow, config)
    try:
        window = wait_for(lambda: find(app, role="frame", name="Lumaro Viewer"))
        listing = find(window, role="list", name="Picture files")
        ax, ay, aw, ah = extents(find(window, role="label", name="No folder selected"))
        subprocess.run(["xdotool", "mousemove", "--sync", str(ax + aw // 2), str(ay + ah // 2)], check=True)
        normal = settled(pointer.shape, lambda s: not invisible(s), 3)
        texts, shapes = [], []
        start = time.monotonic()
        choose_folder(app, window, slow)
        while time.monotonic() - start < 2.5:
            shapes.append((time.monotonic() - start, pointer.shape()))
            listed = listing.childCount
            now = labels(window)
            # Texts said while the list shows the folder.
            if listed:
                texts.extend(now)
        busy = [(t, s) for t, s in shapes if s != normal and not invisible(s)]
        # The X server reports an animated cursor as 1 x 1 until its first frame is drawn
        # (about 16 ms after every set, with or without Qt): that is the busy pointer coming,
        # and allowed once, between the normal pointer and the busy one. Any other invisible
        # sample is a pointer of the viewer's own making.
        kinds = []
        for _, s in shapes:
            kind = "invisible" if invisible(s) else "normal" if s == normal else "busy"
            if not kinds or kinds[-1] != kind:
                kinds.append(kind)
        only_onset = kinds.count("invisible") == 0 or (
            kinds.count("invisible") == 1 and kinds.index("invisible") > 0
            and kinds[kinds.index("invisible") - 1] == "normal"
            and kinds.index("invisible") + 1 < len(kinds)
            and kinds[kinds.index("invisible") + 1] == "busy")
        check("during a long load the pointer turns busy, and is never invisible but as it turns",
              busy and only_onset, (kinds[:8], [(round(t, 3), s[:2]) for t, s in shapes if s != normal][:5]))
        lies = sorted({t for t in texts if t in ("No folder selected", "No folder loaded")})
        check("during a long first load no text says 'No folder selected' or 'No folder loaded'",
              texts and not lies, (len(texts), lies))
        check("during a long load the image area and the status line name the picture awaited",
              "Loading slow.png…" in texts and "Loading file 1 of 1: slow.png…" in texts,
              sorted(set(texts)))
        screenshot().save(os.path.join(os.path.dirname(TREE_OUT), "long-first-load.png"))
    finally:
        viewer.kill()
        pointer.close()
        shutil.rmtree(slow, ignore_errors=True)


def check_minimum_width(config, ratio):
    """The window's minimum size, as the window manager is told it, keeps every control at
    its width and the whole image area inside the window."""
    folder = tempfile.mkdtemp(prefix="lumaro-e2e-narrow-")
    Image.new("RGB", (1600, 1200), (200, 50, 50)).save(os.path.join(folder, "red.png"))
    extra = {"QT_SCALE_FACTOR": str(ratio)} if ratio != 1 else {}
    viewer, app = start_viewer(folder, config, **extra)
    try:
        window = wait_for(lambda: find(app, role="frame", name="Lumaro Viewer"))
        choose_folder(app, window, folder)
        wait_for(lambda: find(window, role="label", prefix="File 1 of 1: red.png"))
        surface = window.getChildAtIndex(0)

        def controls():
            kids = [surface.getChildAtIndex(i) for i in range(surface.childCount)]
            return [k for k in kids if role_of(k) in ("push button", "combo box", "frame")]
        widths = [extents(c)[2] for c in controls()]
        win_id = window_ids(viewer, "Lumaro Viewer")[0]
        x = display.Display(os.environ["DISPLAY"])
        hints = x.create_resource_object("window", win_id).get_wm_normal_hints()
        x.close()
        # No window manager here to hold the window to its minimum: ask for that size itself.
        subprocess.run(["xdotool", "windowsize", str(win_id), str(hints.min_width),
                        str(max(hints.min_height, round(300 * ratio)))], check=True)
        least = round(hints.min_width / ratio)
        wait_for(lambda: extents(window)[2] == least, 5)
        wx, wy, ww, wh = extents(window)
        path = find(window, role="text", name="Folder path")
        image = wait_for(lambda: find(window, role="image", name="red.png"))
        status = find(window, role="label", prefix="File ")

        def faults():
            found = []
            now = [extents(c)[2] for c in controls()]
            if now != widths:
                found.append(f"control widths {now}, not {widths}")
            px, py, pw, ph = extents(path)
            if pw <= 0 or px + pw > wx + ww - 10:
                found.append(f"path field {(px - wx, pw)} in a window {ww} wide")
            ix, iy, iw, ih = extents(image)
            sx, sy, sw, sh = extents(status)
            if iw <= 0 or ih <= 0 or ix + iw != wx + ww - 10 or iy + ih > sy:
                found.append(f"image area {(ix - wx, iy - wy, iw, ih)} in a window {(ww, wh)}, status at {sy - wy}")
            return found
        found = settled(faults, lambda f: not f, 5)
        fit = settled(lambda: red_fit(image), fits_area, 5)
        if ratio != 1:
            screenshot().save(os.path.join(os.path.dirname(TREE_OUT), f"narrowest-at-ratio-{ratio}.png"))
        check(f"at ratio {ratio} the window's minimum ({hints.min_width} device pixels) keeps every "
              "control and the whole image area inside it, the picture fitted whole",
              hints.min_width > 0 and ww == least and not found and (ratio != 1 or fits_area(fit)),
              (ww, least, found, fit))
    finally:
        viewer.kill()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    folder = tempfile.mkdtemp(prefix="lumaro-e2e-")
    Image.new("RGB", (1600, 1200), (200, 50, 50)).save(os.path.join(folder, "a_red.png"))
    shutil.copy(os.path.join(FIXTURES, "sample.png"), os.path.join(folder, "b_sample.png"))
    shutil.copy(os.path.join(FIXTURES, "sample.jpg"), os.path.join(folder, "c_sample.jpg"))
    # Another folder, outside the one the viewer is started in.
    elsewhere = tempfile.mkdtemp(prefix="lumaro-e2e-elsewhere-")
    shutil.copy(os.path.join(FIXTURES, "sample.png"), os.path.join(elsewhere, "elsewhere.png"))

    # The user's configuration folder: the viewer writes nothing, there or anywhere. Nor in
    # the temporary folder, when the session names no runtime folder (sudo, ssh, a minimal
    # session): Qt would make itself one there.
    config = tempfile.mkdtemp(prefix="lumaro-e2e-config-")
    temporary = tempfile.mkdtemp(prefix="lumaro-e2e-tmp-")
    # The slideshow's own times, written only because this asks (and only by a traced build).
    traces = tempfile.mkdtemp(prefix="lumaro-e2e-trace-")
    trace = os.path.join(traces, "trace.txt")
    viewer, app = start_viewer(folder, config, without=("XDG_RUNTIME_DIR",), TMPDIR=temporary,
                               LUMARO_TRACE_FILE=trace)
    hidpi = dark = None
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
        _, play_y, play_width, play_height = extents(find(window, role="push button", name="▶ Play Slideshow"))
        delay_x = extents(find(window, role="combo box", name="3 Seconds"))[0]
        for box, what in (("*.* (All Supported)", "Format filter"), ("3 Seconds", "Slideshow delay")):
            combo = find(window, role="combo box", name=box)
            check(f"the drop-down '{box}' says what it chooses", combo is not None and combo.description == what)
        with open(TREE_OUT, "w") as out:
            out.write("\n".join(tree(window)) + "\n")

        faults = layout_faults(window)
        check("toolbar, list, image area and status line where they belong at 1100 x 650",
              not faults, faults)
        # The status line's sunken border is its outer edge; 10 pixels of its background lie
        # between the border and the text.
        sx, sy, sw, sh = extents(status)
        shot, face, middle = screenshot(), (0xF0, 0xF0, 0xF0), sy + sh // 2
        edges = [shot.getpixel(p) for p in ((sx, middle), (sx + sw // 2, sy),
                                            (sx + sw - 1, middle), (sx + sw // 2, sy + sh - 1))]
        inside = {shot.getpixel((sx + dx, middle)) for dx in range(1, 11)} | \
                 {shot.getpixel((sx + sw // 2, sy + dy)) for dy in (1, 2, 3)}
        check("the status line's border runs along its outer edge",
              face not in edges and inside == {face}, (edges, inside))

        main_ids = window_ids(viewer, "Lumaro Viewer")
        icons = next((icon for icon in (window_icon(i) for i in main_ids) if icon), {})
        big = icons.get((64, 64))

        def near(rgb, want):
            return all(abs(a - b) <= 8 for a, b in zip(rgb, want))
        check("the window carries the program's icon (_NET_WM_ICON), a dark frame and a yellow sun",
              big is not None and big[32][5][0] == 255 and near(big[32][5][1:], (0x1E, 0x1E, 0x1E))
              and near(big[22][43][1:], (0xFF, 0xCC, 0x33)),
              (sorted(icons), big and (big[32][5], big[22][43])))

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

        # The list has the keyboard once a folder is open: Down steps at once.
        give_focus(main_ids[0])
        listing = find(window, role="list", name="Picture files")
        check("after a folder opens, the list has the keyboard", wait_for(
            lambda: focused(window) == listing, 5), focused(window))
        key("Down")
        check("Down in the list shows the second picture",
              wait_for(lambda: find(window, role="label", prefix="File 2 of 3: b_sample.png")) is not None)

        press(find(window, role="push button", name="Next ►"))
        check("'Next ►' shows the third picture",
              wait_for(lambda: find(window, role="label", prefix="File 3 of 3: c_sample.jpg")) is not None)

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
        nx, ny, nw, nh = extents(find(window, role="push button", name="Next ►"))
        by, bh = settled(lambda: extents(running)[1::2], lambda v: v == (ny, nh) == (play_y, play_height))
        check("the running slideshow button is as high as its neighbours, in line with them",
              (by, bh) == (ny, nh) == (play_y, play_height), ((by, bh), (ny, nh), (play_y, play_height)))
        press(running)
        stopped = wait_for(lambda: find(window, role="push button", name="▶ Play Slideshow"))
        check("the slideshow stops", stopped is not None)

        def stopped_look():
            sx, sy, sw, sh = extents(stopped)
            return (pixel(sx + 2, sy + sh // 2), (sy, sw, sh),
                    extents(find(window, role="combo box", name="3 Seconds"))[0])
        face, box, combo_x = settled(stopped_look, lambda v: v == ((0xF0, 0xF0, 0xF0), (play_y, play_width, play_height), delay_x))
        check("the stopped button is #f0f0f0 and as large as before, the controls beside it in place",
              face == (0xF0, 0xF0, 0xF0) and box == (play_y, play_width, play_height) and combo_x == delay_x,
              (face, box, (play_y, play_width, play_height), combo_x, delay_x))

        # Five ticks at one delay, each timed by the program itself: its trace marks when it
        # arms the slideshow's timer and when that timer fires, by the monotonic clock its timers
        # keep to, so a loaded machine can only make a tick late. When the bus tells of a
        # picture is no measure of when it came (a late sighting makes the next gap look
        # short). That no tick comes before its delay is checked to the nanosecond at all five
        # delays in the timers' own test, and each delay's choice in the slideshow's; here the
        # real window's drop-down and timers hold to a delay other than the one it starts with.
        seconds = 4
        delay_combo = find(window, role="combo box", prefix="3 Seconds")
        pick(delay_combo, f"{seconds} Seconds")
        wait_for(lambda: delay_combo.name == f"{seconds} Seconds", 5)
        play = find(window, role="push button", name="▶ Play Slideshow")
        marked_before = len(tick_marks(viewer, trace))
        shown = slideshow_pictures(lambda: press(play), 6, 6 * seconds + 20)
        press(wait_for(lambda: find(window, role="push button", name="⏸ Stop Slideshow")))
        wait_for(lambda: find(window, role="push button", name="▶ Play Slideshow"))
        marks = tick_marks(viewer, trace)[marked_before:]
        armed_to_fired = [fired - armed for (armed, what), (fired, then) in zip(marks, marks[1:])
                          if (what, then) == ("tick-armed", "tick-fired")]
        heard_apart = [later - earlier for (earlier, _), (later, _) in zip(shown, shown[1:])]
        print(f"  ticks at '{seconds} Seconds', armed to fired: " + ", ".join(f"{t / 1e9:.3f}" for t in armed_to_fired)
              + " s; heard apart: " + ", ".join(f"{g:.3f}" for g in heard_apart) + " s", flush=True)
        check(f"at '{seconds} Seconds' five ticks come, none before its delay",
              len(shown) >= 6 and len(armed_to_fired) >= 5 and min(armed_to_fired) >= seconds * 10**9,
              {"pictures heard": len(shown), "armed to fired (ns)": armed_to_fired,
               "trace": trace if marks else f"{trace}: no tick marks (the viewer writes them when built "
                                                "with LUMARO_TRACE, as the test presets build it)"})
        pick(delay_combo, "3 Seconds")

        press(find(window, role="push button", name="About"))
        about = wait_for(lambda: find(app, role="dialog", name="About Lumaro Viewer"))
        check("'About' opens the About window", about is not None)
        table = find(about, role="tree", name="Supported formats")
        masks = [table.getChildAtIndex(i).name for i in range(table.childCount)] if table else []
        rows = sum(1 for m in masks if m.startswith("*."))
        check("its table has a row per format", rows == 15, rows)
        # A screen reader's routes into the main window are held too, as the pointer's are.
        shown = find(window, role="label", prefix="File ").name
        # Whichever steps from the picture on show: the slideshow may have ended on the last.
        step = find(window, role="push button", name="Next ►")
        if not enabled(step):
            step = find(window, role="push button", name="◄ Previous")
        press_through(step)
        listing.getChildAtIndex(2).queryAction().doAction(0)  # "Toggle": selects the row
        press_through(find(window, role="push button", name="About"))
        press_through(find(window, role="push button", name="Open Folder"))
        check("while About is open, a 'press' on a step, About or Open Folder, or a row's 'select', "
              "changes nothing in the main window",
              find(window, role="label", prefix="File ").name == shown and
              [c.name for c in app if c.getRoleName() == "dialog"] == ["About Lumaro Viewer"],
              (find(window, role="label", prefix="File ").name, [c.name for c in app]))
        press(find(about, role="push button", name="Close"))
        check("'Close' closes it", wait_for(lambda: find(app, role="dialog", name="About Lumaro Viewer") is None))

        # The 1600 x 1200 red picture, fitted to the image area before and after a resize: its
        # size on screen follows the area's, at the picture's own proportions. A picture left at
        # its old fit in the smaller area is cut by it, out of proportion.
        if find(window, role="label", prefix="File 1 of 3: a_red.png") is None:
            listing.getChildAtIndex(0).queryAction().doAction(0)  # "Toggle": selects the row
        red_shown = wait_for(lambda: find(window, role="label", prefix="File 1 of 3: a_red.png")) is not None
        red_area = wait_for(lambda: find(window, role="image", name="a_red.png"))
        nothing = ((0, 0), (0, 0))
        fit_before = settled(lambda: red_fit(red_area), fits_area) if red_area else nothing
        list_before = extents(find(window, role="list", name="Picture files"))
        win_id = subprocess.run(["xdotool", "search", "--name", "^Lumaro Viewer$"],
                                capture_output=True, text=True).stdout.split()[0]
        subprocess.run(["xdotool", "windowsize", win_id, "900", "560"], check=True)
        wait_for(lambda: extents(window)[2:] == (900, 560))
        fit_after = settled(lambda: red_fit(red_area),
                            lambda v: fits_area(v) and v[1] != fit_before[1]) if red_area else nothing
        list_after = extents(find(window, role="list", name="Picture files"))
        check("a resize keeps the list's width and refits the picture",
              red_shown and list_after[2] == list_before[2] and fits_area(fit_before) and fits_area(fit_after)
              and fit_after[1] != fit_before[1],
              {"list": (list_before, list_after), "picture before (area, shown)": fit_before,
               "after": fit_after})

        faults = layout_faults(window)
        check("toolbar, list, image area and status line where they belong at 900 x 560",
              not faults, faults)

        # A narrow window: the status text is cut 10 pixels before the border, and the
        # controls cut to nothing at the toolbar's right end take no focus.
        subprocess.run(["xdotool", "windowsize", win_id, "450", "560"], check=True)
        status = find(window, role="label", prefix="File ")
        wait_for(lambda: extents(status)[2] == 450)

        def right_end():
            sx, sy, sw, sh = extents(status)
            shot = screenshot()
            return ({shot.getpixel((sx + sw - dx, sy + dy)) for dx in range(2, 12) for dy in range(1, sh - 1)},
                    shot.getpixel((sx + sw - 1, sy + sh // 2)))
        margin, border = settled(right_end, lambda v: v[0] == {(0xF0, 0xF0, 0xF0)} and v[1] != (0xF0, 0xF0, 0xF0))
        check("at 450 pixels the status text stops 10 pixels before the right border",
              margin == {(0xF0, 0xF0, 0xF0)} and border != (0xF0, 0xF0, 0xF0), (margin, border))
        give_focus(int(win_id))
        landed, node = [], wait_for(lambda: focused(window), 2)
        for _ in range(12):
            key("Tab")
            before = node
            node = wait_for(lambda: (lambda n: n if n is not None and n != before else None)(focused(window)), 2)
            landed.append((node.name if node else None, extents(node)[2] if node else None))
        check("at 450 pixels Tab lands only on controls with width on screen",
              all(width for _, width in landed), landed)
        subprocess.run(["xdotool", "windowsize", win_id, "900", "560"], check=True)

        # Half of a 1920-pixel screen: the toolbar does not hold the window wider. Without a
        # window manager X takes any size, so ask for the minimum the program gives one.
        x = display.Display(os.environ["DISPLAY"])
        hints = x.create_resource_object("window", int(win_id)).get_wm_normal_hints()
        x.close()
        check("the window may be 960 pixels wide", hints.min_width <= 960, hints.min_width)

        # The folder chooser opens where the user left it: in the folder chosen last, not in the
        # working folder it first opened in.
        choose_folder(app, window, elsewhere)
        check("another folder opens", wait_for(
            lambda: find(window, role="label", prefix="File 1 of 1: elsewhere.png")) is not None)
        press(find(window, role="push button", name="Open Folder"))
        dialog = wait_for(lambda: find(app, role="dialog"))
        look_in = wait_for(lambda: find(dialog, role="combo box"))
        check("the folder chooser opens again in the folder chosen last",
              look_in is not None and look_in.name == elsewhere, look_in and look_in.name)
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
        check("without a runtime folder, nothing was made in the temporary folder",
              os.listdir(temporary) == [], os.listdir(temporary))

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
        board_area = wait_for(lambda: find(window2, role="image", name="checker.png"))

        def board_block():
            shot = ImageGrab.grab(xdisplay=os.environ["DISPLAY"]).convert("L")
            # The accessibility bus speaks in pixels, the screenshot in device pixels.
            ix, iy, iw, ih = extents(board_area)
            cx, cy = (ix + iw // 2) * 2, (iy + ih // 2) * 2
            block = [[shot.getpixel((cx + dx, cy + dy)) for dx in range(16)] for dy in range(16)]
            crisp = all(v < 40 or v > 215 for row in block for v in row)
            alternating = all((block[dy][dx] > 127) != (block[dy][dx + 1] > 127)
                              for dy in range(16) for dx in range(15))
            return shot, block, crisp, alternating
        shot, block, crisp, alternating = settled(board_block, lambda v: v[2] and v[3])
        shot.save(os.path.join(os.path.dirname(TREE_OUT), "checkerboard-at-ratio-2.png"))
        check("at ratio 2 a checkerboard stays a checkerboard on screen", crisp and alternating,
              block[:2])
        print("  main window:", window_ids(hidpi, "Lumaro Viewer"), flush=True)
        request_close(window_ids(hidpi, "Lumaro Viewer"))
        check("at ratio 2 the close control ends the program", ended(hidpi))

        # A dark desktop: Qt's own KDE colour scheme reader, given a dark scheme, as the
        # desktop's settings would. Where the program fixes a colour, what goes with it reads.
        dark_config = tempfile.mkdtemp(prefix="lumaro-e2e-dark-")
        with open(os.path.join(dark_config, "kdeglobals"), "w") as scheme:
            scheme.write(DARK_SCHEME)
        dark, app3 = start_viewer(folder, dark_config, QT_QPA_PLATFORMTHEME="kde",
                                  KDE_SESSION_VERSION="5")
        window3 = wait_for(lambda: find(app3, role="frame", name="Lumaro Viewer"))
        wx, wy, _, _ = extents(window3)
        check("the dark colour scheme is in effect", contrast(pixel(wx + 2, wy + 2), (0, 0, 0)) < 2,
              pixel(wx + 2, wy + 2))
        choose_folder(app3, window3, folder)
        wait_for(lambda: find(window3, role="label", prefix="File 1 of 3: "))
        faults = layout_faults(window3)
        check("on the dark desktop too, the window's areas are where they belong", not faults, faults)
        wanted = {"running slideshow button": (0xFF, 0xCC, 0xCC), "stopped slideshow button": (0xF0, 0xF0, 0xF0),
                  "path field": (0xFF, 0xFF, 0xFF), "status line": (0xF0, 0xF0, 0xF0)}
        seen = {}

        def measure(what, node, inset=3):
            seen[what] = settled(lambda: text_contrast(node, inset),
                                 lambda v: v[1] >= 4.5 and v[0] == wanted.get(what, v[0]))
        press(find(window3, role="push button", name="▶ Play Slideshow"))
        measure("running slideshow button", wait_for(lambda: find(window3, role="push button", name="⏸ Stop Slideshow")))
        press(find(window3, role="push button", name="⏸ Stop Slideshow"))
        measure("stopped slideshow button", wait_for(lambda: find(window3, role="push button", name="▶ Play Slideshow")))
        measure("path field", find(window3, role="text", name="Folder path"))
        measure("status line", find(window3, role="label", prefix="File "))
        press(find(window3, role="push button", name="About"))
        about = wait_for(lambda: find(app3, role="dialog", name="About Lumaro Viewer"))
        measure("About's credit line", wait_for(lambda: find(about, role="label", prefix="Coded in ")), inset=0)
        press(find(about, role="push button", name="Close"))
        wait_for(lambda: find(app3, role="dialog") is None)
        for what, (face, strongest) in seen.items():
            check(f"on a dark desktop the {what}'s text reads on its face (4.5 : 1 or more)",
                  strongest >= 4.5 and face == wanted.get(what, face), (face, round(strongest, 2)))

        # The window manager's close request while the folder chooser is open ends the program.
        press(find(window3, role="push button", name="Open Folder"))
        chooser = wait_for(lambda: find(app3, role="dialog"))
        check("the folder chooser opens", chooser is not None and chooser.name != "About Lumaro Viewer",
              chooser)
        request_close(window_ids(dark, "Lumaro Viewer"))
        check("the main window's close control ends the program while the folder chooser is open",
              ended(dark) and dark.returncode == 0, dark.poll())
        check("nothing was written beside the colour scheme", os.listdir(dark_config) == ["kdeglobals"],
              os.listdir(dark_config))
        shutil.rmtree(dark_config, ignore_errors=True)

        check_alive_while_decoding(config)
        check_keyboard_stays(config)
        check_busy_pointer_and_wait_texts(config)
        for ratio in (1, 1.5, 2):
            check_minimum_width(config, ratio)
    finally:
        viewer.kill()
        for other in (hidpi, dark):
            if other is not None:
                other.kill()
        shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(elsewhere, ignore_errors=True)
        shutil.rmtree(config, ignore_errors=True)
        shutil.rmtree(temporary, ignore_errors=True)
        shutil.rmtree(traces, ignore_errors=True)


try:
    main()
except Exception as error:  # a step that could not even be tried is a failed check
    import traceback
    check("the run went through", False, "".join(traceback.format_exception(error)))
passed = sum(results)
print(f"{passed} passed, {len(results) - passed} failed")
sys.exit(0 if results and all(results) else 1)
