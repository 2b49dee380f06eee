"""roundcorners serve as an unlucky operator and a careless client meet it:
a port already taken, a body too large from a client that sends it whole
before reading, a file the service may not read, SIGHUP, folders left by
kill -9, --root naming a file, IPv6, 304's head, raw bytes in the request
line, and $TMPDIR gone. Each row gives the answer expected, and then that the
service still answers /health and the next request (or, where the row ends
it, that it ended as it should).

Run by ctest (tests/serve/CMakeLists.txt) in the plain build and under ASan;
always /usr/bin/python3.
"""
import fcntl
import json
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
import urllib.error
import urllib.request

from tests.serve.serve_test import PROGRAM, SAMPLE, Images, curl, noisy_png, raw_request

NOBODY = 65534


class Instance:
    """roundcorners serve on a port of its own (or the one given), with a
    TMPDIR of its own (or the one given), its stderr kept as bytes; prefix
    runs it under another command (setpriv)."""

    def __init__(self, *args, listen="127.0.0.1:0", tmp=None, prefix=()):
        self.own_tmp = tmp is None
        self.tmp = tmp or tempfile.mkdtemp(prefix="serve-ops-tmp-")
        self.process = subprocess.Popen([*prefix, PROGRAM, "serve", "--listen", listen, *args],
                                        stderr=subprocess.PIPE, env=dict(os.environ, TMPDIR=self.tmp))
        self.lines = [self.process.stderr.readline()]
        match = re.search(rb"listening on (\S+):(\d+)$", self.lines[0].strip())
        if not match:
            self.process.kill()
            raise AssertionError("the service did not start: %r" % (self.lines[0] + self.process.stderr.read()))
        self.host, self.port = match.group(1).decode(), int(match.group(2))
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stderr:
            self.lines.append(line)

    def url(self, path):
        return "http://%s:%d%s" % (self.host, self.port, path)

    def text(self):
        return b"".join(self.lines).decode("utf-8", "replace")

    def stop(self, how=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(how)
        try:
            status = self.process.wait(60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        self.reader.join(5)
        self.process.stderr.close()
        if self.own_tmp:
            shutil.rmtree(self.tmp, ignore_errors=True)
        return status


def start_fails(*args, tmp=None):
    done = subprocess.run([PROGRAM, "serve", *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=30, env=dict(os.environ, TMPDIR=tmp or "/tmp"))
    return done.returncode, done.stderr


def upload_held(instance, body, sent):
    """A POST of body on a raw connection with only its first sent bytes
    sent: the request's folder exists while the connection waits."""
    connection = socket.create_connection(("127.0.0.1", instance.port), timeout=30)
    connection.sendall(b"POST /round?radius=9 HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                       % len(body) + body[:sent])
    return connection


def read_all(connection):
    got = b""
    while True:
        part = connection.recv(65536)
        if not part:
            return got
        got += part


def request_folders(tmp):
    return sorted(name for name in os.listdir(tmp) if name.startswith("roundcorners-serve-"))


def wait_for(condition, seconds=10):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.02)
    return condition()


class HostileOperationsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        Images.make()
        # A root every user may read, for the service run as another user.
        cls.open_dir = tempfile.mkdtemp(prefix="serve-ops-")
        os.chmod(cls.open_dir, 0o755)
        cls.root = os.path.join(cls.open_dir, "root")
        os.mkdir(cls.root)
        shutil.copy(SAMPLE, os.path.join(cls.root, "sample.png"))
        shutil.copy(SAMPLE, os.path.join(cls.root, "locked.png"))
        os.chmod(os.path.join(cls.root, "locked.png"), 0)
        cls.expected = Images.cli_bytes("sample.png", ["--radius", "9"], ".png")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.open_dir, ignore_errors=True)
        shutil.rmtree(Images.dir, ignore_errors=True)

    def assertStillServes(self, instance):
        self.assertEqual(curl(instance.url("/health")).status, 200)
        answer = curl(instance.url("/round/sample.png?radius=9"))
        self.assertEqual(answer.status, 200, answer.text())
        self.assertTrue(answer.body == self.expected, "the next answer is not the rounded image")

    def assertStopsCleanly(self, instance):
        self.assertEqual(instance.stop(), 0, instance.text()[-2000:])

    def test_a_port_in_use_is_refused_with_the_address(self):
        first = Instance("--root", self.root)
        try:
            status, text = start_fails("--listen", "127.0.0.1:%d" % first.port, "--root", self.root)
            self.assertEqual(status, 1, text)
            self.assertIn("cannot listen on 127.0.0.1:%d: Address already in use" % first.port, text)
            self.assertStillServes(first)
        finally:
            self.assertStopsCleanly(first)

    def test_a_body_too_large_is_answered_413_to_a_client_that_sends_it_whole(self):
        # urllib sends no Expect: 100-continue, and reads the answer only once
        # the whole body is sent.
        # Bodies larger than the sockets' buffers hold: the client is still
        # sending when the answer is ready.
        instance = Instance("--root", self.root, "--max-bytes", "8000000")
        try:
            for size in (8000001, 15999999):
                with self.subTest(size=size):
                    request = urllib.request.Request(instance.url("/round?radius=9"), data=os.urandom(size))
                    with self.assertRaises(urllib.error.HTTPError) as refused:
                        urllib.request.urlopen(request, timeout=30)
                    self.assertEqual(refused.exception.code, 413)
                    self.assertIn(b"larger than the 8000000 bytes", refused.exception.read())
                    self.assertStillServes(instance)
            # A client that waits for 100 Continue is answered from the head.
            big = os.path.join(self.open_dir, "big.bin")
            with open(big, "wb") as f:
                f.write(os.urandom(8000001))
            answer = curl(instance.url("/round"), "-H", "Expect: 100-continue", data=big)
            self.assertEqual(answer.status, 413)
            self.assertStillServes(instance)
        finally:
            self.assertStopsCleanly(instance)

    def test_a_file_the_service_may_not_read_is_403(self):
        # Root reads whatever the mode says: the service then runs as nobody,
        # with a TMPDIR it may write.
        prefix = ()
        tmp = tempfile.mkdtemp(prefix="serve-ops-tmp-")
        if os.geteuid() == 0:
            if not shutil.which("setpriv"):
                self.skipTest("running as root without setpriv: no user for whom chmod 000 forbids reading")
            os.chown(tmp, NOBODY, NOBODY)
            prefix = ("setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "--")
        instance = Instance("--root", self.root, tmp=tmp, prefix=prefix)
        try:
            answer = curl(instance.url("/round/locked.png?radius=9"))
            self.assertEqual(answer.status, 403, answer.text())
            self.assertIn("may not read", answer.text())
            self.assertEqual(curl(instance.url("/round/missing.png")).status, 404)
            self.assertStillServes(instance)
        finally:
            self.assertStopsCleanly(instance)
            shutil.rmtree(tmp, ignore_errors=True)

    def test_sighup_drains_as_sigterm_does(self):
        instance = Instance("--root", self.root, "--jobs", "1", "--grace", "30")
        slow = os.path.join(self.open_dir, "slow.png")
        with open(slow, "wb") as f:
            f.write(noisy_png(1500, 1500))
        answers = []
        uploads = [threading.Thread(target=lambda: answers.append(
            curl(instance.url("/round?format=webp&radius=9"), data=slow))) for _ in range(2)]
        for upload in uploads:
            upload.start()
        try:
            # One upload rounding, the other waiting for the one worker.
            self.assertTrue(wait_for(lambda: re.search(r"^roundcorners_queue_length 1", curl(
                instance.url("/metrics")).text(), re.M), 60))
            instance.process.send_signal(signal.SIGHUP)
            for upload in uploads:
                upload.join(60)
            self.assertEqual([answer.status for answer in answers], [200, 200])
            self.assertEqual(instance.process.wait(60), 0)
            self.assertIn("SIGHUP: draining", instance.text())
        finally:
            self.assertStopsCleanly(instance)

    def test_folders_left_by_kill_9_are_removed_at_the_next_start_and_no_others(self):
        tmp = tempfile.mkdtemp(prefix="serve-ops-tmp-")
        with open(SAMPLE, "rb") as f:
            body = f.read()
        living = Instance("--root", self.root, tmp=tmp)
        killed = Instance("--root", self.root, tmp=tmp)
        held = []
        try:
            held.append(upload_held(living, body, 1000))
            self.assertTrue(wait_for(lambda: len(request_folders(tmp)) == 1), (request_folders(tmp), living.text()[-2000:]))
            alive = request_folders(tmp)
            held.append(upload_held(killed, body, 1000))
            self.assertTrue(wait_for(lambda: len(request_folders(tmp)) == 2))
            killed.stop(signal.SIGKILL)
            left = sorted(set(request_folders(tmp)) - set(alive))
            self.assertEqual(len(left), 1)
            # A command line's run folder in the same TMPDIR is no service's.
            os.mkdir(os.path.join(tmp, "roundcorners-Abc123"))
            following = Instance("--root", self.root, tmp=tmp)
            try:
                # The service says so once it listens, the folders gone.
                self.assertTrue(wait_for(lambda: "removed 1 request folder" in following.text()), following.text())
                self.assertEqual(request_folders(tmp), alive)
                self.assertTrue(os.path.isdir(os.path.join(tmp, "roundcorners-Abc123")))
                self.assertStillServes(following)
            finally:
                self.assertStopsCleanly(following)
            # The living service's request goes on.
            held[0].sendall(body[1000:])
            self.assertTrue(read_all(held[0]).startswith(b"HTTP/1.1 200"))
            self.assertStillServes(living)
        finally:
            for connection in held:
                connection.close()
            self.assertStopsCleanly(living)
            killed.stop()
            shutil.rmtree(tmp, ignore_errors=True)

    def test_a_root_that_is_no_folder_is_refused_at_start(self):
        for root in (os.path.join(self.root, "sample.png"), os.path.join(self.root, "missing")):
            with self.subTest(root=root):
                status, text = start_fails("--root", root, "--listen", "127.0.0.1:0")
                self.assertEqual(status, 1, text)
                self.assertIn("cannot use the root", text)

    def test_ipv6_in_brackets(self):
        try:
            with socket.socket(socket.AF_INET6) as probe:
                probe.bind(("::1", 0))
        except OSError as error:
            self.skipTest("this machine has no IPv6 loopback: %s" % error)
        instance = Instance("--root", self.root, listen="[::1]:0")
        try:
            self.assertEqual(instance.host, "[::1]")
            self.assertStillServes(instance)
        finally:
            self.assertStopsCleanly(instance)
        status, text = start_fails("--listen", "::1:8080")
        self.assertEqual(status, 2, text)

    def test_304_has_no_length_and_no_framing(self):
        instance = Instance("--root", self.root)
        try:
            tag = curl(instance.url("/round/sample.png?radius=9")).headers["etag"]
            answer = raw_request(instance.port, b"GET /round/sample.png?radius=9 HTTP/1.1\r\nHost: x\r\n"
                                                b"If-None-Match: %s\r\n\r\n" % tag.encode())
            head, _, rest = answer.partition(b"\r\n\r\n")
            self.assertTrue(head.startswith(b"HTTP/1.1 304"), answer[:200])
            names = [line.split(b":")[0].lower() for line in head.split(b"\r\n")[1:]]
            self.assertNotIn(b"content-length", names)
            self.assertNotIn(b"transfer-encoding", names)
            self.assertIn(b"etag", names)
            self.assertEqual(rest, b"")  # nothing after the head, and the connection ended
            self.assertStillServes(instance)
        finally:
            self.assertStopsCleanly(instance)

    def test_raw_bytes_of_the_request_line_are_escaped_in_the_log(self):
        instance = Instance("--root", self.root)
        try:
            answer = raw_request(instance.port, b'GET /round/\xff\xfe"\\\x7f\xc3.png HTTP/1.1\r\nHost: x\r\n'
                                                b"Connection: close\r\n\r\n")
            # Bytes outside visible ASCII have no place in a request target:
            # refused, and logged as sent.
            self.assertTrue(answer.startswith(b"HTTP/1.1 400"), answer[:100])
            self.assertStillServes(instance)
        finally:
            self.assertStopsCleanly(instance)
        records = [line for line in instance.lines if line.startswith(b"{")]
        for line in records:
            line.decode("ascii")  # not a byte outside ASCII
        paths = [json.loads(line)["path"] for line in records]
        self.assertIn('/round/\\xff\\xfe"\\x5c\\x7f\\xc3.png', paths)

    def test_an_unusable_tmpdir_fails_health_and_no_answer_names_it(self):
        tmp = tempfile.mkdtemp(prefix="serve-ops-tmp-")
        instance = Instance("--root", self.root, tmp=tmp)
        try:
            os.rmdir(tmp)
            health = curl(instance.url("/health"))
            self.assertEqual(health.status, 503)
            self.assertIn("cannot make request folders in $TMPDIR", health.text())
            failed = curl(instance.url("/round?radius=9"), data=SAMPLE)
            self.assertEqual(failed.status, 500)
            for answer in (health, failed):
                self.assertNotIn(tmp, answer.text())
            time.sleep(0.2)
            errors = [json.loads(line).get("error", "") for line in instance.lines if line.startswith(b"{")]
            self.assertTrue(any(tmp in error for error in errors), errors)
            os.mkdir(tmp)
            self.assertStillServes(instance)
        finally:
            self.assertStopsCleanly(instance)
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
