"""The board's panel in a real headless Chromium, driving `brenlo-sim serve`.

  test_panel_browser.py BRENLO_SIM REPO                 the checks (exit 77: no browser here)
  test_panel_browser.py BRENLO_SIM REPO --screenshot F  the charging session's panel, saved as F

The board runs fast (virtual seconds go by in wall milliseconds); the page is
waited for with bounded waits on what it shows, never with sleeps.
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

SKIP = 77


def skip(why):
    print("panel_browser: skipped: " + why)
    sys.exit(SKIP)


try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    skip("python3-selenium is not installed")

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
if not CHROMIUM or not DRIVER:
    skip("chromium and chromium-driver are not installed")


class Serve:
    """`brenlo-sim serve --panel` on a free loopback port."""

    def __init__(self, sim, args, trace):
        self.proc = subprocess.Popen([sim, "serve", "--panel", "127.0.0.1:0", "--trace", trace] + args,
                                     stdin=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stderr.readline()
        m = re.search(r"panel at (http://\S+)", line)
        if not m:
            self.proc.kill()
            raise SystemExit("serve did not print the panel's URL: " + line)
        self.url = m.group(1)

    def quit(self):
        self.proc.stdin.write("quit\n")
        self.proc.stdin.close()
        rc = self.proc.wait(timeout=30)
        err = self.proc.stderr.read()
        assert rc == 0, (rc, err)


def browser():
    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--window-size=1500,1000", "--force-device-scale-factor=1"):
        opts.add_argument(a)
    return webdriver.Chrome(service=Service(DRIVER), options=opts)


def text(d, id_):
    return d.find_element(By.ID, id_).text


def attr(d, id_, name):
    return d.find_element(By.ID, id_).get_attribute(name)


def wait(d, cond, what, timeout=10):
    try:
        WebDriverWait(d, timeout, poll_frequency=0.01).until(lambda _: cond())
    except Exception:
        raise AssertionError("the page did not show %s within %g s; it shows: %s"
                             % (what, timeout, d.find_element(By.ID, "board").text.replace("\n", " | ")))


def vtime(d):
    t = text(d, "vtime")
    return float(t) if t not in ("", "-") else -1.0


def set_range(d, id_, value):
    d.execute_script(
        "const e = document.getElementById(arguments[0]); e.value = arguments[1];"
        "e.dispatchEvent(new Event('change'));", id_, str(value))


def png_pixels(data):
    """(width, height, rows of RGB tuples) of an 8-bit RGB(A) PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, w, h, ctype = 8, b"", 0, 0, 0
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        pos += 12 + n
        if kind == b"IHDR":
            w, h, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and ctype in (2, 6) and interlace == 0
        elif kind == b"IDAT":
            idat += body
    bpp = 4 if ctype == 6 else 3
    raw = zlib.decompress(idat)
    stride = w * bpp
    rows, prev = [], bytearray(stride)
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(w)])
        prev = line
    return w, h, rows


