#!/usr/bin/python3
"""matbench-runs report in a real browser: Debian's headless Chromium,
started by the test with a profile of its own and no way out (a proxy that
answers nothing, every host name unresolved), renders a page of each kind
(series, interleaved, scale curve, fleet, limits, a store's history) and
is driven over the DevTools protocol on a pipe, from the standard library
alone. The protocol sees every request the page makes, not only those that
fail, which no log line gives as surely. For each page: (a) it loads with
no request beyond the page itself and none failed, (b) its screenshot at
1200 pixels is not of one colour and the page is no wider, and it prints,
(c) the tables' figures are in the rendered text, (d) hostile text from the
files shows as text: no script element, no dialog, (e) its pictures keep
their text as SVG text elements, with the names the files give (a node, a
build, the programs named as NAME=PATH); a series of rates within 1% of
each other has a rate axis fitted to them; a curve of three lines draws
them in three colours. Chromium is ended with
its process group however a case ends, each launch within a time limit.
Skipped (77) without /usr/bin/chromium, Matplotlib or SciPy.
Environment: MATBENCH_RUNS (the command).
"""
import base64
import importlib.util
import json
import os
import select
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

sys.dont_write_bytecode = True
sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, folder)
                for folder in ("support", "plots")]
from stand_in import StandIn, report, run_tool  # noqa: E402
from show_test import FASTER, HOSTILE, STEADY, Files, write  # noqa: E402
from series_plot_test import curve  # noqa: E402

# Short enough for the build column of a history's table.
HOSTILE_REVISION = "<b>x</b>&\"'"

TOOL = os.environ.get("MATBENCH_RUNS", "")
CHROMIUM = "/usr/bin/chromium"
SKIPPED = 77
WIDTH, HEIGHT = 1200, 900
# A launch, the page's load and every answer within this, on a busy machine.
LAUNCH_SECONDS = 120
FLAGS = ("--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--no-default-browser-check", "--disable-extensions", "--disable-sync",
         "--disable-background-networking", "--disable-component-update",
         "--proxy-server=127.0.0.1:9", "--host-resolver-rules=MAP * ~NOTFOUND",
         f"--window-size={WIDTH},{HEIGHT}", "--hide-scrollbars", "--remote-debugging-pipe")
DIALOG = "Page.javascriptDialogOpening"
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
# Bytes per pixel of 8-bit PNGs by colour type: grey, RGB, grey and alpha, RGBA.
PIXEL_BYTES = {0: 1, 2: 3, 4: 2, 6: 4}
SEEN = ("JSON.stringify({text: document.body.innerText, "
        "scripts: document.getElementsByTagName('script').length, "
        "width: document.documentElement.scrollWidth, "
        "pictures: Array.from(document.querySelectorAll('svg.picture'), svg => ({"
        "texts: Array.from(svg.querySelectorAll('text'), t => t.textContent), "
        "rates: Array.from(svg.querySelectorAll('[id*=\"-ytick_\"] text'), t => t.textContent), "
        "strokes: Array.from(svg.querySelectorAll('[id*=\"-line2d_\"] path'), "
        "p => getComputedStyle(p).stroke)}))})")
# Rates within 1% of each other: 17.18 GFLOP in 4.98 to 5.02 s.
WITHIN = [5.0, 5.01, 4.99, 5.02, 4.98, 5.0, 5.01, 4.99]
SMALLEST_RATE = 17.179869184 / 5.02
COMPILERS = ("GCC: (Debian 12.2.0-14) 12.2.0", "Debian clang version 14.0.6")
# A text each kind's picture holds as text: a series' runs, a node, a
# line of a curve, a figure of limits, a build.
PICTURE_WORDS = {"series": "8 runs, median 3.436", "interleaved": "8 runs, median 4.295",
                 "scale": "per copy", "fleet": "node00007: 50.0% below",
                 "limits": "g++ -O2 GFLOPS",
                 "history": f"GNU 12.2.0 Release {HOSTILE_REVISION}"}


