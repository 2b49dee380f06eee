#!/usr/bin/python3
"""Compares two builds of roundcorners on a corpus: same exit status, same
messages, same output bytes, case by case; and the same answers from their
services. For a change meant to keep every byte (a reshaping of the code, a
faster road), run against the binary from before it:

    scripts/compare-builds.py OLD/roundcorners NEW/roundcorners
    scripts/compare-builds.py OLD NEW --seeds 2000 --keep /tmp/differences

The corpus: the differential check's generated files (every pass's input,
so our own outputs among them, with the options it drew; needs the
differential_test built beside NEW, or --differential), the fuzz corpora and
regressions, the pictures in docs/, that sample converted to every kind and
every JPEG layout the machine's encoders make, damaged copies of those, and
paths that are not images. Each runs under a set of options, every output
format among them. Prints the counts and each difference; exits 1 when
there is one.
"""
import argparse
import http.client
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

OPTION_SETS = [
    [],
    ["--radius", "16"],
    ["--radius", "64", "--no-smooth"],
    ["--radius", "max"],
    ["--radius", "10,0,30,max"],
    ["--radius", "30%", "--background", "#336699"],
    ["--radius", "0"],
    ["--radius", "24", "--transparent", "--format", "png"],
    ["--radius", "24", "--transparent", "--format", "webp"],
    ["--radius", "24", "--format", "jpeg", "--quality", "80"],
    ["--radius", "24", "--format", "webp"],
    ["--radius", "24", "--format", "webp", "--lossless"],
    ["--radius", "24", "--format", "avif", "--quality", "60"],
    ["--radius", "24", "--format", "png"],
    ["--radius", "24", "--recompress"],
    ["--radius", "40", "--max-pixels", "40000"],
    ["--show-settings"],
    ["--radius", "abc"],
]

QUERIES = [
    ("", {}),
    ("radius=64", {}),
    ("radius=max&transparent=1&format=png", {}),
    ("radius=12,0,max&background=%23102030&smooth=0", {}),
    ("format=auto", {"Accept": "image/webp,*/*"}),
    ("format=auto", {"Accept": "image/avif"}),
    ("format=auto", {}),
    ("quality=70&format=jpeg", {}),
    ("radius=abc", {}),
    ("radiuss=3", {}),
    ("transparent=1&format=jpeg", {}),
]


def run(binary, args, cwd, home):
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"), LC_ALL="C.UTF-8")
    env.pop("TMPDIR", None)
    try:
        p = subprocess.run([binary] + args, cwd=cwd, env=env, capture_output=True, timeout=120)
        return p.returncode, p.stdout, p.stderr
    except subprocess.TimeoutExpired:
        return "timeout", b"", b""


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


class Comparison:
    def __init__(self, old, new, work, keep):
        self.old, self.new, self.work, self.keep = old, new, work, keep
        self.same = 0
        self.differences = []

    def command(self, name, source, output_ext, args, in_place=False):
        """One input through both binaries, in the same folder under the same
        names, so that their messages may be compared as they are."""
        results = []
        for binary in (self.old, self.new):
            place = os.path.join(self.work, "run")
            fresh(place)
            home = os.path.join(self.work, "home")
            fresh(home)
            input_name = "input" + os.path.splitext(source)[1] if os.path.isfile(source) else source
            if os.path.isfile(source):
                shutil.copyfile(source, os.path.join(place, input_name))
            target = ["--in-place"] if in_place else ["-o", "output." + output_ext]
            status, out, err = run(binary, [input_name] + target + args, place, home)
            written = os.path.join(place, input_name if in_place else "output." + output_ext)
            data = open(written, "rb").read() if os.path.isfile(written) else None
            left = sorted(os.listdir(place))
            results.append((status, out, err, data, left))
        self.record(name + " " + " ".join(args), results)

    def record(self, name, results):
        if results[0] == results[1]:
            self.same += 1
            return
        what = [label for label, a, b in zip(("status", "stdout", "stderr", "bytes", "files"), *results) if a != b]
        detail = ""
        if "stderr" in what or "status" in what:
            detail = " (old: %r %r; new: %r %r)" % (results[0][0], results[0][2][:200], results[1][0], results[1][2][:200])
        self.differences.append("%s: %s differ%s" % (name, ", ".join(what), detail))
        if self.keep:
            os.makedirs(self.keep, exist_ok=True)
            for label, r in zip(("old", "new"), results):
                if r[3] is not None:
                    with open(os.path.join(self.keep, "%d-%s" % (len(self.differences), label)), "wb") as f:
                        f.write(r[3])