def pixel_at(d, id_, inset=None):
    """The colour the browser draws at the middle of an element, or `inset`
    pixels in from its left edge (its padding, clear of its text), from a
    screenshot of the element."""
    w, h, rows = png_pixels(d.find_element(By.ID, id_).screenshot_as_png)
    return rows[h // 2][w // 2 if inset is None else inset]


def hue(rgb):
    r, g, b = rgb
    if max(rgb) < 60:
        return "dark"
    return "red" if r > g and r > b else "green" if g > r and g > b else "blue"


def pause_and_agree(pages):
    pages[0].find_element(By.ID, "pause").click()
    for d in pages:
        wait(d, lambda d=d: text(d, "runstate") == "paused", "the page shows the board paused")
    t = vtime(pages[0])
    wait(pages[1], lambda: vtime(pages[1]) == t, "both pages at the same instant")


def checks(sim, repo, work):
    trace = os.path.join(work, "serve.trace")
    # The monitor reports as in the bundled session; everything else is done
    # by hand on the page.
    base = os.path.join(work, "base.scn")
    with open(base, "w") as f:
        f.write("every 500ms from 2s to 3600s serial A55A081122334400\nend 3600s\n")
    serve = Serve(sim, ["--speed", "40", base], trace)
    # The second page's browser starts while the first one works.
    second = []
    starter = threading.Thread(target=lambda: second.append(browser()))
    starter.start()
    d = browser()
    d2 = None
    try:
        d.get(serve.url)
        wait(d, lambda: vtime(d) > 0, "the page shows the board's time")
        wait(d, lambda: attr(d, "light1", "data-colours") == "blue", "gun 1 idle: blue", 20)
        # Not charging, the fans follow the exhaust temperature: part drive at
        # 47 degC, full drive from 55 degC.
        set_range(d, "temp4", 2.05)
        wait(d, lambda: re.match(r"^[1-9][0-9]? %$", text(d, "fan1")), "the fans at part drive")
        set_range(d, "temp4", 2.35)
        wait(d, lambda: text(d, "fan1") == "100 %", "the fans at full drive")
        # The command gate opens 30 s after the tick starts.
        wait(d, lambda: vtime(d) > 37.5, "the command gate open", 20)
        # Six close orders close AC mains; the first closes gun 1.
        for _ in range(6):
            d.find_element(By.ID, "cmd-send").click()
        wait(d, lambda: attr(d, "gun1-dc", "data-state") == "closed", "gun 1's contactors closed")
        wait(d, lambda: attr(d, "light1", "data-colours") == "green", "gun 1 charging: green")
        wait(d, lambda: attr(d, "ac-mains", "data-state") == "closed", "AC mains closed")
        # The status frame answering the command, decoded from the database.
        # (temp4 at 2.35 V reads 58 degC, as in the bundled session.)
        wait(d, lambda: re.search(r"Status EmergencyStop=0 .*ExhaustFanTemp=58 ", text(d, "frames")),
             "the status frame decoded")
        # From here on the board goes slower: the page sets the speed.
        d.find_element(By.ID, "speed").clear()
        d.find_element(By.ID, "speed").send_keys("5")
        d.find_element(By.ID, "setspeed").click()
        wait(d, lambda: text(d, "asked") == "5", "the speed asked on the page")
        # A second page sees the same board.
        starter.join()
        d2 = second[0]
        d2.get(serve.url)
        wait(d2, lambda: vtime(d2) > 0, "the second page shows the board")
        pause_and_agree([d, d2])
        for id_ in ("light1", "light2"):
            assert attr(d, id_, "data-colours") == attr(d2, id_, "data-colours"), id_
        for id_ in ("gun1-dc", "gun2-dc", "ac-mains", "load-sharing"):
            assert attr(d, id_, "data-state") == attr(d2, id_, "data-state"), id_
        assert text(d, "fan1") == text(d2, "fan1")

        # What the screenshot shows is what the board is: gun 1 green, gun 2
        # blue; gun 1's contactors closed, load sharing open.
        assert attr(d, "light1", "data-colours") == "green", attr(d, "light1", "data-colours")
        assert hue(pixel_at(d, "light1")) == "green", pixel_at(d, "light1")
        assert hue(pixel_at(d, "light2")) == "blue", pixel_at(d, "light2")
        closed_px = pixel_at(d, "gun1-dc", 4)
        open_px = pixel_at(d, "load-sharing", 4)
        assert closed_px[0] > 150 and closed_px[1] < 100, closed_px
        assert min(open_px) > 200, open_px

        d.find_element(By.ID, "resume").click()
        wait(d, lambda: text(d, "runstate") == "running", "running again")
        # Emergency stop: AC mains opens, and the page shows it at once.
        # Timed in the page itself, from the press to the drawing.
        d.execute_script("""
            const el = document.getElementById("ac-mains");
            window.pressAt = performance.now();
            window.shownAfter = null;
            new MutationObserver((_, o) => {
              if (el.dataset.state === "open") { window.shownAfter = performance.now() - window.pressAt; o.disconnect(); }
            }).observe(el, { attributes: true });
            document.getElementById("in3").click();""")
        wait(d, lambda: attr(d, "ac-mains", "data-state") == "open", "AC mains open after the emergency stop")
        shown_after = d.execute_script("return window.shownAfter;") / 1000
        assert shown_after < 0.2, "AC mains shown open %.3f s after the press" % shown_after
        assert "latched" in text(d, "in3-latched")

        wait(d2, lambda: attr(d2, "ac-mains", "data-state") == "open", "the other page sees AC mains open too")
        wait(d, lambda: attr(d, "light1", "data-colours") == "red", "gun 1 red after the emergency stop")
        # The session so far, saved, gives the same trace in `run`.
        d.find_element(By.ID, "save").click()
        wait(d, lambda: "end " in attr(d, "scenario", "value"), "the saved scenario")
        saved = attr(d, "scenario", "value")
    finally:
        d.quit()
        starter.join()
        for other in second:
            other.quit()
        serve.quit()
    end_us = int(re.search(r"^end (\d+)us$", saved, re.M).group(1))
    replay = os.path.join(work, "replay.scn")
    with open(replay, "w") as f:
        f.write("every 500ms from 2s to 3600s serial A55A081122334400\n")
        f.write("".join(l + "\n" for l in saved.splitlines() if l.startswith("at ") or l.startswith("end ")))
    run = subprocess.run([sim, "run", replay], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    end = end_us / 1e6

    def before_end(lines):
        return [l for l in lines if float(l.split(" ", 1)[0]) < end and " outside " not in l]

    with open(trace) as f:
        served = before_end(f.read().splitlines())
    ran = before_end(run.stdout.splitlines())
    assert len(served) > 100, len(served)
    assert served == ran, next(("serve: %s\nrun:   %s" % (a, b) for a, b in zip(served, ran) if a != b),
                               "%d lines against %d" % (len(served), len(ran)))
    with open(trace) as f:
        outside = [l for l in f.read().splitlines() if " outside " in l]
    assert any("outside input USER_IN3 low" in l for l in outside), outside
    assert any("outside analog temp4 2.05V" in l for l in outside), outside
    print("panel_browser: %d trace lines the same in serve and run" % len(served))


def screenshot(sim, repo, work, out):
    trace = os.path.join(work, "shot.trace")
    serve = Serve(sim, ["--speed", "20", os.path.join(repo, "examples", "charging-session.scn")], trace)
    d = browser()
    try:
        d.get(serve.url)
        wait(d, lambda: vtime(d) > 55 and attr(d, "light1", "data-colours") == "green", "charging", 30)
        d.find_element(By.ID, "pause").click()
        wait(d, lambda: text(d, "runstate") == "paused", "paused")
        d.save_screenshot(out)
    finally:
        d.quit()
        serve.quit()


def main():
    sim, repo = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as work:
        if os.environ.get("PANEL_KEEP"):
            work = os.environ["PANEL_KEEP"]
        if len(sys.argv) > 4 and sys.argv[3] == "--screenshot":
            screenshot(sim, repo, work, sys.argv[4])
        else:
            checks(sim, repo, work)


if __name__ == "__main__":
    main()
