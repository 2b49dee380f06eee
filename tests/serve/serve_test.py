"""roundcorners serve driven by real clients: curl for the answers, wrk for
load, raw sockets for the faults. Every service listens on 127.0.0.1 on a
port of its own choosing, with a private TMPDIR (so that a file left behind
shows), and is stopped by its test.

Run by ctest (tests/serve/CMakeLists.txt), which gives the build folder in
ROUNDCORNERS_BUILD_DIR and ROUNDCORNERS_SANITIZED=1 in the ASan build; always
/usr/bin/python3.
"""
import concurrent.futures
import hmac
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import zlib

from prometheus_client.parser import text_string_to_metric_families

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("ROUNDCORNERS_BUILD_DIR", os.path.join(ROOT, "build", "native"))
PROGRAM = os.path.join(BUILD, "host", "roundcorners")
SAMPLE = os.path.join(ROOT, "docs", "sample.png")
# The plug-in's settings file, as it names it in a settings folder.
SETTINGS_FILE_NAME = "veZezezIvovo.dat"
# HEIC pictures of the fuzzer's corpus (written with libheif's x265 encoder):
# one opaque, one with an alpha channel.
HEIC_CORPUS = os.path.join(ROOT, "fuzz", "corpus", "image_file_fuzzer")
SANITIZED = os.environ.get("ROUNDCORNERS_SANITIZED") == "1"
CURL = "/usr/bin/curl"


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png_file(width, height, rows):
    """An 8-bit RGB PNG; rows is the filtered, uncompressed image data."""
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", zlib.compress(rows, 1)) +
            png_chunk(b"IEND", b""))


def noisy_png(width, height):
    """A picture that compresses poorly, so that rounding it takes a while."""
    noise = os.urandom(width * 3)
    rows = b"".join(b"\0" + noise[y % 7:] + noise[:y % 7] for y in range(height))
    return png_file(width, height, rows)


