"""roundcorners serve against a hostile client and an unlucky operator: files
swapped under the root while it reads them, heads that could hide a second
request, and clients that send slowly or not at all. Each row has its
expected answer, and after it the service still answers /health and the next
request. Deadlines are set short by the options, so that each row takes a few
seconds at most.

Run by ctest (tests/serve/CMakeLists.txt) as serve_test.py is; always
/usr/bin/python3.
"""
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from tests.serve.serve_test import PROGRAM, SAMPLE, Service, assert_nothing_left, curl, noisy_png, png_file


def tiny_png(shade):
    """A 48 x 48 PNG of one shade: pictures told apart by their bytes."""
    return png_file(48, 48, (b"\0" + bytes([shade, 255 - shade, 90]) * 48) * 48)


def exchange(port, data, timeout=5):
    """data on a fresh connection; every byte of the answer until the service
    closes it (or timeout passes)."""
    got = b""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        try:
            while True:
                part = s.recv(65536)
                if not part:
                    break
                got += part
        except (ConnectionResetError, socket.timeout):
            pass
    return got


def closed_within(s, seconds):
    """Whether the service closes s (EOF or reset) within seconds, reading
    what it sends meanwhile."""
    s.settimeout(0.2)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if not s.recv(65536):
                return True
        except socket.timeout:
            continue
        except (ConnectionResetError, BrokenPipeError):
            return True
    return False


class Files:
    """A root with what the rows swap in, and a picture outside it."""

    @classmethod
    def make(cls):
        cls.dir = tempfile.mkdtemp(prefix="serve-hostile-")
        cls.root = os.path.join(cls.dir, "root")
        cls.outside = os.path.join(cls.dir, "outside")
        os.makedirs(os.path.join(cls.root, "real"))
        os.makedirs(cls.outside)
        for folder, shade in ((cls.root, 40), (os.path.join(cls.root, "real"), 40), (cls.outside, 200)):
            with open(os.path.join(folder, "race.png"), "wb") as f:
                f.write(tiny_png(shade))
        shutil.copy(SAMPLE, os.path.join(cls.root, "sample.png"))
        os.symlink("real/race.png", os.path.join(cls.root, "link.png"))
        os.symlink("real", os.path.join(cls.root, "dir"))
        shutil.copytree(os.path.join(cls.root, "real"), os.path.join(cls.root, "swing"))
        os.mkfifo(os.path.join(cls.root, "pipe.png"))
        os.symlink("/dev/zero", os.path.join(cls.root, "zero.png"))
        cls.slow = os.path.join(cls.dir, "slow.png")
        with open(cls.slow, "wb") as f:
            f.write(noisy_png(3000, 3000))

    @classmethod
    def swap_file(cls, stop):
        """race.png under the root: a regular file inside, then a link to the
        picture outside, in turn (each put in place atomically), until stop."""
        link, spare = os.path.join(cls.root, "race.png"), os.path.join(cls.root, "race.new")
        inside = os.path.join(cls.root, "real", "race.png")
        while not stop.is_set():
            os.link(inside, spare)  # the same file, so that each state lasts as long as the other
            os.replace(spare, link)
            os.symlink(os.path.join(cls.outside, "race.png"), spare)
            os.replace(spare, link)
        os.link(inside, spare)
        os.replace(spare, link)

    @classmethod
    def swap_folder(cls, stop):
        """swing under the root: a folder holding race.png, then a link to
        the folder outside, in turn, until stop."""
        swing, folder, link = (os.path.join(cls.root, name) for name in ("swing", "swing.dir", "swing.link"))
        while not stop.is_set():
            os.symlink(cls.outside, link)
            os.rename(swing, folder)
            os.rename(link, swing)
            os.rename(swing, link)
            os.rename(folder, swing)
            os.unlink(link)


def setUpModule():
    Files.make()


def tearDownModule():
    shutil.rmtree(Files.dir, ignore_errors=True)


