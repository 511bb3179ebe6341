#!/usr/bin/env python3
"""Drives the page of `corvane serve` in headless Chromium through its DevTools protocol, as a
person would: the streams are listed, the timeline shows its gap, a click plays, a dragged range
downloads as MP4. Standard library only (a small WebSocket client of its own).

usage: CORVANE=TOOL CORVANE_STORE=DIR web-page.py URL STREAM WORKDIR SCREENSHOT
Prints "ok: ..." per check and exits 1 on the first failure. Chromium is stopped on every exit."""
import base64, json, os, re, shutil, socket, struct, subprocess, sys, time, urllib.parse

URL, STREAM, WORK, SCREENSHOT = sys.argv[1:5]
BOUND = 20.0  # seconds any one wait may take


def fail(what):
    print("FAIL: " + what, file=sys.stderr)
    sys.exit(1)


class DevTools:
    """One WebSocket connection to a page target; calls wait for their answer, events are kept."""

    def __init__(self, ws_url):
        u = urllib.parse.urlparse(ws_url)
        self.sock = socket.create_connection((u.hostname, u.port), timeout=BOUND)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {u.path} HTTP/1.1\r\nHost: {u.hostname}:{u.port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                fail("DevTools closed the handshake")
            head += chunk
        if b" 101 " not in head.split(b"\r\n")[0]:
            fail("DevTools refused the WebSocket: " + head.decode(errors="replace"))
        self.next_id = 0
        self.events = []

    def _recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                fail("DevTools connection closed")
            data += chunk
        return data

    def _send(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else
                                bytes([0x80 | 126]) + struct.pack(">H", n) if n < 65536 else
                                bytes([0x80 | 127]) + struct.pack(">Q", n))
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def _recv(self):
        message = b""
        while True:
            b0, b1 = self._recv_exact(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._recv_exact(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._recv_exact(8))[0]
            data = self._recv_exact(n)
            if b0 & 0x0F == 8:
                fail("DevTools closed the connection")
            if b0 & 0x0F in (1, 2, 0):
                message += data
                if b0 & 0x80:
                    return json.loads(message)

    def call(self, method, **params):
        self.next_id += 1
        self._send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            m = self._recv()
            if m.get("id") == self.next_id:
                if "error" in m:
                    fail(f"{method}: {m['error']}")
                return m.get("result", {})
            self.events.append(m)

    def eval(self, expression):
        r = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in r:
            fail(f"{expression}: {r['exceptionDetails']}")
        return r["result"].get("value")

    def wait(self, expression, what):
        end = time.monotonic() + BOUND
        while time.monotonic() < end:
            value = self.eval(expression)
            if value:
                return value
            time.sleep(0.1)
        fail(f"{what}: not within {BOUND:.0f} s ({expression})")

    def click(self, x, y, to_x=None):
        self.call("Input.dispatchMouseEvent", type="mouseMoved", x=x, y=y)
        self.call("Input.dispatchMouseEvent", type="mousePressed", x=x, y=y, button="left", clickCount=1)
        if to_x is not None:
            self.call("Input.dispatchMouseEvent", type="mouseMoved", x=to_x, y=y, button="left")
            x = to_x
        self.call("Input.dispatchMouseEvent", type="mouseReleased", x=x, y=y, button="left", clickCount=1)


def main():
    profile = os.path.join(WORK, "chromium-profile")
    downloads = os.path.join(WORK, "downloads")
    os.makedirs(downloads, exist_ok=True)
    browser = shutil.which("chromium") or fail("chromium is not installed")
    log = open(os.path.join(WORK, "chromium.log"), "w")
    chrome = subprocess.Popen([browser, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                               "--remote-debugging-port=0", "--remote-debugging-address=127.0.0.1",
                               "--user-data-dir=" + profile, "--autoplay-policy=no-user-gesture-required",
                               "--window-size=1200,1100", "about:blank"], stdout=log, stderr=log)
    try:
        run(profile, downloads)
    finally:
        chrome.terminate()
        try:
            chrome.wait(10)
        except subprocess.TimeoutExpired:
            chrome.kill()
            chrome.wait()


def run(profile, downloads):
    port_file = os.path.join(profile, "DevToolsActivePort")
    end = time.monotonic() + BOUND
    while not (os.path.exists(port_file) and open(port_file).read().count("\n") >= 1):
        if time.monotonic() > end:
            fail("chromium did not open its DevTools port")
        time.sleep(0.05)
    port = int(open(port_file).read().split("\n")[0])
    targets = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=BOUND))
    page = next(t for t in targets if t["type"] == "page")
    dt = DevTools(page["webSocketDebuggerUrl"])
    dt.call("Page.enable")
    dt.call("Page.setDownloadBehavior", behavior="allow", downloadPath=downloads)
    dt.call("Page.navigate", url=URL)
    dt.wait("document.body && document.body.dataset.ready === '1'", "the page loaded its data")

    names = dt.eval("[...document.querySelectorAll('.stream .name')].map(e => e.textContent)")
    if STREAM not in names:
        fail(f"the page lists {names}, not {STREAM}")
    print(f"ok: the page lists the streams {names}")
    ranges = dt.eval(f"[...document.querySelectorAll('.bar[data-stream=\"{STREAM}\"] .range')].map(e => "
                     "{const b = e.getBoundingClientRect(); return [b.left, b.right, b.top + b.height / 2, "
                     "Number(e.dataset.begin), Number(e.dataset.end)];})")
    gaps = dt.eval(f"document.querySelectorAll('.bar[data-stream=\"{STREAM}\"] .gap').length")
    if len(ranges) != 2 or gaps != 1:
        fail(f"the timeline of {STREAM} shows {len(ranges)} ranges and {gaps} gaps, not 2 and 1")
    print("ok: the timeline shows two recorded ranges with the gap between them")
    vols = dt.eval("document.querySelectorAll('#volumes tbody tr').length")
    if not vols:
        fail("no volume is listed")
    print(f"ok: {vols} volume(s) listed with usage and health")

    # A click on the first range plays from there.
    left, right, y, begin, end = ranges[0]
    dt.click(left + (right - left) * 0.3, y)
    dt.wait("(() => { const v = document.getElementById('player'); return !v.error && v.currentTime > 1.0; })()",
            "the video plays after a click")
    size = dt.eval("(() => { const v = document.getElementById('player'); return [v.videoWidth, v.videoHeight, "
                   "v.error ? v.error.code : 0]; })()")
    if size != [320, 240, 0]:
        fail(f"the video is {size[0]}x{size[1]} (error {size[2]}), not 320x240")
    print("ok: a click plays: currentTime advances, no media error, 320x240")

    # A drag across the second range selects it; the link downloads it as MP4.
    left, right, y, begin, end = ranges[1]
    dt.click(left + (right - left) * 0.2, y, to_x=left + (right - left) * 0.8)
    href = dt.wait("document.getElementById('selection-bar').hidden ? '' : document.getElementById('download').href",
                   "a range is selected")
    query = urllib.parse.parse_qs(urllib.parse.urlparse(href).query)
    sel_from, sel_to = int(query["from"][0]), int(query["to"][0])
    dt.eval("document.getElementById('download').click()")
    end_wait = time.monotonic() + BOUND
    got = []
    while time.monotonic() < end_wait:
        got = [f for f in os.listdir(downloads) if not f.endswith(".crdownload")]
        if got:
            break
        time.sleep(0.1)
    if not got:
        fail("the download did not arrive")
    path = os.path.join(downloads, got[0])
    frames = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                             "stream=nb_read_frames", "-of", "csv=p=0", path], capture_output=True, text=True)
    # The same range exported by `corvane export` into a file gives the frame count to expect.
    reference = os.path.join(WORK, "reference.mp4")
    subprocess.run([os.environ["CORVANE"], "export", os.environ["CORVANE_STORE"], "--stream", STREAM, "--raw",
                    "--from", str(sel_from), "--to", str(sel_to), reference], check=True, capture_output=True)
    expected = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                               "stream=nb_read_frames", "-of", "csv=p=0", reference], capture_output=True,
                              text=True).stdout.strip()
    if frames.returncode != 0 or frames.stdout.strip() != expected or int(expected or 0) < 25:
        fail(f"the download {got[0]} decodes to {frames.stdout.strip() or frames.stderr.strip()} frames, not {expected}")
    print(f"ok: the selected range downloads as {got[0]}, {expected} frames decoded by ffprobe")

    shot = dt.call("Page.captureScreenshot", format="png")
    with open(SCREENSHOT, "wb") as f:
        f.write(base64.b64decode(shot["data"]))
    print(f"ok: screenshot saved in {SCREENSHOT}")


import urllib.request  # noqa: E402  (after the helpers, used by run)

main()