def run_cli(args):
    subprocess.run([PROGRAM, *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class Answer:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def text(self):
        return self.body.decode("utf-8", "replace")


def curl(url, *args, data=None):
    """One request with curl: the status, the headers (lower-case names) and
    the body. data is a path whose bytes are the body."""
    with tempfile.TemporaryDirectory() as scratch:
        head, body = os.path.join(scratch, "head"), os.path.join(scratch, "body")
        command = [CURL, "-sS", "-D", head, "-o", body, "-w", "%{http_code}", "--max-time", "60", *args]
        if data is not None:
            command += ["--data-binary", "@" + data]
        done = subprocess.run(command + [url], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True)
        headers = {}
        if os.path.exists(head):
            with open(head, "rb") as f:
                # The last answer's headers (after a 100 Continue).
                block = f.read().decode("latin-1").strip().split("\r\n\r\n")[-1]
            for line in block.split("\r\n")[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
        content = b""
        if os.path.exists(body):
            with open(body, "rb") as f:
                content = f.read()
        status = int(done.stdout) if done.stdout.isdigit() else 0
        return Answer(status, headers, content)


class Service:
    """roundcorners serve on a port of its own, its stderr collected."""

    def __init__(self, *args):
        self.tmp = tempfile.mkdtemp(prefix="serve-tmp-")
        env = dict(os.environ, TMPDIR=self.tmp)
        self.process = subprocess.Popen([PROGRAM, "serve", "--listen", "127.0.0.1:0", *args],
                                        stderr=subprocess.PIPE, env=env)
        first = self.process.stderr.readline().decode()
        match = re.search(r"listening on 127\.0\.0\.1:(\d+)", first)
        if not match:
            self.process.kill()
            raise AssertionError("the service did not start: " + first + self.process.stderr.read().decode())
        self.port = int(match.group(1))
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stderr:
            self.lines.append(line.decode("utf-8", "replace"))

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def log_records(self):
        return [json.loads(line) for line in self.lines if line.startswith("{")]

    def leftovers(self, running=True):
        """What is in the service's TMPDIR; while it runs, but for the
        folders it keeps for its requests' settings (roundcorners-serve-kept-,
        each holding the settings file alone), which go when it stops."""
        def kept(name):
            path = os.path.join(self.tmp, name)
            return (running and name.startswith("roundcorners-serve-kept-") and os.path.isdir(path)
                    and os.listdir(path) == [SETTINGS_FILE_NAME])
        return [name for name in os.listdir(self.tmp) if not kept(name)]

    def resident_kb(self, field="VmRSS"):
        with open("/proc/%d/status" % self.process.pid) as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def stop(self, how=signal.SIGTERM, timeout=60):
        if self.process.poll() is None:
            self.process.send_signal(how)
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        self.reader.join(5)
        shutil.rmtree(self.tmp, ignore_errors=True)
        return status


class Images:
    """The pictures the tests send: the sample as PNG, JPEG and WebP, a
    root folder to serve them from, and what lies outside it."""

    @classmethod
    def make(cls):
        cls.dir = tempfile.mkdtemp(prefix="serve-images-")
        cls.root = os.path.join(cls.dir, "root")
        os.makedirs(os.path.join(cls.root, "sub"))
        shutil.copy(SAMPLE, os.path.join(cls.root, "sample.png"))
        run_cli([SAMPLE, "--radius", "0", "--format", "jpeg", "-o", os.path.join(cls.root, "sample.jpg")])
        run_cli([SAMPLE, "--radius", "0", "--format", "webp", "-o", os.path.join(cls.root, "sample.webp")])
        shutil.copy(SAMPLE, os.path.join(cls.root, "sub", "nested.png"))
        shutil.copy(os.path.join(HEIC_CORPUS, "heic_10x8"), os.path.join(cls.root, "photo.heic"))
        shutil.copy(os.path.join(HEIC_CORPUS, "heic_alpha_metadata_9x7"), os.path.join(cls.root, "alpha.heic"))
        shutil.copy(SAMPLE, os.path.join(cls.root, ".hidden.png"))
        shutil.copy(SAMPLE, os.path.join(cls.dir, "outside.png"))
        os.symlink(os.path.join(cls.dir, "outside.png"), os.path.join(cls.root, "link-out.png"))
        os.symlink("sample.png", os.path.join(cls.root, "link-in.png"))
        with open(os.path.join(cls.root, "notes.txt"), "w") as f:
            f.write("not an image\n")
        cls.garbage = os.path.join(cls.dir, "garbage.bin")
        with open(cls.garbage, "wb") as f:
            f.write(os.urandom(4000))
        cls.huge = os.path.join(cls.dir, "huge.png")
        with open(cls.huge, "wb") as f:
            f.write(png_file(60000, 60000, b"\0" * 1000))
        cls.damaged = os.path.join(cls.dir, "damaged.png")
        with open(SAMPLE, "rb") as f:
            whole = f.read()
        with open(cls.damaged, "wb") as f:
            f.write(whole[:len(whole) // 2])
        cls.slow = os.path.join(cls.dir, "slow.png")
        with open(cls.slow, "wb") as f:
            f.write(noisy_png(1500, 1500))
        shutil.copy(cls.slow, os.path.join(cls.root, "slow.png"))
        cls.settings = os.path.join(cls.dir, "no-settings")

    @classmethod
    def path(cls, name):
        return os.path.join(cls.root, name)

    @classmethod
    def cli_bytes(cls, name, args, extension):
        """What roundcorners writes for the file, with no stored settings."""
        out = os.path.join(cls.dir, "cli" + extension)
        run_cli([cls.path(name), "--settings-dir", cls.settings, *args, "-o", out])
        with open(out, "rb") as f:
            return f.read()


def setUpModule():
    Images.make()


def tearDownModule():
    shutil.rmtree(Images.dir, ignore_errors=True)


def assert_nothing_left(test, service):
    """The service's private TMPDIR is empty once the requests it still
    holds (those whose clients went away) are let go."""
    deadline = time.monotonic() + 20
    while service.leftovers() and time.monotonic() < deadline:
        time.sleep(0.05)
    test.assertEqual(service.leftovers(), [])


class ServiceTest(unittest.TestCase):
    ARGS = []

    @classmethod
    def setUpClass(cls):
        cls.service = Service("--root", Images.root, *cls.ARGS)

    @classmethod
    def tearDownClass(cls):
        status = cls.service.stop()
        assert status == 0, "the service ended with status %d: %s" % (status, "".join(cls.service.lines[-20:]))

    def post(self, query, data, *args):
        return curl(self.service.url("/round" + query), *args, data=data)

    def get(self, path, *args):
        return curl(self.service.url(path), *args)

    def assertNothingLeft(self):
        assert_nothing_left(self, self.service)


class RoundTripTest(ServiceTest):
    """The answer is byte for byte what the command line writes, by POST and
    by GET; what a request leaves out comes from the serve command line."""
    ARGS = ["--radius", "30", "--background", "102030"]
    # What the command line is given besides each case's options: the
    # service's default background (its default radius every case but the
    # last overrides).
    DEFAULTS = ["--background", "102030"]

    CASES = [
        # file, query, the command line's options, output extension, media type
        ("sample.png", "?radius=30", ["--radius", "30"], ".png", "image/png"),
        ("sample.png", "?radius=12&smooth=0&background=336699",
         ["--radius", "12", "--no-smooth", "--background", "336699"], ".png", "image/png"),
        ("sample.png", "?radius=40&transparent=1", ["--radius", "40", "--transparent"], ".png", "image/png"),
        ("sample.png", "?radius=20&format=webp&quality=70", ["--radius", "20", "--quality", "70"], ".webp",
         "image/webp"),
        ("sample.jpg", "?radius=25", ["--radius", "25"], ".jpg", "image/jpeg"),
        ("sample.jpg", "?radius=25&quality=80", ["--radius", "25", "--quality", "80"], ".jpg", "image/jpeg"),
        ("sample.jpg", "?radius=25&format=png", ["--radius", "25"], ".png", "image/png"),
        ("sample.webp", "?radius=16", ["--radius", "16"], ".webp", "image/webp"),
        ("sample.png", "", ["--radius", "30", "--background", "102030"], ".png", "image/png"),
        ("sample.png", "?radius=40,0", ["--radius", "40,0"], ".png", "image/png"),
        ("sample.png", "?radius=max,max,0,0&transparent=1", ["--radius", "max,max,0,0", "--transparent"], ".png",
         "image/png"),
        ("sample.jpg", "?radius=10%25", ["--radius", "10%"], ".jpg", "image/jpeg"),
        ("sample.png", "?radius=24&format=avif", ["--radius", "24"], ".avif", "image/avif"),
        # HEIC is read, not written: a photo is answered as JPEG, one with an
        # alpha channel as PNG, which can hold it.
        ("photo.heic", "?radius=3", ["--radius", "3"], ".jpg", "image/jpeg"),
        ("alpha.heic", "?radius=3", ["--radius", "3"], ".png", "image/png"),
        ("photo.heic", "?radius=3&transparent=1", ["--radius", "3", "--transparent"], ".png", "image/png"),
    ]

    def test_post_and_get_give_the_command_lines_bytes(self):
        for name, query, args, extension, media in self.CASES:
            with self.subTest(name=name, query=query):
                expected = Images.cli_bytes(name, self.DEFAULTS + args, extension)
                for answer in (self.post(query, Images.path(name)), self.get("/round/" + name + query)):
                    self.assertEqual(answer.status, 200, answer.text())
                    self.assertEqual(answer.headers["content-type"], media)
                    self.assertEqual(int(answer.headers["content-length"]), len(expected))
                    self.assertTrue(answer.body == expected, "the answer differs from the command line's file")
        self.assertNothingLeft()

    def test_a_chunked_upload_and_a_nested_file_and_a_link_inside_the_root(self):
        expected = Images.cli_bytes("sample.png", self.DEFAULTS + ["--radius", "30"], ".png")
        for answer in (self.post("?radius=30", SAMPLE, "-H", "Transfer-Encoding: chunked"),
                       self.get("/round/sub/nested.png?radius=30"), self.get("/round/link-in.png?radius=30")):
            self.assertEqual(answer.status, 200, answer.text())
            self.assertTrue(answer.body == expected)

    def test_concurrent_requests_with_different_settings_keep_their_own(self):
        cases = [("?radius=%d&smooth=%d" % (r, r % 2), ["--radius", str(r)] + (["--smooth"] if r % 2 else
                                                                               ["--no-smooth"]))
                 for r in (8, 13, 21, 34, 55, 89)]
        # Lists run the plug-in once per radius, writing each into the request's own settings.
        cases += [("?radius=%s" % radii, ["--radius", radii]) for radii in ("40,0", "0,60,10", "max,0,max,0")]
        expected = {query: Images.cli_bytes("sample.png", self.DEFAULTS + args, ".png") for query, args in cases}
        with concurrent.futures.ThreadPoolExecutor(12) as pool:
            futures = {pool.submit(self.post, query, SAMPLE): query for query, _ in cases * 3}
            for future, query in futures.items():
                answer = future.result()
                self.assertEqual(answer.status, 200)
                self.assertTrue(answer.body == expected[query], "the answer to %s has another's settings" % query)
        self.assertNothingLeft()


class ErrorStatusTest(ServiceTest):
    """Every refusal: its status and a one-line message naming what is wrong."""
    ARGS = ["--max-bytes", "200000", "--max-pixels", "1000000"]

    def cases(self):
        big = os.path.join(Images.dir, "big.bin")
        with open(big, "wb") as f:
            f.write(os.urandom(300000))
        post, get = "POST", "GET"
        return [
            # method, path, body, extra curl options, status, text in the body
            (post, "/round?radius=abc", SAMPLE, [], 400, "radius: "),
            (post, "/round?radius=1,2,3,4,5", SAMPLE, [], 400, "radius: "),
            (post, "/round?background=red", SAMPLE, [], 400, "background wants a colour"),
            (post, "/round?smooth=2", SAMPLE, [], 400, "smooth wants 0 or 1"),
            (post, "/round?format=bmp", SAMPLE, [], 400, "format wants png, jpeg, webp, gif, avif or auto"),
            (post, "/round?format=heic", SAMPLE, [], 400, "format wants png, jpeg, webp, gif, avif or auto"),
            (post, "/round?quality=0", SAMPLE, [], 400, "quality wants a number from 1 to 100"),
            (post, "/round?radiuss=3", SAMPLE, [], 400, "unknown parameter 'radiuss'"),
            (post, "/round?transparent=1&format=jpeg", SAMPLE, [], 400, "transparent"),
            (get, "/round/../outside.png", None, ["--path-as-is"], 404, "no such image"),
            (get, "/round/%2e%2e/outside.png", None, ["--path-as-is"], 404, "no such image"),
            (get, "/round/sub/../../outside.png", None, ["--path-as-is"], 404, "no such image"),
            (get, "/round//etc/passwd", None, ["--path-as-is"], 404, "no such image"),
            (get, "/round/.hidden.png", None, [], 404, "no such image"),
            (get, "/round/link-out.png", None, [], 404, "no such image"),
            (get, "/round/missing.png", None, [], 404, "no such image"),
            (get, "/round/sub", None, [], 404, "no such image"),
            (get, "/elsewhere", None, [], 404, "no such route"),
            ("PUT", "/round", SAMPLE, [], 405, "use POST"),
            (get, "/round", None, [], 405, "use POST"),
            ("DELETE", "/round/sample.png", None, [], 405, "use GET"),
            (post, "/health", SAMPLE, [], 405, "use GET"),
            (post, "/round", big, [], 413, "larger than the 200000 bytes"),
            (post, "/round", big, ["-H", "Transfer-Encoding: chunked"], 413, "larger than the 200000 bytes"),
            (post, "/round", Images.garbage, [], 415, "not a PNG, JPEG, WebP, GIF, AVIF or HEIC image"),
            (get, "/round/notes.txt", None, [], 415, "not a PNG, JPEG, WebP, GIF, AVIF or HEIC image"),
            (post, "/round", Images.huge, [], 422, "60000 x 60000 pixels, more than --max-pixels 1000000"),
            (post, "/round", Images.damaged, [], 422, "damaged PNG"),
            (post, "/round?radius=99999", SAMPLE, [], 422, "(radius 99999, image 480 x 320)"),
        ]

    def test_each_error_has_its_status_and_a_one_line_message(self):
        for method, path, body, options, status, text in self.cases():
            with self.subTest(method=method, path=path, options=options):
                answer = curl(self.service.url(path), "-X", method, *options, data=body)
                self.assertEqual(answer.status, status, answer.text())
                self.assertIn(text, answer.text())
                self.assertEqual(answer.text().count("\n"), 1, "one line: " + answer.text())
                if status == 405:
                    self.assertIn("allow", answer.headers)
        self.assertNothingLeft()
        self.assertEqual(self.get("/health").status, 200)


class LimitsTest(unittest.TestCase):
    """The limits that need a service of their own: the queue, the time, the
    connections of one address and the memory budget."""

    def test_connections_past_the_per_address_limit_are_closed(self):
        service = Service("--max-connections-per-address", "2")
        held = []
        try:
            for _ in range(2):
                held.append(socket.create_connection(("127.0.0.1", service.port), timeout=10))
                held[-1].sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertIn(b" 200 ", held[-1].recv(1000))
            # Both still open (keep-alive): a third from the same address is
            # closed without an answer.
            self.assertEqual(raw_request(service.port, b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"), b"")
            held.pop().close()
            time.sleep(0.2)
            self.assertEqual(curl(service.url("/health")).status, 200)
        finally:
            for connection in held:
                connection.close()
            self.assertEqual(service.stop(), 0)

    def test_bodies_past_the_memory_budget_503_with_retry_after(self):
        service = Service("--memory-budget", "200000")
        try:
            # One upload holds 150000 bytes of the budget while it waits for
            # the rest of its body; the next body finds no room for its own.
            filler = os.urandom(160000)
            holder = socket.create_connection(("127.0.0.1", service.port), timeout=30)
            holder.sendall(b"POST /round HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                           % len(filler) + filler[:150000])
            time.sleep(0.5)
            refused = curl(service.url("/round?radius=20"), data=SAMPLE)
            self.assertEqual(refused.status, 503, refused.text())
            self.assertIn("memory budget", refused.text())
            self.assertEqual(refused.headers.get("retry-after"), "1")
            holder.sendall(filler[150000:])
            rest = b""
            while True:
                part = holder.recv(65536)
                if not part:
                    break
                rest += part
            holder.close()
            self.assertTrue(rest.startswith(b"HTTP/1.1 415"), rest[:100])
            # The budget is whole again once that body has gone.
            self.assertEqual(curl(service.url("/round?radius=20"), data=SAMPLE).status, 200)
            assert_nothing_left(self, service)
        finally:
            self.assertEqual(service.stop(), 0)

    def test_past_the_queue_429_with_retry_after(self):
        service = Service("--jobs", "1", "--max-queue", "1")
        try:
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                answers = list(pool.map(lambda _: curl(service.url("/round?format=webp"), data=Images.slow),
                                        range(8)))
            statuses = sorted(answer.status for answer in answers)
            self.assertIn(429, statuses)
            self.assertEqual(set(statuses), {200, 429}, statuses)
            for answer in answers:
                if answer.status == 429:
                    self.assertEqual(answer.headers.get("retry-after"), "1")
                    self.assertIn("too many requests waiting", answer.text())
            assert_nothing_left(self, service)
        finally:
            self.assertEqual(service.stop(), 0)

    def test_past_the_timeout_503(self):
        service = Service("--timeout", "0.001")
        try:
            answer = curl(service.url("/round?format=webp"), data=Images.slow)
            self.assertEqual(answer.status, 503, answer.text())
            self.assertIn("--timeout", answer.text())
            assert_nothing_left(self, service)
        finally:
            self.assertEqual(service.stop(), 0)

    def test_an_idle_connection_is_cut_off(self):
        service = Service("--connection-timeout", "1")
        try:
            with socket.create_connection(("127.0.0.1", service.port), timeout=10) as s:
                s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n")  # and then nothing
                started = time.monotonic()
                self.assertEqual(s.recv(1000), b"")
                self.assertLess(time.monotonic() - started, 8)
            self.assertEqual(curl(service.url("/health")).status, 200)
        finally:
            self.assertEqual(service.stop(), 0)


class SigningTest(ServiceTest):
    """With --key-file every /round request carries sig=, under any of the
    keys; /health and /metrics need none."""

    @classmethod
    def setUpClass(cls):
        cls.keys = os.path.join(Images.dir, "keys")
        with open(cls.keys, "w") as f:
            f.write("old-key\r\n\nnew-key\n")
        cls.ARGS = ["--key-file", cls.keys]
        super().setUpClass()

    @staticmethod
    def sign(key, text):
        return hmac.new(key.encode(), text.encode(), hashlib.sha256).hexdigest()

    def test_signatures(self):
        good_old = self.sign("old-key", "/round/sample.png?radius=9")
        good_new = self.sign("new-key", "/round/sample.png?radius=9")
        cases = [
            ("/round/sample.png?radius=9&sig=" + good_old, 200),
            ("/round/sample.png?sig=" + good_new + "&radius=9", 200),
            ("/round/sample.png?radius=9&sig=" + good_new.upper(), 200),
            ("/round/sample.png?sig=" + self.sign("new-key", "/round/sample.png"), 200),
            ("/round/sample.png?radius=9", 403),
            ("/round/sample.png?radius=10&sig=" + good_new, 403),
            ("/round/sample.jpg?radius=9&sig=" + good_new, 403),
            ("/round/sample.png?radius=9&sig=" + self.sign("other-key", "/round/sample.png?radius=9"), 403),
            ("/round/sample.png?radius=9&sig=" + good_new[:-2], 403),
            ("/round/sample.png?radius=9&sig=", 403),
            ("/health", 200),
        ]
        for path, status in cases:
            with self.subTest(path=path):
                self.assertEqual(self.get(path).status, status)
        posted = self.post("?radius=9&sig=" + self.sign("old-key", "/round?radius=9"), SAMPLE)
        self.assertEqual(posted.status, 200)
        self.assertEqual(self.post("?radius=9", SAMPLE).status, 403)

    def test_the_log_leaves_the_signature_out(self):
        self.get("/round/sample.png?radius=9&sig=" + self.sign("old-key", "/round/sample.png?radius=9"))
        time.sleep(0.2)
        paths = [record["path"] for record in self.service.log_records()]
        self.assertIn("/round/sample.png?radius=9", paths)
        self.assertFalse(any("sig=" in path for path in paths))


class CachingTest(ServiceTest):
    """GET answers: a strong ETag and Cache-Control, 304 for If-None-Match,
    and format=auto negotiated on Accept with Vary."""
    ARGS = ["--max-age", "600"]

    def test_etag_and_304(self):
        first = self.get("/round/sample.png?radius=9")
        tag = first.headers["etag"]
        self.assertRegex(tag, r'^"[0-9a-f]{32}"$')
        self.assertEqual(first.headers["cache-control"], "public, max-age=600")
        self.assertEqual(self.get("/round/sample.png?radius=9").headers["etag"], tag)
        cases = [(tag, 304), ("W/" + tag, 304), ('"other", ' + tag, 304), ("*", 304), ('"other"', 200)]
        for header, status in cases:
            with self.subTest(header=header):
                answer = self.get("/round/sample.png?radius=9", "-H", "If-None-Match: " + header)
                self.assertEqual(answer.status, status)
                if status == 304:
                    self.assertEqual(answer.body, b"")
                    self.assertEqual(answer.headers["etag"], tag)
        self.assertNotEqual(self.get("/round/sample.png?radius=10").headers["etag"], tag)
        self.assertNotIn("etag", self.post("?radius=9", SAMPLE).headers)

    def test_a_changed_file_has_another_tag(self):
        path = Images.path("changing.png")
        shutil.copy(SAMPLE, path)
        tag = self.get("/round/changing.png").headers["etag"]
        os.utime(path, (1000000000, 1000000000))
        self.assertNotEqual(self.get("/round/changing.png").headers["etag"], tag)

    def test_format_auto_follows_accept_and_says_vary(self):
        cases = [
            ("sample.png", "image/avif,image/webp,*/*", "image/avif"),
            ("sample.png", "image/avif;q=0,image/webp,*/*", "image/webp"),
            ("sample.png", "image/png,*/*;q=0.8", "image/png"),
            ("sample.png", "image/webp;q=0", "image/png"),
            ("sample.jpg", "*/*", "image/jpeg"),
            ("sample.jpg", "image/webp", "image/webp"),
        ]
        tags = set()
        for name, accept, media in cases:
            with self.subTest(name=name, accept=accept):
                answer = self.get("/round/" + name + "?format=auto", "-H", "Accept: " + accept)
                self.assertEqual(answer.status, 200)
                self.assertEqual(answer.headers["content-type"], media)
                self.assertEqual(answer.headers.get("vary"), "Accept")
                tags.add((name, media, answer.headers["etag"]))
        self.assertEqual(len({tag for _, _, tag in tags}), len(tags))
        self.assertNotIn("vary", self.get("/round/sample.png").headers)


class OperationsTest(ServiceTest):
    """Health, metrics and the log."""

    def test_health_and_metrics(self):
        health = self.get("/health")
        self.assertEqual((health.status, health.body), (200, b"ok\n"))
        self.post("?radius=9", SAMPLE)
        self.post("?radius=x", SAMPLE)
        metrics = self.get("/metrics").text()
        for line in ['roundcorners_requests_total{route="round",status="200"}',
                     'roundcorners_requests_total{route="round",status="400"}',
                     'roundcorners_rejections_total{reason="parameter"}',
                     'roundcorners_request_duration_seconds_bucket{route="round",le="0.5"}',
                     "roundcorners_received_bytes_total", "roundcorners_sent_bytes_total",
                     "roundcorners_requests_in_flight", "roundcorners_queue_length"]:
            self.assertIn(line, metrics)

    def test_metrics_read_by_prometheus_own_parser(self):
        """The exposition text as Prometheus' client library reads it: counts
        that add up and a histogram whose buckets only grow. The service is
        shared with the other tests, so what is checked is the change."""
        def read():
            families = text_string_to_metric_families(self.get("/metrics").text())
            return {(s.name, tuple(sorted(s.labels.items()))): s.value for f in families for s in f.samples}
        before = read()
        self.post("?radius=9", SAMPLE)
        self.post("?radius=x", SAMPLE)
        after = read()
        change = lambda name, **labels: after[(name, tuple(sorted(labels.items())))] - before.get(
            (name, tuple(sorted(labels.items()))), 0)
        self.assertEqual(change("roundcorners_requests_total", route="round", status="200"), 1)
        self.assertEqual(change("roundcorners_requests_total", route="round", status="400"), 1)
        # The refused request's body may be left unread.
        self.assertIn(change("roundcorners_received_bytes_total"), [os.path.getsize(SAMPLE) * n for n in (1, 2)])
        self.assertEqual(change("roundcorners_request_duration_seconds_count", route="round"), 2)
        self.assertTrue(0 < change("roundcorners_request_duration_seconds_sum", route="round") < 60)
        buckets = sorted((float(dict(labels)["le"]), value) for (name, labels), value in after.items()
                         if name == "roundcorners_request_duration_seconds_bucket" and dict(labels)["route"] == "round")
        self.assertEqual(len(buckets), 13)
        self.assertEqual([v for _, v in buckets], sorted(v for _, v in buckets))
        self.assertEqual(buckets[-1], (float("inf"), after[("roundcorners_request_duration_seconds_count",
                                                             (("route", "round"),))]))

    def test_one_json_line_per_request(self):
        self.get("/round/sample.png?radius=7")
        time.sleep(0.2)
        record = [r for r in self.service.log_records() if r["path"] == "/round/sample.png?radius=7"][-1]
        self.assertEqual(record["method"], "GET")
        self.assertEqual(record["status"], 200)
        self.assertRegex(record["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertGreater(record["bytes_out"], 1000)
        self.assertIn("ms", record)


class CommandLineTest(unittest.TestCase):
    """serve's own mistakes: 2 for the command line, 1 when it cannot start."""

    def test_mistakes(self):
        empty_keys = os.path.join(Images.dir, "empty-keys")
        open(empty_keys, "w").close()
        cases = [
            (["--bogus"], 2, "unknown option '--bogus'"),
            (["stray"], 2, "unexpected argument 'stray'"),
            (["--listen", "nowhere"], 2, "bad value for --listen"),
            (["--max-bytes", "0"], 2, "bad value for --max-bytes"),
            (["--timeout", "-1"], 2, "bad value for --timeout"),
            (["--format", "bmp"], 2, "bad value for --format"),
            (["--radius"], 2, "option --radius needs a value"),
            (["--key-file", os.path.join(Images.dir, "missing")], 1, "cannot read the key file"),
            (["--key-file", empty_keys], 1, "holds no key"),
            (["--root", os.path.join(Images.dir, "missing")], 1, "cannot use the root"),
            (["--listen", "192.0.2.1:80"], 1, "cannot listen on"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                done = subprocess.run([PROGRAM, "serve", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      universal_newlines=True, timeout=30)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(text, done.stderr)
        help_text = subprocess.run([PROGRAM, "serve", "--help"], stdout=subprocess.PIPE, universal_newlines=True)
        self.assertEqual(help_text.returncode, 0)
        self.assertIn("POST /round", help_text.stdout)

    # Every option serve takes, with a value it accepts.
    OPTIONS = [("--listen", "127.0.0.1:0"), ("--root", "."), ("--key-file", "keys"), ("--max-age", "60"),
               ("--radius", "9"), ("--corner-shape", "bevel"), ("--edge", "css"), ("--background", "ff0000"), ("--smooth", None), ("--no-smooth", None),
               ("--transparent", None), ("--format", "png"), ("--quality", "80"), ("--max-bytes", "1000"),
               ("--max-pixels", "1000"), ("--max-animation-pixels", "1000"), ("--jobs", "1"), ("--max-queue", "1"), ("--timeout", "5"),
               ("--header-timeout", "2"), ("--connection-timeout", "5"), ("--max-connections", "8"),
               ("--max-connections-per-address", "2"),
               ("--memory-budget", "1000000"), ("--threads", "1"), ("--grace", "1"), ("--help", None)]

    def test_help_lists_every_option(self):
        help_text = subprocess.run([PROGRAM, "serve", "--help"], stdout=subprocess.PIPE,
                                   universal_newlines=True).stdout
        listed = set(re.findall(r"(--[a-z][a-z-]+)", help_text))
        taken = {name for name, _ in self.OPTIONS}
        self.assertEqual(listed, taken)
        for name, value in self.OPTIONS:
            if value is None:
                continue
            with self.subTest(option=name):
                done = subprocess.run([PROGRAM, "serve", name, value, "--help"], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE, universal_newlines=True, timeout=30)
                self.assertEqual(done.returncode, 0, done.stderr)


class DrainTest(unittest.TestCase):
    """SIGTERM: no new connections, /health 503 on those already open, every
    request accepted before answered whole, exit 0."""

    def test_sigterm_during_load(self):
        service = Service("--jobs", "1", "--grace", "60", "--root", Images.root)
        expected = None
        try:
            with concurrent.futures.ThreadPoolExecutor(6) as pool:
                futures = [pool.submit(curl, service.url("/round?format=webp&radius=9"), data=Images.slow)
                           for _ in range(5)]
                # Every upload in and waiting for the one worker: then the signal.
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    metrics = curl(service.url("/metrics")).text()
                    if re.search(r"^roundcorners_queue_length 4", metrics, re.M):
                        break
                    time.sleep(0.05)
                keep_alive = socket.create_connection(("127.0.0.1", service.port), timeout=30)
                keep_alive.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertIn(b" 200 ", keep_alive.recv(1000))
                service.process.send_signal(signal.SIGTERM)
                time.sleep(0.3)
                keep_alive.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertIn(b" 503 ", keep_alive.recv(1000))
                keep_alive.close()
                answers = [future.result() for future in futures]
            for answer in answers:
                self.assertEqual(answer.status, 200, answer.text())
                expected = expected or answer.body
                self.assertTrue(answer.body == expected)
            self.assertEqual(service.process.wait(60), 0)
        finally:
            service.stop()


def raw_request(port, data, read=True, close_after=None, timeout=10):
    """Sends data on a fresh connection; the answer's bytes (all of them, or
    close_after of them before closing)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        if not read:
            return b""
        got = b""
        while close_after is None or len(got) < close_after:
            try:
                part = s.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not part:
                break
            got += part
        return got


class FaultTest(ServiceTest):
    """Faults of clients and of input: each gets an answer or a closed
    connection, and the service serves the next request, leaves no file and
    holds no more memory."""
    ARGS = ["--max-pixels", "1000000"]

    def faults(self):
        port = self.service.port
        with open(SAMPLE, "rb") as f:
            sample = f.read()
        with open(Images.huge, "rb") as f:
            huge = f.read()
        post = b"POST /round?radius=20 HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
        return [
            ("client closes mid-upload",
             lambda: raw_request(port, post % len(sample) + sample[:len(sample) // 2], read=False), None),
            ("client closes mid-reply",
             lambda: raw_request(port, b"GET /round/slow.png HTTP/1.1\r\nHost: x\r\n\r\n", close_after=100), None),
            ("malformed request line", lambda: raw_request(port, b"GARBAGE\r\n\r\n"), None),
            ("headers over the limit",
             lambda: raw_request(port, b"GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 100000 + b"\r\n\r\n"),
             b"HTTP/1.1 431"),
            ("garbage body", lambda: raw_request(port, post % 3000 + os.urandom(3000)), b"HTTP/1.1 415"),
            ("60000 x 60000 PNG", lambda: raw_request(port, post % len(huge) + huge), b"HTTP/1.1 422"),
            ("chunked upload",
             lambda: raw_request(port, b"POST /round?radius=20 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                                 b"Connection: close\r\n\r\n%x\r\n" % len(sample) + sample + b"\r\n0\r\n\r\n"),
             b"HTTP/1.1 200"),
            ("HEAD", lambda: raw_request(port, b"HEAD /round/sample.png HTTP/1.1\r\nHost: x\r\nConnection: close"
                                         b"\r\n\r\n"), b"HTTP/1.1 200"),
            ("unsupported method",
             lambda: raw_request(port, b"PATCH /round HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
             b"HTTP/1.1 405"),
            ("traversal", lambda: raw_request(port, b"GET /round/../outside.png HTTP/1.1\r\nHost: x\r\n"
                                              b"Connection: close\r\n\r\n"), b"HTTP/1.1 404"),
        ]

    def serves_correctly(self):
        answer = self.post("?radius=20", SAMPLE)
        self.assertEqual(answer.status, 200)
        self.assertTrue(answer.body == self.expected)

    def test_faults(self):
        self.expected = Images.cli_bytes("sample.png", ["--radius", "20"], ".png")
        head = raw_request(self.service.port, b"HEAD /round/sample.png HTTP/1.1\r\nHost: x\r\nConnection: close"
                                              b"\r\n\r\n")
        self.assertNotIn(b"\x89PNG", head)
        for _ in range(10):
            self.serves_correctly()
        before = self.service.resident_kb()
        for round_ in range(3):
            for name, fault, answer in self.faults():
                with self.subTest(fault=name, round=round_):
                    got = fault()
                    if answer is not None:
                        self.assertTrue(got.startswith(answer), got[:200])
                    self.serves_correctly()
                    self.assertNothingLeft()
        for _ in range(10):
            self.serves_correctly()
        after = self.service.resident_kb()
        if not SANITIZED:
            self.assertLess(after - before, 8 * 1024, "resident memory grew from %d to %d kB" % (before, after))


@unittest.skipUnless(os.path.exists("/usr/bin/wrk"), "wrk is not installed")
class LoadTest(ServiceTest):
    """A short wrk run at 32 connections: no socket errors, no 5xx, resident
    memory bounded."""

    def test_wrk(self):
        done = subprocess.run(["/usr/bin/wrk", "-t", "2", "-c", "32", "-d", "3s", "--timeout", "20s",
                               self.service.url("/round/sample.png?radius=30")],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertNotIn("Socket errors", done.stdout)
        self.assertNotIn("Non-2xx", done.stdout)
        self.assertRegex(done.stdout, r"(\d+) requests in")
        if not SANITIZED:
            self.assertLess(self.service.resident_kb("VmHWM"), 200 * 1024)
        self.assertNothingLeft()


if __name__ == "__main__":
    unittest.main()