class Chromium:
    """A headless Chromium on a DevTools pipe: fd 3 carries commands to it,
    fd 4 its answers and events, each a JSON text ended by a NUL."""

    def __init__(self, profile):
        to_browser, self.commands = os.pipe()
        self.answers, from_browser = os.pipe()
        self.process = subprocess.Popen(
            ["/bin/sh", "-c", f'exec "$0" "$@" 3<&{to_browser} 4>&{from_browser}', CHROMIUM,
             f"--user-data-dir={profile}", *FLAGS, "about:blank"],
            pass_fds=(to_browser, from_browser), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
            # Its singleton files go with its profile, not into /tmp.
            env=dict(os.environ, TMPDIR=profile))
        os.close(to_browser)
        os.close(from_browser)
        self.deadline = time.monotonic() + LAUNCH_SECONDS
        self.buffer, self.events, self.last = b"", [], 0

    def end(self):
        """Chromium and everything it started ended, whatever state it is in."""
        for descriptor in (self.commands, self.answers):
            try:
                os.close(descriptor)
            except OSError:
                pass
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait(timeout=LAUNCH_SECONDS)

    def message(self):
        """The next message from Chromium; AssertionError past the deadline."""
        while b"\0" not in self.buffer:
            left = self.deadline - time.monotonic()
            ready, _, _ = select.select([self.answers], [], [], max(left, 0))
            if not ready:
                raise AssertionError(f"Chromium did not answer within {LAUNCH_SECONDS} s")
            chunk = os.read(self.answers, 1 << 20)
            if not chunk:
                raise AssertionError("Chromium closed its pipe")
            self.buffer += chunk
        text, _, self.buffer = self.buffer.partition(b"\0")
        return json.loads(text)

    def call(self, method, session=None, **params):
        """The result of a command; the events until then are kept."""
        self.last += 1
        sent = {"id": self.last, "method": method, "params": params}
        if session is not None:
            sent["sessionId"] = session
        os.write(self.commands, json.dumps(sent).encode() + b"\0")
        while True:
            found = self.message()
            if found.get("id") == self.last:
                if "error" in found:
                    raise AssertionError(f"{method}: {found['error']}")
                return found["result"]
            self.events.append(found)

    def until(self, *methods):
        """Wait for an event of one of these methods."""
        while not any(event.get("method") in methods for event in self.events):
            self.events.append(self.message())


def rendered(path, profile):
    """(requests, failures, dialogs, {text, scripts, width}, PNG, PDF) of
    the page at `path` in a Chromium of its own."""
    browser = Chromium(profile)
    try:
        target = browser.call("Target.createTarget", url="about:blank")["targetId"]
        session = browser.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        for domain in ("Network.enable", "Page.enable", "Runtime.enable"):
            browser.call(domain, session)
        browser.events.clear()
        url = "file://" + os.path.abspath(path)
        browser.call("Page.navigate", session, url=url)
        # A dialog holds the page's load: a script ran, which says enough.
        browser.until("Page.loadEventFired", DIALOG)
        dialogs = [event["params"] for event in browser.events if event.get("method") == DIALOG]
        if dialogs:
            raise AssertionError(f"the page ran a script: {dialogs}")
        seen = json.loads(browser.call("Runtime.evaluate", session, expression=SEEN,
                                       returnByValue=True)["result"]["value"])
        png = base64.b64decode(browser.call("Page.captureScreenshot", session,
                                            format="png")["data"])
        pdf = base64.b64decode(browser.call("Page.printToPDF", session)["data"])
        requests = [event["params"]["request"]["url"] for event in browser.events
                    if event.get("method") == "Network.requestWillBeSent"]
        failures = [event["params"] for event in browser.events
                    if event.get("method") == "Network.loadingFailed"]
        dialogs = [event["params"] for event in browser.events if event.get("method") == DIALOG]
        return [found for found in requests if found != url], failures, dialogs, seen, png, pdf
    finally:
        browser.end()


def paeth(left, up, corner):
    estimate = left + up - corner
    a, b, c = abs(estimate - left), abs(estimate - up), abs(estimate - corner)
    return left if a <= b and a <= c else up if b <= c else corner