def differential_corpus(new, count, differential, work):
    tool = differential or os.path.join(os.path.dirname(os.path.dirname(new)), "tests", "differential", "differential_test")
    corpus = os.path.join(work, "differential")
    fresh(corpus)
    if not os.access(tool, os.X_OK):
        sys.exit("no differential_test at %s: build it, or name it with --differential" % tool)
    subprocess.run([tool, "--first", "1", "--count", str(count), "--emit", corpus + "/"], check=False,
                   stdout=subprocess.DEVNULL)
    cases = []
    with open(os.path.join(corpus, "cases.tsv")) as listing:
        for line in listing:
            fields = line.rstrip("\n").split("\t")
            cases.append((os.path.join(corpus, fields[0]), fields[1], fields[2:]))
    return cases


def have(tool):
    return shutil.which(tool) is not None


def made_files(work):
    """docs/sample.png as every kind and JPEG layout the machine's own
    encoders make, and damaged copies of some."""
    made = os.path.join(work, "made")
    fresh(made)
    sample = os.path.join(ROOT, "docs", "sample.png")
    ppm = os.path.join(made, "sample.ppm")
    subprocess.run(["/usr/bin/convert", sample, "-resize", "400x", ppm], check=True)
    files = []

    def make(name, argv):
        path = os.path.join(made, name)
        if subprocess.run(argv + [path] if argv[0] != "cjpeg" else argv + ["-outfile", path, ppm],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            files.append(path)

    for sample_factors in ("1x1", "2x1", "2x2", "1x2", "4x1", "4x2"):
        make("s%s.jpg" % sample_factors, ["cjpeg", "-quality", "85", "-sample", sample_factors])
    make("restart.jpg", ["cjpeg", "-restart", "1", "-sample", "2x2"])
    make("restart-blocks.jpg", ["cjpeg", "-restart", "3B", "-optimize"])
    make("progressive.jpg", ["cjpeg", "-progressive"])
    make("arithmetic.jpg", ["cjpeg", "-arithmetic"])
    make("gray.jpg", ["cjpeg", "-grayscale", "-quality", "50"])
    make("q100.jpg", ["cjpeg", "-quality", "100", "-sample", "1x1"])
    for name, extra in (("rgba.png", ["-alpha", "set", "-channel", "A", "-evaluate", "set", "80%"]),
                        ("gray16.png", ["-colorspace", "Gray", "-depth", "16"]),
                        ("palette.png", ["-colors", "16", "PNG8:"]),
                        ("interlaced.png", ["-interlace", "PNG"])):
        path = os.path.join(made, name)
        target = extra[-1] + path if extra[-1].endswith(":") else path
        argv = ["/usr/bin/convert", ppm] + [e for e in extra if not e.endswith(":")] + [target]
        if subprocess.run(argv, stderr=subprocess.DEVNULL).returncode == 0:
            files.append(path)
    png = os.path.join(made, "rgba.png")
    if have("cwebp"):
        make("lossy.webp", ["cwebp", "-quiet", "-q", "80", ppm, "-o"])
        make("lossless.webp", ["cwebp", "-quiet", "-lossless", png, "-o"])
    if have("avifenc"):
        make("photo.avif", ["avifenc", "-q", "60", os.path.join(ROOT, "docs", "sample.png")])
        make("alpha.avif", ["avifenc", "-q", "60", png])
    if have("heif-enc"):
        make("photo.heic", ["heif-enc", "-q", "60", os.path.join(ROOT, "docs", "sample.png"), "-o"])
    for path in list(files):
        data = open(path, "rb").read()
        base, ext = os.path.splitext(os.path.basename(path))
        for label, damaged in (("cut", data[: len(data) * 2 // 3]),
                               ("flipped", data[: len(data) // 2] + bytes([data[len(data) // 2] ^ 0x41]) +
                                data[len(data) // 2 + 1:])):
            copy = os.path.join(made, "%s-%s%s" % (base, label, ext))
            with open(copy, "wb") as f:
                f.write(damaged)
            files.append(copy)
    text = os.path.join(made, "not-an-image.png")
    with open(text, "w") as f:
        f.write("hello\n")
    files.append(text)
    return files


def corpus_files(work):
    files = []
    for folder in ("fuzz/corpus/image_file_fuzzer", "fuzz/corpus/png_splice_fuzzer",
                   "fuzz/regressions/image_file_fuzzer", "fuzz/regressions/png_splice_fuzzer"):
        path = os.path.join(ROOT, folder)
        if os.path.isdir(path):
            files += [os.path.join(path, n) for n in sorted(os.listdir(path))]
    files += [os.path.join(ROOT, "docs", n) for n in sorted(os.listdir(os.path.join(ROOT, "docs")))
              if n.endswith(".png")]
    return files + made_files(work)


def kind_extension(path):
    head = open(path, "rb").read(32)
    if head.startswith(b"\x89PNG"):
        return "png"
    if head.startswith(b"\xff\xd8"):
        return "jpg"
    if head[:4] == b"RIFF" and head[8:12] == b"WEBP":
        return "webp"
    if head[4:8] == b"ftyp":
        return "avif" if b"avif" in head else "heic"
    return "png"


def output_extension(args, source):
    if "--format" in args:
        return {"jpeg": "jpg"}.get(args[args.index("--format") + 1], args[args.index("--format") + 1])
    ext = kind_extension(source)
    return "jpg" if ext == "heic" else ext


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    def __init__(self, binary, work):
        self.port = free_port()
        home = os.path.join(work, "serve-home-%d" % self.port)
        fresh(home)
        env = dict(os.environ, HOME=home, TMPDIR=home)
        self.process = subprocess.Popen([binary, "serve", "--listen", "127.0.0.1:%d" % self.port, "--jobs", "2"],
                                        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                if self.get("/health")[0] == 200:
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("the service at %s did not start" % binary)

    def get(self, path, body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        connection.request("POST" if body is not None else "GET", path, body=body, headers=headers or {})
        answer = connection.getresponse()
        result = (answer.status, answer.getheader("Content-Type"), answer.getheader("Vary"), answer.read())
        connection.close()
        return result

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--seeds", type=int, default=800, help="differential cases (three passes each)")
    parser.add_argument("--differential", help="the differential_test to draw the generated files with")
    parser.add_argument("--keep", help="where the two outputs of each difference are kept")
    parser.add_argument("--no-serve", action="store_true")
    args = parser.parse_args()
    old, new = os.path.abspath(args.old), os.path.abspath(args.new)
    work = tempfile.mkdtemp(prefix="compare-builds-")
    try:
        c = Comparison(old, new, work, args.keep)
        counts = {}
        for source, ext, options in differential_corpus(new, args.seeds, args.differential, work):
            c.command(os.path.basename(source), source, ext, options)
        counts["generated"] = c.same + len(c.differences)
        files = corpus_files(work)
        for source in files:
            for options in OPTION_SETS:
                c.command(os.path.relpath(source, work if source.startswith(work) else ROOT), source,
                          output_extension(options, source), options)
            c.command(os.path.basename(source) + " in place", source, None, ["--radius", "20"], in_place=True)
        for name in ("no-such-file.png", "."):
            c.command(name, name, "png", ["--radius", "20"])
        c.command("an output folder that is not there", files[0], "png", ["-o", "no/such/place.png"])
        counts["files x options"] = c.same + len(c.differences) - counts["generated"]
        if not args.no_serve:
            before = c.same + len(c.differences)
            services = [Service(old, work), Service(new, work)]
            try:
                for source in files:
                    body = open(source, "rb").read()
                    for query, headers in QUERIES:
                        answers = [s.get("/round?" + query, body, headers) for s in services]
                        c.record("serve %s ?%s" % (os.path.basename(source), query), answers)
            finally:
                for s in services:
                    s.stop()
            counts["service requests"] = c.same + len(c.differences) - before
        for difference in c.differences:
            print("DIFFERENT", difference)
        total = c.same + len(c.differences)
        print("%d cases (%s): %d identical in status, messages and bytes, %d different" %
              (total, ", ".join("%s %d" % kv for kv in counts.items()), c.same, len(c.differences)))
        return 1 if c.differences else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
