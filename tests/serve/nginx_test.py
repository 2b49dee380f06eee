"""The nginx configuration of docs/serve.md, run for real: Debian's nginx on
loopback in front of two roundcorners serve instances; one instance is
killed while requests go through, and every request still gets a whole,
correct answer.

Run by ctest (tests/serve/CMakeLists.txt) in the plain build; always
/usr/bin/python3.
"""
import concurrent.futures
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
import urllib.request

from tests.serve.serve_test import SAMPLE, Images, Service, curl

NGINX = "/usr/sbin/nginx"
DOC = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "docs",
                   "serve.md")


def documented_configuration():
    with open(DOC) as f:
        text = f.read()
    match = re.search(r"<!-- nginx configuration.*?-->\s*```nginx\n(.*?)```", text, re.S)
    assert match, "docs/serve.md has no nginx configuration block"
    return match.group(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@unittest.skipUnless(os.path.exists(NGINX), "nginx is not installed")
class NginxTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        Images.make()
        cls.dir = tempfile.mkdtemp(prefix="serve-nginx-")
        cls.instances = [Service("--root", Images.root, "--jobs", "1") for _ in range(2)]
        cls.port = free_port()
        conf = documented_configuration()
        conf = conf.replace("127.0.0.1:8081", "127.0.0.1:%d" % cls.instances[0].port)
        conf = conf.replace("127.0.0.1:8082", "127.0.0.1:%d" % cls.instances[1].port)
        conf = conf.replace("/var/cache/nginx/roundcorners", os.path.join(cls.dir, "cache"))
        conf = conf.replace("listen 80;", "listen 127.0.0.1:%d;" % cls.port)
        temp = os.path.join(cls.dir, "temp")
        os.makedirs(temp)
        with open(os.path.join(cls.dir, "nginx.conf"), "w") as f:
            f.write("""daemon off;
master_process off;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log warn;
events { worker_connections 256; }
http {
    access_log off;
    client_body_temp_path %(temp)s/body;
    proxy_temp_path %(temp)s/proxy;
    fastcgi_temp_path %(temp)s/fastcgi;
    uwsgi_temp_path %(temp)s/uwsgi;
    scgi_temp_path %(temp)s/scgi;
%(conf)s
}
""" % {"dir": cls.dir, "temp": temp, "conf": conf})
        cls.nginx = subprocess.Popen([NGINX, "-p", cls.dir, "-e", os.path.join(cls.dir, "error.log"), "-c", os.path.join(cls.dir, "nginx.conf")],
                                     stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", cls.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        cls.expected = {radius: Images.cli_bytes("sample.png", ["--radius", str(radius)], ".png")
                        for radius in (10, 20, 30, 40)}

    @classmethod
    def tearDownClass(cls):
        cls.nginx.send_signal(signal.SIGQUIT)
        try:
            cls.nginx.wait(10)
        except subprocess.TimeoutExpired:
            cls.nginx.kill()
            cls.nginx.wait()
        for instance in cls.instances:
            instance.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)
        shutil.rmtree(Images.dir, ignore_errors=True)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def request(self, number):
        radius = (10, 20, 30, 40)[number % 4]
        if number % 2:
            answer = curl(self.url("/round?radius=%d" % radius), data=SAMPLE)
        else:
            answer = curl(self.url("/round/sample.png?radius=%d" % radius))
        return radius, answer

    def test_every_request_is_answered_whole_when_an_instance_dies(self):
        self.assertEqual(curl(self.url("/health")).status, 200)
        done = []
        killed = threading.Event()

        def one(number):
            result = self.request(number)
            done.append(number)
            if len(done) == 20 and not killed.is_set():
                killed.set()
                self.instances[0].process.kill()
            return result

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            results = list(pool.map(one, range(80)))
        self.assertTrue(killed.is_set())
        for radius, answer in results:
            self.assertEqual(answer.status, 200, answer.text())
            self.assertTrue(answer.body == self.expected[radius], "an answer is not the rounded image")

    def rounded_files_answered(self):
        """GET /round/PATH answers with 200 so far, over the instances alive."""
        total = 0
        for instance in self.instances:
            if instance.process.poll() is not None:
                continue
            metrics = curl(instance.url("/metrics")).text()
            found = re.search(r'^roundcorners_requests_total\{route="round_file",status="200"\} (\S+)$', metrics, re.M)
            total += int(float(found.group(1))) if found else 0
        return total

    def test_a_burst_of_identical_requests_reaches_an_instance_once(self):
        # proxy_cache_lock: the first request goes through, the others wait
        # for its answer in the cache.
        path = "/round/sample.png?radius=33&smooth=0"
        alive = [instance for instance in self.instances if instance.process.poll() is None]
        direct = curl(alive[0].url(path))
        self.assertEqual(direct.status, 200, direct.text())
        before = self.rounded_files_answered()
        barrier = threading.Barrier(50)

        def one(_):
            barrier.wait()
            with urllib.request.urlopen(self.url(path), timeout=60) as answer:
                return answer.status, answer.headers.get("X-Cache"), answer.read()

        with concurrent.futures.ThreadPoolExecutor(50) as pool:
            answers = list(pool.map(one, range(50)))
        self.assertEqual(self.rounded_files_answered() - before, 1)
        for status, cache, body in answers:
            self.assertEqual(status, 200)
            self.assertTrue(body == direct.body, "an answer through the cache is not the instance's")
        self.assertEqual(sorted(cache for _, cache, _ in answers).count("MISS"), 1)

    def test_the_cache_keys_negotiated_answers_on_accept(self):
        cases = [("image/webp,*/*", "image/webp"), ("image/png", "image/png"), ("image/webp", "image/webp"),
                 ("image/avif,image/webp,*/*", "image/avif"), ("*/*", "image/png")]
        for accept, media in cases:
            with self.subTest(accept=accept):
                answer = curl(self.url("/round/sample.png?radius=12&format=auto"), "-H", "Accept: " + accept)
                self.assertEqual(answer.status, 200, answer.text())
                self.assertEqual(answer.headers["content-type"], media)
        again = curl(self.url("/round/sample.png?radius=12&format=auto"), "-H", "Accept: image/webp")
        self.assertEqual(again.headers.get("x-cache"), "HIT")


if __name__ == "__main__":
    unittest.main()