def colours(png):
    """How many colours the PNG's rows hold, up to two: it is decoded
    (zlib, each row's filter undone) until a second colour is found."""
    assert png[:8] == PNG_SIGNATURE, png[:8]
    position, data, header = 8, b"", None
    while position < len(png):
        length, kind = struct.unpack(">I4s", png[position:position + 8])
        chunk = png[position + 8:position + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBB", chunk[:10])
        elif kind == b"IDAT":
            data += chunk
        position += 12 + length
    width, height, depth, colour_type = header
    assert depth == 8, depth
    step = PIXEL_BYTES[colour_type]
    raw, stride = zlib.decompress(data), width * step
    previous, first = bytearray(stride), None
    for row in range(height):
        line = raw[row * (stride + 1):(row + 1) * (stride + 1)]
        kind, current = line[0], bytearray(line[1:])
        for i in range(stride):
            left = current[i - step] if i >= step else 0
            corner = previous[i - step] if i >= step else 0
            if kind == 1:
                current[i] = (current[i] + left) & 0xFF
            elif kind == 2:
                current[i] = (current[i] + previous[i]) & 0xFF
            elif kind == 3:
                current[i] = (current[i] + (left + previous[i]) // 2) & 0xFF
            elif kind == 4:
                current[i] = (current[i] + paeth(left, previous[i], corner)) & 0xFF
        first = first or bytes(current[:step])
        if bytes(current) != first * width:
            return 2
        previous = current
    return 1


def words(picture):
    """The words of a picture's texts, each line of them apart."""
    return [" ".join(text.split()) for text in picture["texts"]]


def palette_colours(strokes):
    """The colours of Matplotlib's tab10 among the computed strokes
    ('rgb(31, 119, 180)') of a picture's lines."""
    from matplotlib import colormaps
    from matplotlib.colors import to_hex
    palette = {to_hex(colour) for colour in colormaps["tab10"].colors}
    found = {"#%02x%02x%02x" % tuple(int(part) for part in stroke[4:-1].split(","))
             for stroke in strokes if stroke.startswith("rgb(")}
    return found & palette


class Browser(Files):
    """Each kind of page as a browser shows it."""

    def page(self, name, *arguments):
        path = self.file(f"{name}.html")
        status, _, err = run_tool(TOOL, "report", *arguments, "--html", path)
        self.assertEqual(status, 0, err)
        return path

    def pages(self):
        """{kind: (page, figures its text must show)}."""
        paths = self.kinds()
        self.measured("later", FASTER)
        found = {kind: (self.page(kind, path), figures) for (kind, path), figures in zip(
            paths.items(), (["3.436", "5.000"], ["1.250", "4.295"], ["6.500", "1.700"],
                            ["10.000", "node00007"], ["3.500", "g++ -O2 GFLOPS"]))}
        # The store keeps no node whose name is not a host's: the history's
        # hostile text is a build's revision.
        path, _, _ = self.measured("built", STEADY)
        with open(path, encoding="utf-8") as stream:
            document = json.load(stream)
        document["context"]["build"] = {"compiler": "GNU 12.2.0", "build_type": "Release",
                                         "revision": HOSTILE_REVISION}
        with open(path, "w", encoding="utf-8") as stream:
            json.dump(document, stream)
        status, _, err = run_tool(TOOL, "store", "--db", self.db, path)
        self.assertEqual(status, 0, err)
        found["history"] = (self.page("history", "--db", self.db, "--history"),
                            ["3.436", "4.295"])
        return found

    def pictures_page(self):
        """A page of a series of rates within 1% of each other, an
        interleaved run of programs named as NAME=PATH and a curve of three
        lines."""
        within, _, _ = self.measured("within", WITHIN)
        stand_ins = [StandIn(self.dir, name, [report(s) for s in times]).path
                     for name, times in (("first", STEADY), ("second", FASTER))]
        named = self.file("named.json")
        status, _, err = run_tool(TOOL, "run", "-n", str(len(STEADY)), "--json", named,
                                  f"gcc={stand_ins[0]}", f"clang={stand_ins[1]}")
        self.assertEqual(status, 0, err)
        # Builds of two compilers, whose labels differ without their names.
        with open(named, encoding="utf-8") as stream:
            document = json.load(stream)
        for part, compiler in zip(document["programs"], COMPILERS):
            part["context"]["compiler"] = compiler
        write(named, document)
        three = write(self.file("three.json"), curve(bounds=False))
        return self.page("pictures", within, named, three)

    def test_pictures(self):
        with tempfile.TemporaryDirectory() as profile:
            _, _, _, seen, _, _ = rendered(self.pictures_page(), profile)
        within, named, three = seen["pictures"]
        rates = [float(text.replace("\u2212", "-")) for text in within["rates"]]
        self.assertTrue(rates, within)
        self.assertGreater(min(rates), SMALLEST_RATE / 2, within["rates"])
        for name in ("gcc", "clang"):
            self.assertTrue([text for text in words(named) if text.startswith(f"{name}, ")],
                            named)
        self.assertIn("aggregate", words(three))
        self.assertEqual(len(palette_colours(three["strokes"])), 3, three["strokes"])

    def test_each_kind_of_page(self):
        with tempfile.TemporaryDirectory() as profiles:
            for kind, (path, figures) in self.pages().items():
                with self.subTest(kind=kind):
                    requests, failures, dialogs, seen, png, pdf = rendered(
                        path, os.path.join(profiles, kind))
                    self.assertEqual((requests, failures), ([], []))
                    self.assertEqual(colours(png), 2)
                    self.assertLessEqual(seen["width"], WIDTH)
                    self.assertTrue(pdf.startswith(b"%PDF"))
                    for figure in figures:
                        self.assertIn(figure, seen["text"])
                    hostile = HOSTILE_REVISION if kind == "history" else HOSTILE
                    self.assertIn(hostile, seen["text"].replace("\n", " ").replace("\t", " "))
                    self.assertEqual((seen["scripts"], dialogs), (0, []))
                    drawn = [text for picture in seen["pictures"] for text in words(picture)]
                    self.assertIn(PICTURE_WORDS[kind], drawn)


if __name__ == "__main__":
    if not os.access(CHROMIUM, os.X_OK):
        print(f"skipped: {CHROMIUM} is needed (Debian's chromium)")
        sys.exit(SKIPPED)
    if not all(importlib.util.find_spec(name) for name in ("matplotlib", "scipy")):
        print("skipped: Matplotlib and SciPy are needed")
        sys.exit(SKIPPED)
    unittest.main()
