#!/usr/bin/env python3
"""What a user of the real window waits for, measured from outside the program.

Drives the unmodified viewer binary in an X server of its own (window_bench.sh provides it,
with a session bus and the accessibility bus) with real pointer and key events (XTest), and
reads every arrival off the screen: the benchmark polls a few rows of pixels and waits for the
ones that picture shows there. Reports, as medians over the runs:

- start to window: process start to the painted window;
- accept to first picture: the folder dialog's "Choose" click (after the folder's path was
  typed) to the first picture on screen;
- the held-Next step: 15 clicks on "Next ►", each sent as soon as the last picture shows;
- the prepared step: one more Next, once the neighbours have been prepared;
- memory of the process family (viewer and decoders): proportional (PSS) and summed resident
  (RSS) sizes, idle after start-up and at their peak through each set, taken in launches of
  their own that repeat the same steps untimed (reading a process's memory map every 25 ms
  held the decoders' own calls up and made the timed steps 10-20% slower);

each beside a lone decode of the same files, taken right after each timed launch so that
floors and launches share the machine's load: the decoder's own code in a process that does
nothing else (lone_decode) with the threads the window's decoder has (two where the machine
has two processors) and with one, and Pillow's DCT-scaled decode with a Lanczos fit
(pillow_fit.py --dct). All of these are warm (the pictures and programs in the page cache);
one more launch, after the page cache was dropped (as root), gives the cold start beside them. A traced build (the `trace` preset), run once more, gives the
breakdown of each step by the events it writes (src/base/trace.h names them).

One calibration run first, with the accessibility bus on, finds the controls and records what
the screen shows at each stage; the timed runs leave the accessibility bridge off, as most
users do.

Usage (inside window_bench.sh's session):
    window_bench.py --viewer BIN [--traced BIN] --lone-decode BIN [--runs N] SET_FOLDER...
"""
import argparse
import json
import os
import re
import select
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
TRACE_HEADER = HERE.parent / "src" / "base" / "trace.h"
STEPS = 15
PEOPLE_PAUSE = 0.3  # what a person takes between seeing something and acting on it
TIMEOUT = 60.0


# --- the trace events -------------------------------------------------------------------

def trace_events():
    """The event names, in the order a step passes them, as src/base/trace.h defines them."""
    names = re.findall(r'#define LUMARO_TRACE_(\w+) "([a-z-]+)"', TRACE_HEADER.read_text())
    events = dict(names)
    for needed in ("CLICK_HANDLED", "DECODE_ASKED", "REPLY_RECEIVED", "PIXMAP_SET", "PAINTED"):
        if needed not in events:
            sys.exit(f"window_bench: {TRACE_HEADER} names no LUMARO_TRACE_{needed}")
    return events


def read_trace(path, pid):
    """(time in ns, event) of the viewer's UI thread, whose thread id is its process id."""
    lines = []
    for line in Path(path).read_text(errors="replace").splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[0] == "lumaro-trace" and int(parts[2]) == pid:
            lines.append((int(parts[1]), parts[3]))
    return sorted(lines)


# --- the screen and the input devices ----------------------------------------------------