class HostileTest(unittest.TestCase):
    """One service, its deadlines short; every row leaves it answering."""
    HEADER_TIMEOUT = 1

    @classmethod
    def setUpClass(cls):
        cls.service = Service("--root", Files.root, "--header-timeout", str(cls.HEADER_TIMEOUT), "--timeout", "3",
                              "--max-connections", "8")
        cls.port = cls.service.port

    @classmethod
    def tearDownClass(cls):
        status = cls.service.stop()
        assert status == 0, "the service ended with status %d: %s" % (status, "".join(cls.service.lines[-20:]))

    def setUp(self):
        if not hasattr(HostileTest, "inside"):
            HostileTest.inside = curl(self.service.url("/round/real/race.png")).body
        self.assertTrue(self.inside.startswith(b"\x89PNG"))

    def assertStillServes(self):
        self.assertEqual(curl(self.service.url("/health"), "--max-time", "10").status, 200)
        self.assertEqual(curl(self.service.url("/round/sample.png?radius=9"), "--max-time", "20").status, 200)

    def test_links_swapped_in_never_lead_out(self):
        # A file, and a folder on the way, swapped for a link to outside the
        # root between the service's look at the name and its read.
        races = [("file", "/round/race.png", Files.swap_file), ("folder", "/round/swing/race.png", Files.swap_folder)]
        for name, path, swap in races:
            with self.subTest(race=name):
                stop = threading.Event()
                swapper = threading.Thread(target=swap, args=(stop,))
                swapper.start()
                statuses = {}
                try:
                    connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
                    for _ in range(300):
                        connection.request("GET", path)
                        answer = connection.getresponse()
                        body = answer.read()
                        statuses[answer.status] = statuses.get(answer.status, 0) + 1
                        if answer.status == 200:
                            self.assertTrue(body == self.inside, "a file outside the root was served")
                        else:
                            self.assertEqual(answer.status, 404, body)
                    connection.close()
                finally:
                    stop.set()
                    swapper.join()
                # The file inside was seen, and the link refused.
                self.assertIn(200, statuses)
                self.assertIn(404, statuses)
                self.assertStillServes()

    def test_links_inside_the_root_and_what_is_no_file(self):
        cases = [
            ("/round/link.png", 200),        # a link that stays inside
            ("/round/dir/race.png", 200),    # a folder that is a link inside
            ("/round/pipe.png", 404),        # a FIFO: answered at once, no worker waits on it
            ("/round/zero.png", 404),        # a link to a device, outside
            ("/round/real", 404),            # a folder
            ("/round/sample.png%00.jpg", 400),
            ("/round/sample.png?radius=9%00", 400),
        ]
        for path, status in cases:
            with self.subTest(path=path):
                answer = curl(self.service.url(path), "--max-time", "5")
                self.assertEqual(answer.status, status, answer.text())
                self.assertStillServes()

    def test_heads_that_could_hide_a_request(self):
        smuggled = b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
        head = b"POST /round HTTP/1.1\r\nHost: x\r\n"
        with open(SAMPLE, "rb") as f:
            sample = f.read()
        cases = [
            # name, the bytes sent, the status line expected
            ("two lengths", head + b"Content-Length: 0\r\nContent-Length: %d\r\n\r\n" % len(smuggled) + smuggled,
             b"HTTP/1.1 400"),
            ("two equal lengths", head + b"Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", b"HTTP/1.1 400"),
            ("a length beside chunked",
             head + b"Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, b"HTTP/1.1 400"),
            ("a transfer coding but chunked", head + b"Transfer-Encoding: gzip\r\n\r\n" + smuggled, b"HTTP/1.1 501"),
            ("chunked twice", head + b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
             b"HTTP/1.1 501"),
            ("a GET's body with two lengths",
             b"GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: %d\r\n\r\n" % len(smuggled) +
             smuggled, b"HTTP/1.1 400"),
            ("a space before the colon", head + b"Content-Length : %d\r\n\r\n" % len(sample) + sample,
             b"HTTP/1.1 400"),
            ("a line folded", head + b"X-A: 1\r\n Content-Length: 5\r\nContent-Length: 0\r\n\r\n", b"HTTP/1.1 400"),
            ("a bare CR", head + b"X-A: 1\rContent-Length: 5\r\nContent-Length: 0\r\n\r\n", b"HTTP/1.1 400"),
            ("a line without a colon", head + b"Content-Length 0\r\n\r\n", b"HTTP/1.1 400"),
            ("two hosts", b"GET /health HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", b"HTTP/1.1 400"),
            ("no host", b"GET /health HTTP/1.1\r\n\r\n", b"HTTP/1.1 400"),
            ("a space in the target", b"GET /round/sample.png x HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1 400"),
            ("a control character in a value", b"GET /health HTTP/1.1\r\nHost: x\r\nX-A: a\x01b\r\n\r\n",
             b"HTTP/1.1 400"),
        ]
        for name, data, status in cases:
            with self.subTest(case=name):
                answer = exchange(self.port, data)
                self.assertTrue(answer.startswith(status), answer[:200])
                # One answer, and the connection closed after it: nothing
                # that followed was read as a request.
                self.assertEqual(len(re.findall(rb"(?:^|\n)HTTP/1\.[01] \d\d\d ", answer)), 1, answer)
                self.assertStillServes()

    def test_slow_heads_are_cut_off(self):
        # As many connections as the service takes, each sending its head a
        # byte at a time: each is closed at the head's deadline, and the
        # service is reachable again.
        held = [socket.create_connection(("127.0.0.1", self.port), timeout=5) for _ in range(8)]
        try:
            started = time.monotonic()
            for s in held:
                s.sendall(b"GET /health HTTP/1.1\r\n")
            done = [False] * len(held)
            while not all(done) and time.monotonic() - started < self.HEADER_TIMEOUT + 4:
                for i, s in enumerate(held):
                    if done[i]:
                        continue
                    try:
                        s.sendall(b"X")
                    except (BrokenPipeError, ConnectionResetError):
                        done[i] = True
                        continue
                    done[i] = closed_within(s, 0.05)
                time.sleep(0.2)
            self.assertTrue(all(done), "a slow head was not cut off")
            self.assertLess(time.monotonic() - started, self.HEADER_TIMEOUT + 3)
        finally:
            for s in held:
                s.close()
        self.assertStillServes()
        # A kept-alive connection is not cut while it waits for its next
        # request within the idle time.
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertIn(b" 200 ", s.recv(1000))
            time.sleep(self.HEADER_TIMEOUT + 0.5)
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertIn(b" 200 ", s.recv(1000))

    def test_a_body_not_in_within_the_timeout_is_cut_off(self):
        # Half a body at once, then nothing: cut off at --timeout (3 s), its
        # memory given back.
        with open(SAMPLE, "rb") as f:
            sample = f.read()
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
            s.sendall(b"POST /round HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(sample) +
                      sample[:len(sample) // 2])
            self.assertTrue(closed_within(s, 3 + 2), "the body was not cut off")
        self.assertStillServes()


class SlowBodyTest(unittest.TestCase):
    """Slow bodies and the memory budget, with --timeout long enough that the
    floor rate is what cuts them."""

    def test_a_trickled_body_is_cut_off_and_gives_the_budget_back(self):
        service = Service("--root", Files.root, "--memory-budget", "300000", "--timeout", "60")
        try:
            filler = os.urandom(250000)
            with socket.create_connection(("127.0.0.1", service.port), timeout=5) as s:
                s.sendall(b"POST /round HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (len(filler) + 1000) +
                          filler)
                # The budget is taken meanwhile, once the service has read
                # what was sent (later on a loaded machine).
                statuses = []
                deadline = time.monotonic() + 3
                while 503 not in statuses and time.monotonic() < deadline:
                    statuses.append(curl(service.url("/round?radius=9"), data=SAMPLE).status)
                self.assertIn(503, statuses)
                # A byte every half second: well under 1 KiB/s over 5 s.
                started = time.monotonic()
                cut = False
                while not cut and time.monotonic() - started < 10:
                    try:
                        s.sendall(b"x")
                    except (BrokenPipeError, ConnectionResetError):
                        break
                    cut = closed_within(s, 0.5)
                self.assertLess(time.monotonic() - started, 8, "the trickle was not cut off")
            self.assertEqual(curl(service.url("/round?radius=9"), data=SAMPLE).status, 200)
            self.assertEqual(curl(service.url("/health")).status, 200)
            time.sleep(0.2)
            self.assertIn(408, [record["status"] for record in service.log_records()])
            assert_nothing_left(self, service)
        finally:
            self.assertEqual(service.stop(), 0)

    def test_a_request_waiting_for_the_budget_is_answered_within_the_timeout(self):
        # A body holds most of the budget; a GET that needs more waits for it,
        # and is answered (rounded once the holder is cut off, or 503) by
        # its own --timeout.
        service = Service("--root", Files.root, "--memory-budget", "300000", "--timeout", "2")
        try:
            filler = os.urandom(280000)
            with socket.create_connection(("127.0.0.1", service.port), timeout=5) as holder:
                holder.sendall(b"POST /round HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" %
                               (len(filler) + 1000) + filler)
                time.sleep(0.3)
                started = time.monotonic()
                answer = curl(service.url("/round/sample.png?radius=9"), "--max-time", "30")
                self.assertIn(answer.status, (200, 503), answer.text())
                self.assertLess(time.monotonic() - started, 2 + 1.5)
            self.assertEqual(curl(service.url("/round/sample.png?radius=9")).status, 200)
            assert_nothing_left(self, service)
        finally:
            self.assertEqual(service.stop(), 0)


class BoundsTest(unittest.TestCase):
    """--timeout and --grace bound what they name, for work already running."""

    def test_past_the_timeout_a_running_request_gets_503_and_its_files_go(self):
        service = Service("--timeout", "0.5", "--jobs", "1")
        try:
            started = time.monotonic()
            # A radius per corner: its runs write the settings, in a folder
            # of the request's own, which must go.
            answer = curl(service.url("/round?format=webp&radius=30,0,30,0"), data=Files.slow)
            self.assertEqual(answer.status, 503, answer.text())
            self.assertIn("--timeout", answer.text())
            self.assertLess(time.monotonic() - started, 0.5 + 1.5)
            # The worker lets the work go once done: its files go with it
            # (the body and result were in memory; a folder of its own is
            # removed), and the one worker serves the next request.
            assert_nothing_left(self, service)
            deadline = time.monotonic() + 20
            while curl(service.url("/round?radius=9"), data=SAMPLE).status != 200:
                self.assertLess(time.monotonic(), deadline, "the worker never came back")
                time.sleep(0.1)
            assert_nothing_left(self, service)
        finally:
            self.assertEqual(service.stop(), 0)

    def test_past_the_grace_the_drain_answers_503_and_ends(self):
        service = Service("--grace", "0.3", "--jobs", "1", "--timeout", "60")
        try:
            result = {}
            # An AVIF of 3000 x 3000 takes its worker many seconds.
            client = threading.Thread(target=lambda: result.update(
                answer=curl(service.url("/round?format=avif"), data=Files.slow)))
            client.start()
            time.sleep(1)  # the upload in, its rounding begun
            started = time.monotonic()
            service.process.send_signal(signal.SIGTERM)
            status = service.process.wait(10)
            self.assertEqual(status, 0)
            self.assertLess(time.monotonic() - started, 0.3 + 4)
            client.join(10)
            self.assertEqual(result["answer"].status, 503, result["answer"].text())
            self.assertIn("shutting down", result["answer"].text())
            self.assertEqual(service.leftovers(running=False), [])
        finally:
            service.stop()

    def test_values_past_an_hour_are_refused_at_start(self):
        for option in ("--timeout", "--grace", "--header-timeout"):
            for value in ("1e10", "3601", "0", "inf"):
                with self.subTest(option=option, value=value):
                    done = subprocess.run([PROGRAM, "serve", option, value], stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, universal_newlines=True, timeout=30)
                    self.assertEqual(done.returncode, 2)
                    self.assertIn("bad value for %s: '%s' (seconds, more than 0 and at most 3600)" % (option, value),
                                  done.stderr)


if __name__ == "__main__":
    unittest.main()