class Screen:
    """The X server's framebuffer and its XTest pointer and keyboard."""

    KEY_NAMES = {"/": "slash", "-": "minus", "_": "underscore", ".": "period", " ": "space",
                 "+": "plus", ",": "comma", "=": "equal", "~": "asciitilde", "@": "at"}

    def __init__(self):
        from Xlib import X, XK, display
        from Xlib.ext import xtest
        self.X, self.XK, self.xtest = X, XK, xtest
        self.d = display.Display()
        if not self.d.has_extension("XTEST"):
            sys.exit("window_bench: the X server has no XTEST extension")
        self.root = self.d.screen().root
        self.width = self.d.screen().width_in_pixels
        self.height = self.d.screen().height_in_pixels

    def row(self, x, y, w):
        """One row of pixels, 4 bytes each (blue, green, red, padding)."""
        return self.root.get_image(x, y, w, 1, self.X.ZPixmap, 0xFFFFFFFF).data

    def read(self, probe):
        return [self.row(*strip) for strip in probe]

    @staticmethod
    def same(got, want, tolerance=3):
        if got == want:
            return True
        if len(got) != len(want):
            return False
        # Rounding may differ by a unit here and there; a different picture differs widely.
        # Stops at the first pixel too many: the poll runs every millisecond while the viewer
        # works, and a full comparison in Python would take the processor it is measuring.
        allowed, off = len(got) // 4 // 100, 0
        for i in range(0, len(got), 4):
            if (abs(got[i] - want[i]) > tolerance or abs(got[i + 1] - want[i + 1]) > tolerance
                    or abs(got[i + 2] - want[i + 2]) > tolerance):
                off += 1
                if off > allowed:
                    return False
        return True

    def matches(self, probe, snapshot):
        # The middle row first: it is the one most likely to have changed.
        order = sorted(range(len(probe)), key=lambda i: abs(i - len(probe) // 2))
        return all(self.same(self.row(*probe[i]), snapshot[i]) for i in order)

    def wait_for(self, probe, snapshot, timeout=TIMEOUT, what="the screen"):
        """Polls until the probe's rows show `snapshot`; returns the time the poll that saw it
        came back, in ns: never before the arrival, and at most one poll (about 1 ms on a
        quiet machine) after it."""
        end = time.monotonic() + timeout
        while True:
            if self.matches(probe, snapshot):
                return time.monotonic_ns()
            if time.monotonic() > end:
                raise TimeoutError(f"{what} did not appear within {timeout:.0f} s")
            time.sleep(0.001)

    def wait_for_change(self, probe, old, timeout=TIMEOUT, what="the screen"):
        end = time.monotonic() + timeout
        while not time.monotonic() > end:
            if self.read(probe) != old:
                return
            time.sleep(0.005)
        raise TimeoutError(f"{what} did not change within {timeout:.0f} s")

    def settle(self, probe, quiet=PEOPLE_PAUSE, timeout=TIMEOUT):
        """Waits until the probe's rows have not changed for `quiet` seconds; returns them."""
        end = time.monotonic() + timeout
        last, since = self.read(probe), time.monotonic()
        while time.monotonic() < end:
            time.sleep(0.02)
            now = self.read(probe)
            if now != last:
                last, since = now, time.monotonic()
            elif time.monotonic() - since >= quiet:
                return now
        raise TimeoutError("the screen did not settle")

    def move(self, x, y):
        self.xtest.fake_input(self.d, self.X.MotionNotify, x=int(x), y=int(y))
        self.d.sync()

    def click(self, x, y):
        """A click at (x, y); returns the time the button was let go (Qt acts on the release),
        in ns."""
        self.move(x, y)
        self.xtest.fake_input(self.d, self.X.ButtonPress, 1)
        self.d.sync()
        time.sleep(0.02)  # a person's click lasts longer than nothing
        released = time.monotonic_ns()
        self.xtest.fake_input(self.d, self.X.ButtonRelease, 1)
        self.d.sync()
        return released

    def type(self, text):
        shift = self.d.keysym_to_keycode(self.XK.string_to_keysym("Shift_L"))
        for ch in text:
            keysym = self.XK.string_to_keysym(self.KEY_NAMES.get(ch, ch))
            codes = sorted(self.d.keysym_to_keycodes(keysym), key=lambda c: c[1])
            if not codes:
                sys.exit(f"window_bench: no key types {ch!r}")
            keycode, index = codes[0]
            if index % 2:
                self.xtest.fake_input(self.d, self.X.KeyPress, shift)
            self.xtest.fake_input(self.d, self.X.KeyPress, keycode)
            self.xtest.fake_input(self.d, self.X.KeyRelease, keycode)
            if index % 2:
                self.xtest.fake_input(self.d, self.X.KeyRelease, shift)
            self.d.sync()
            time.sleep(0.015)


# --- processes and memory ------------------------------------------------------------------

def family(pid):
    """The viewer and its children (the decoder processes)."""
    pids = [pid]
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{task}/children") as f:
                    pids += [int(c) for c in f.read().split()]
            except OSError:
                pass
    except OSError:
        pass
    return pids


def field_kb(path, name):
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(name):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def process_pss(pids):
    """Each process's proportional memory in MB, the viewer first."""
    return [field_kb(f"/proc/{p}/smaps_rollup", "Pss:") / 1024 for p in pids]


def family_memory(pid, shares=None):
    """(proportional, summed resident) memory of the family in MB, and how many processes;
    each process's share is appended to `shares` when given."""
    pids = family(pid)
    each = process_pss(pids)
    if shares is not None:
        shares.extend(each)
    rss = sum(field_kb(f"/proc/{p}/status", "VmRSS:") for p in pids)
    return sum(each), rss / 1024, len(pids)


def family_cpu_ticks(pid):
    total = 0
    for p in family(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except (OSError, IndexError):
            pass
    return total


def sample_memory(pid, interval):
    """The sampler process: peaks of the family's memory until a line arrives on stdin."""
    peak_pss = peak_rss = 0.0
    peak_shares = []
    while True:
        shares = []
        pss, rss, _ = family_memory(pid, shares)
        if pss > peak_pss:
            peak_pss, peak_shares = pss, shares
        peak_rss = max(peak_rss, rss)
        if select.select([sys.stdin], [], [], interval)[0]:
            break
    print(json.dumps({"pss": peak_pss, "rss": peak_rss, "shares": peak_shares}), flush=True)


class MemorySampler:
    """Runs in a process of its own, so that it never holds up the screen polling."""

    def __init__(self, pid, interval=0.025):
        self.proc = subprocess.Popen([sys.executable, __file__, "--sample-memory", str(pid), str(interval)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def stop(self):
        out, _ = self.proc.communicate("stop\n", timeout=10)
        return json.loads(out)


CODEC_LIBRARIES = re.compile(r"lib(vips|Magick|heif|tiff|openjp2|webp|sharpyuv|aom|dav1d|de265|x265|"
                             r"jxl|spng|png|jpeg|turbojpeg|gif|exif|poppler|openslide|OpenEXR|Imath|"
                             r"raw|rsvg|cfitsio|matio|cgif|lcms2|orc|fftw|archive|hwy|imagequant|"
                             r"jbig|Lerc|deflate|lzma|zstd|z)[^/]*\.so")
# Not codecs of the image library: Qt's own PNG reader, and what the system compresses with.
OTHER_LIBRARIES = re.compile(r"lib(png16|z|lzma|zstd|lz4)\.so")


def codec_libraries(pid):
    try:
        with open(f"/proc/{pid}/maps") as f:
            found = {m.group(0) for line in f for m in [CODEC_LIBRARIES.search(line)] if m}
    except OSError:
        return ["?"]
    return sorted(found)


# --- the viewer, driven as a person would --------------------------------------------------

class Viewer:
    def __init__(self, screen, binary, cwd, accessible=False, trace_file=None):
        env = dict(os.environ)
        env.pop("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", None)
        if accessible:
            env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        self.screen = screen
        if trace_file:
            env["LUMARO_TRACE_FILE"] = str(trace_file)
        # The pointer away from the window, so that no control under it shows as hovered.
        screen.move(screen.width - 2, screen.height - 2)
        self.started = time.monotonic_ns()
        self.proc = subprocess.Popen([binary], cwd=cwd, env=env, stderr=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL)
        self.pid = self.proc.pid

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def wait_until_idle(pid, quiet=0.6, timeout=120.0):
    """Waits until the family has used no processor time for `quiet` seconds: the neighbours
    queued for preparing are done."""
    end = time.monotonic() + timeout
    last, since = family_cpu_ticks(pid), time.monotonic()
    while time.monotonic() < end:
        time.sleep(0.1)
        now = family_cpu_ticks(pid)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return
    raise TimeoutError("the decoders did not come to rest")


class Layout:
    """Where the controls are and what the screen shows at each stage, from the calibration."""

    def __init__(self):
        self.open_btn = self.next_btn = self.entry = self.choose = None
        self.area = None  # x, y, w, h of the image area
        self.window_probe = self.window_shown = None
        self.dialog_probe = None
        self.picture_probe = None
        self.pictures = {}  # set folder -> [snapshot of picture 0 .. STEPS + 1]


def picture_probe(area):
    """Three rows through the middle of the image area, inside any fitted photograph."""
    x, y, w, h = area
    return [(x + w // 5, y + h * k // 10, w * 3 // 5) for k in (3, 5, 7)]


def calibrate(screen, binary, cwd, sets):
    import pyatspi

    def wait(condition, timeout=30.0):
        end = time.time() + timeout
        while time.time() < end:
            try:
                value = condition()
                if value:
                    return value
            except Exception:
                pass
            time.sleep(0.05)
        raise TimeoutError("calibration: the window did not show what was expected")

    def walk(node):
        yield node
        if node.getRoleName() in ("list", "table", "tree table", "combo box", "tree"):
            return
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is not None:
                yield from walk(child)

    def find(root, role=None, name=None, prefix=None):
        for node in walk(root):
            if role and node.getRoleName() != role:
                continue
            if name is not None and node.name != name:
                continue
            if prefix is not None and not (node.name or "").startswith(prefix):
                continue
            return node
        return None

    def extents(node):
        return tuple(node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS))

    def centre(node):
        x, y, w, h = extents(node)
        return x + w // 2, y + h // 2

    layout = Layout()
    for number, folder in enumerate(sets):
        viewer = Viewer(screen, binary, cwd, accessible=True)
        try:
            app = wait(lambda: next((a for a in pyatspi.Registry.getDesktop(0)
                                     if a is not None and a.get_process_id() == viewer.pid), None))
            window = wait(lambda: find(app, role="frame", name="Lumaro Viewer"))
            status = wait(lambda: find(window, role="label", name="No folder loaded"))
            if number == 0:
                wx, wy, ww, wh = extents(window)
                layout.open_btn = centre(find(window, role="push button", name="Open Folder"))
                layout.next_btn = centre(find(window, role="push button", name="Next ►"))
                layout.area = extents(find(window, role="label", name="No folder selected"))
                sx, sy, sw, sh = extents(status)
                ox, oy, ow, oh = extents(find(window, role="push button", name="Open Folder"))
                nx, ny, nw, nh = extents(find(window, role="push button", name="Next ►"))
                ax, ay, aw, ah = layout.area
                # The toolbar's first buttons, the image area, the status line.
                layout.window_probe = [(ox, oy + oh // 2, nx + nw - ox), (ax, ay + ah // 2, aw),
                                       (sx + 2, sy + sh // 2, sw - 4)]
                layout.window_shown = screen.settle(layout.window_probe, quiet=1.0)
                layout.picture_probe = picture_probe(layout.area)

            screen.click(*layout.open_btn)
            dialog = wait(lambda: find(app, role="dialog"))
            entry = wait(lambda: find(dialog, role="text", name="Directory:"))
            choose = wait(lambda: find(dialog, role="push button", name="Choose"))
            if number == 0:
                layout.entry, layout.choose = centre(entry), centre(choose)
                ex, ey, ew, eh = extents(entry)
                layout.dialog_probe = [(ex, ey + eh // 2, ew)]
            screen.settle(layout.dialog_probe)
            screen.click(*layout.entry)
            screen.type(str(folder) + "/")
            screen.settle(layout.dialog_probe)
            screen.click(*layout.choose)

            snapshots = []
            for k in range(STEPS + 2):
                if k > 0:
                    screen.click(*layout.next_btn)
                wait(lambda: find(window, role="label", prefix=f"File {k + 1} of "), TIMEOUT)
                snapshots.append(screen.settle(layout.picture_probe))
                if k > 0 and snapshots[k] == snapshots[k - 1]:
                    sys.exit(f"window_bench: pictures {k} and {k + 1} of {folder} look alike where "
                             "the benchmark looks; it could not tell them apart")
            layout.pictures[folder] = snapshots
        finally:
            viewer.close()
    return layout


def drive(screen, layout, binary, cwd, folder, trace_file=None, memory=False):
    """One launch: the window, the folder, the held-Next steps, the prepared step. Returns the
    figures, and the times of each click and arrival (for the breakdown). With `memory`, the
    family's memory too, idle and at its peak: its times are then not figures, since reading a
    process's memory map holds up that process's own calls that change the map."""
    # The last window must be gone before this one is looked for.
    deadline = time.monotonic() + 10
    while screen.matches(layout.window_probe, layout.window_shown) and time.monotonic() < deadline:
        time.sleep(0.05)
    viewer = Viewer(screen, binary, cwd, trace_file=trace_file)
    run = {"pid": viewer.pid, "started": viewer.started}
    try:
        shown = screen.wait_for(layout.window_probe, layout.window_shown, what="the window")
        run["window"] = (viewer.started, shown)
        # Idle: what the family holds once the program has started its decoders, before a
        # folder is opened.
        time.sleep(2.0)
        if memory:
            run["idle"] = family_memory(viewer.pid)
        run["libraries"] = codec_libraries(viewer.pid)

        before = screen.read(layout.dialog_probe)
        screen.click(*layout.open_btn)
        screen.wait_for_change(layout.dialog_probe, before, what="the folder dialog")
        screen.settle(layout.dialog_probe)
        screen.click(*layout.entry)
        screen.type(str(folder) + "/")
        screen.settle(layout.dialog_probe)

        sampler = MemorySampler(viewer.pid) if memory else None
        try:
            pictures = layout.pictures[folder]
            accepted = screen.click(*layout.choose)
            first = screen.wait_for(layout.picture_probe, pictures[0], what="the first picture")
            run["first"] = (accepted, first)
            screen.move(*layout.next_btn)
            run["steps"] = []
            for k in range(1, STEPS + 1):
                clicked = screen.click(*layout.next_btn)
                arrived = screen.wait_for(layout.picture_probe, pictures[k], what=f"picture {k + 1}")
                run["steps"].append((clicked, arrived))
            # The user stops and looks, and the neighbours are prepared meanwhile.
            time.sleep(1.0)
            wait_until_idle(viewer.pid)
            clicked = screen.click(*layout.next_btn)
            arrived = screen.wait_for(layout.picture_probe, pictures[STEPS + 1], what="the prepared picture")
            run["prepared"] = (clicked, arrived)
        finally:
            peaks = sampler.stop() if sampler else None
        if peaks:
            run["peak"] = (peaks["pss"], peaks["rss"])
            run["peak_shares"] = peaks["shares"]
    finally:
        viewer.close()
    return run


# --- figures -----------------------------------------------------------------------------

def ms(pair):
    return (pair[1] - pair[0]) / 1e6


def median(values):
    return statistics.median(values) if values else float("nan")


def spread(values):
    return f"{median(values):.0f} ({min(values):.0f}–{max(values):.0f})" if values else "-"


def lone_decodes(tool, box, files, repeats=5, threads=None):
    """`threads` None: the window's decoder's own (lone_decode's default)."""
    out = subprocess.run([tool, *(["--threads", str(threads)] if threads else []),
                          str(box[0]), str(box[1]), str(repeats), *map(str, files)],
                         capture_output=True, text=True, check=True).stdout
    return {line.split("\t")[0]: float(line.split("\t")[1]) for line in out.splitlines() if "\t" in line}


def pillow_decodes(box, files, repeats=5):
    out = subprocess.run([sys.executable, str(HERE / "pillow_fit.py"), "--dct", str(box[0]), str(box[1]),
                          str(repeats), *map(str, files)], capture_output=True, text=True, check=True).stdout
    return {line.split("\t")[0]: float(line.split("\t")[1]) for line in out.splitlines()
            if "\t" in line and not line.endswith("\tcannot")}


def gather(into, medians):
    for name, value in medians.items():
        into.setdefault(name, []).append(value)


def drop_page_cache():
    """Whether the kernel's page cache could be dropped (root only)."""
    try:
        os.sync()
        with open("/proc/sys/vm/drop_caches", "w") as control:
            control.write("3\n")
        return True
    except OSError:
        return False


def breakdown(run, events, trace):
    """Segments of each measured step from the click (or the start) to the screen, in ms."""
    order = [events[k] for k in ("CLICK_HANDLED", "DECODE_ASKED", "REPLY_RECEIVED", "PIXMAP_SET", "PAINTED")]

    def first_after(name, after, before):
        return next((t for t, e in trace if e == name and after <= t <= before), None)

    def segments(start, end, from_click=True):
        marks = [("click sent" if from_click else "process start", start)]
        t = start
        for name in order if from_click else [events["PAINTED"]]:
            found = first_after(name, t, end)
            if found is not None:
                marks.append((name, found))
                t = found
        marks.append(("on screen", end))
        return [(f"{a} → {b}", (tb - ta) / 1e6) for (a, ta), (b, tb) in zip(marks, marks[1:])]

    result = {"window": segments(*run["window"], from_click=False),
              "first": segments(*run["first"]),
              "prepared": segments(*run["prepared"])}
    # Steps that passed the same marks (decoded on the UI thread, or found prepared) together.
    kinds = {}
    for step in run["steps"]:
        segs = segments(*step)
        kinds.setdefault(tuple(name for name, _ in segs), []).append([value for _, value in segs])
    result["steps"] = [(len(rows), [(name, median([row[i] for row in rows])) for i, name in enumerate(names)])
                       for names, rows in sorted(kinds.items(), key=lambda kind: -len(kind[1]))]
    result["per step"] = [segments(*step) for step in run["steps"]]
    return result


def print_breakdown(label, segs):
    total = sum(v for _, v in segs)
    cells = " · ".join(f"{name} {value:.1f}" for name, value in segs)
    print(f"| {label} | {total:.0f} | {cells} |")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--sample-memory":
        sample_memory(int(sys.argv[2]), float(sys.argv[3]))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--viewer", required=True)
    parser.add_argument("--traced")
    parser.add_argument("--lone-decode", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--keep-traces", help="folder to keep the traced runs' events in")
    parser.add_argument("sets", nargs="+", type=Path)
    args = parser.parse_args()
    for tool in ("viewer", "traced", "lone_decode"):
        if getattr(args, tool):
            setattr(args, tool, str(Path(getattr(args, tool)).resolve()))
    events = trace_events()
    sets = [s.resolve() for s in args.sets]
    cwd = sets[0].parent

    print(f"# Window benchmark\n\nload average at start: {' '.join(open('/proc/loadavg').read().split()[:3])} "
          f"({os.cpu_count()} cores)", flush=True)
    # A warm page cache: every picture and the program's files read once.
    for folder in sets:
        for f in sorted(folder.iterdir()):
            f.read_bytes()
    screen = Screen()
    print("calibrating (one run with the accessibility bus on)...", file=sys.stderr, flush=True)
    layout = calibrate(screen, args.viewer, cwd, sets)
    box = (layout.area[2], layout.area[3])

    runs = {folder: [] for folder in sets}
    memory_runs = {folder: [] for folder in sets}
    names = {folder: sorted(folder.iterdir())[: STEPS + 2] for folder in sets}
    # Per file, one figure from each round: the floors are taken between the launches, under
    # the same load, and their medians over the rounds kept.
    floor_runs = {folder: {"window": {}, "one": {}, "pillow": {}} for folder in sets}
    for r in range(args.runs):
        for folder in sets:
            print(f"run {r + 1} of {args.runs}: {folder.name}, timed, floors, then memory...",
                  file=sys.stderr, flush=True)
            runs[folder].append(drive(screen, layout, args.viewer, cwd, folder))
            floors = floor_runs[folder]
            gather(floors["window"], lone_decodes(args.lone_decode, box, names[folder], repeats=1))
            gather(floors["one"], lone_decodes(args.lone_decode, box, names[folder], repeats=1, threads=1))
            gather(floors["pillow"], pillow_decodes(box, names[folder], repeats=1))
            memory_runs[folder].append(drive(screen, layout, args.viewer, cwd, folder, memory=True))
    ours = {folder: {f: median(v) for f, v in floor_runs[folder]["window"].items()} for folder in sets}
    ours_one = {folder: {f: median(v) for f, v in floor_runs[folder]["one"].items()} for folder in sets}
    pillow = {folder: {f: median(v) for f, v in floor_runs[folder]["pillow"].items()} for folder in sets}

    # A cold start: nothing of the program's, its libraries' or the pictures in the page cache.
    cold = None
    if args.runs:
        print(f"cold run: {sets[0].name}...", file=sys.stderr, flush=True)
        if drop_page_cache():
            cold = drive(screen, layout, args.viewer, cwd, sets[0])

    traced = {}
    all_traced = {folder: [] for folder in sets}
    if args.traced:
        for folder in sets:
            print(f"traced run: {folder.name}...", file=sys.stderr, flush=True)
            trace_file = Path(os.environ.get("TMPDIR", "/tmp")) / f"lumaro-trace-{os.getpid()}-{folder.name}.txt"
            run = drive(screen, layout, args.traced, cwd, folder, trace_file=trace_file)
            all_traced[folder].append(run)
            traced[folder] = breakdown(run, events, read_trace(trace_file, run["pid"]))
            if args.keep_traces:
                kept = Path(args.keep_traces) / f"trace-{folder.name}.txt"
                with open(kept, "w") as out:
                    out.write(trace_file.read_text())
                    out.write(f"# viewer {run['pid']}; process start {run['window'][0]}, window on screen "
                              f"{run['window'][1]}\n# accept click {run['first'][0]}, first picture on screen "
                              f"{run['first'][1]}\n")
                    for k, (clicked, arrived) in enumerate(run["steps"], 1):
                        out.write(f"# Next {k}: click {clicked}, picture on screen {arrived}\n")
                    out.write(f"# prepared Next: click {run['prepared'][0]}, picture on screen {run['prepared'][1]}\n")
            trace_file.unlink()

    print(f"\nviewer {args.viewer}; Xvfb {screen.width} x {screen.height}, window 1100 x 650, image area "
          f"{box[0]} x {box[1]}; {args.runs} runs, medians (lowest–highest)\n")
    mapped = sorted({lib for folder in sets for run in runs[folder] + all_traced[folder] for lib in run["libraries"]})
    codecs = [lib for lib in mapped if not OTHER_LIBRARIES.match(lib)]
    print(f"Codecs of the image library mapped by the viewer process: {', '.join(codecs) or 'none'}; "
          f"other compression libraries it maps (Qt's and the system's): "
          f"{', '.join(lib for lib in mapped if lib not in codecs) or 'none'}\n")
    if args.runs:
        launches = [ms(run["window"]) for folder in sets for run in runs[folder]]
        print(f"Start to window (process start to the painted window, {len(launches)} launches): "
              f"{spread(launches)} ms\n")

        if cold:
            print(f"Cold start ({sets[0].name}, one launch after the page cache was dropped): start to window "
                  f"{ms(cold['window']):.0f} ms, accept to first picture {ms(cold['first']):.0f} ms, held Next "
                  f"median step {median([ms(s) for s in cold['steps']]):.0f} ms; the warm medians are below.\n")
        else:
            print("Cold start: not measured (dropping the page cache needs root).\n")

        print(f"Lone decodes: ours with the window decoder's threads "
              f"({'two' if len(os.sched_getaffinity(0)) >= 2 else 'one'} here) and with one; each figure the "
              f"median of one decode per round, taken between the launches.\n")
        print("| set | accept to first picture (ms) | held Next: median step (ms) | prepared step (ms) | "
              "lone decode, ours, window's threads: first / steps (ms) | ours, one thread: first / steps (ms) | "
              "lone decode, Pillow DCT + Lanczos: first / steps (ms) | "
              "first picture / ours, / ours on one thread, / Pillow | held step / ours, / ours on one thread, / Pillow |")
        print("|---|---|---|---|---|---|---|---|---|")
        for folder in sets:
            first = [ms(run["first"]) for run in runs[folder]]
            step = [median([ms(s) for s in run["steps"]]) for run in runs[folder]]
            prepared = [ms(run["prepared"]) for run in runs[folder]]
            files = [str(f) for f in names[folder]]
            # A floor Pillow cannot read (HEIC without a plugin) is left out as "-".
            floors = [(table[folder].get(files[0], float("nan")),
                       median([table[folder][f] for f in files[1:STEPS + 1] if f in table[folder]]))
                      for table in (ours, ours_one, pillow)]
            shown = lambda value, form, unit="": "-" if value != value else format(value, form) + unit  # noqa: E731
            print(f"| {folder.name} | {spread(first)} | {spread(step)} | {spread(prepared)} | "
                  + " | ".join(f"{shown(f, '.0f')} / {shown(s, '.0f')}" for f, s in floors) + " | "
                  + ", ".join(shown(median(first) / f, ".2f", "x") for f, _ in floors) + " | "
                  + ", ".join(shown(median(step) / s, ".2f", "x") for _, s in floors) + " |")

        print("\n| memory of viewer + decoders (MB) | proportional (PSS) | summed resident (RSS) | processes |")
        print("|---|---|---|---|")
        idle = [run["idle"] for folder in sets for run in memory_runs[folder]]
        print(f"| idle after start-up | {spread([i[0] for i in idle])} | {spread([i[1] for i in idle])} | "
              f"{median([i[2] for i in idle]):.0f} |")
        for folder in sets:
            peaks = [run["peak"] for run in memory_runs[folder]]
            print(f"| peak through {folder.name} | {spread([p[0] for p in peaks])} | "
                  f"{spread([p[1] for p in peaks])} | |")
        print("\nAt each run's peak, proportional memory (MB) of the viewer, then of each decoder:")
        for folder in sets:
            for i, run in enumerate(memory_runs[folder]):
                print(f"  {folder.name} run {i + 1}: " + " + ".join(f"{m:.0f}" for m in run["peak_shares"]))

        print("\nPer run (ms): start to window; accept to first; median step; prepared step")
        for folder in sets:
            for i, run in enumerate(runs[folder]):
                print(f"  {folder.name} run {i + 1}: {ms(run['window']):.0f}; {ms(run['first']):.0f}; "
                      f"{median([ms(s) for s in run['steps']]):.0f}; {ms(run['prepared']):.1f}  "
                      f"(steps: {' '.join(f'{ms(s):.0f}' for s in run['steps'])})")

    if traced:
        print("\nWhere the time goes (traced build, one run per set; ms from each mark to the next, "
              "held Next as the median of each segment over the steps):\n")
        print("| step | total | segments |")
        print("|---|---|---|")
        for folder in sets:
            b = traced[folder]
            if folder == sets[0]:
                print_breakdown("start to window", b["window"])
            print_breakdown(f"{folder.name}: accept to first picture", b["first"])
            for count, segs in b["steps"]:
                print_breakdown(f"{folder.name}: held-Next step ({count} of {STEPS})", segs)
            print_breakdown(f"{folder.name}: prepared step", b["prepared"])
    print(f"\nload average at end: {' '.join(open('/proc/loadavg').read().split()[:3])}")


if __name__ == "__main__":
    main()
