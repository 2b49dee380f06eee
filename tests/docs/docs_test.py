"""The documentation as a reader meets it: every relative link in README.md
and docs/*.md resolves, to a file and to a heading of it; docs/roundcorners.1.md
is what scripts/man_page.py makes of its source; and every roundcorners
command in their examples runs as shown, on the sample picture, in a scratch
folder.

Run by ctest in the native build (tests/docs/CMakeLists.txt), which gives the
build folder in ROUNDCORNERS_BUILD_DIR; always /usr/bin/python3.
"""
import glob
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("ROUNDCORNERS_BUILD_DIR", os.path.join(ROOT, "build", "native"))
PROGRAM = os.path.join(BUILD, "host", "roundcorners")
SAMPLE = os.path.join(ROOT, "docs", "sample.png")
PAGES = ["README.md"] + sorted(os.path.relpath(p, ROOT) for p in glob.glob(os.path.join(ROOT, "docs", "*.md")))

# Examples that cannot run here, and why. The first pattern found in a
# command decides.
SKIPPED = [
    (r"\broundcorners serve\b", "starts a service that runs until stopped; tests/serve/ drives it"),
    (r"\.heic\b", "needs a HEIC picture: roundcorners reads HEIC but writes none, and no HEIC file in the tree "
                  "is larger than the radius"),
]
# The first bytes of each kind of output, by the extension an example gives it.
SIGNATURES = {".png": [(0, b"\x89PNG")], ".jpg": [(0, b"\xff\xd8\xff")], ".jpeg": [(0, b"\xff\xd8\xff")],
              ".webp": [(0, b"RIFF"), (8, b"WEBP")], ".avif": [(4, b"ftypavif")], ".gif": [(0, b"GIF8")]}
IMAGE = re.compile(r"\.(png|jpe?g|webp|gif|avif|heic)$", re.I)
OUTPUT_OPTIONS = {"-o", "--output", "--out-dir", "--settings-dir", ">"}


def page_text(page):
    with open(os.path.join(ROOT, page), encoding="utf-8") as f:
        return f.read()


def split_page(text):
    """The page's prose (code blocks and comments blanked, line numbers kept)
    and its shell code blocks as (line number, line) pairs."""
    prose, code = [], []
    fence = None
    previous_blank = True
    in_indented = False
    for number, line in enumerate(text.splitlines(), 1):
        if fence is not None:
            if line.startswith(fence):
                fence = None
            elif shell:
                code.append((number, line))
            prose.append("")
            continue
        match = re.match(r"(```+|~~~+)\s*(\w*)", line)
        if match:
            fence, shell = match.group(1), match.group(2) in ("", "sh", "bash", "shell", "console")
            prose.append("")
            continue
        indented = line.startswith("    ") and (previous_blank or in_indented)
        in_indented = indented or (in_indented and not line.strip())
        previous_blank = not line.strip()
        if indented:
            code.append((number, line[4:]))
            prose.append("")
        else:
            prose.append(line)
    return re.sub(r"<!--.*?-->", "", "\n".join(prose), flags=re.S), code


def anchors(text):
    """The anchors GitHub gives the page's headings: lower case, punctuation
    gone, spaces as hyphens, a repeated one numbered."""
    prose, _ = split_page(text)
    found = set()
    counts = {}
    for title in re.findall(r"^#{1,6}\s+(.*?)\s*#*$", prose, re.M):
        slug = re.sub(r"[^\w\- ]", "", title.lower()).replace(" ", "-")
        count = counts.get(slug, 0)
        counts[slug] = count + 1
        found.add(slug if count == 0 else "%s-%d" % (slug, count))
    return found


def links(page):
    """Every relative link target of the page, with its line number."""
    prose, _ = split_page(page_text(page))
    for number, line in enumerate(prose.splitlines(), 1):
        for target in re.findall(r"\]\(([^)\s]+)\)", re.sub(r"`[^`]*`", "", line)):
            if not re.match(r"[a-z]+:", target):
                yield number, target


def commands(page):
    """The roundcorners commands in the page's code blocks: (line, command),
    a line ending in a backslash joined to the next."""
    _, code = split_page(page_text(page))
    joined = []
    for number, line in code:
        if joined and joined[-1][1].endswith("\\"):
            joined[-1] = (joined[-1][0], joined[-1][1][:-1] + line.strip())
        else:
            joined.append((number, line.strip()))
    return [(n, line) for n, line in joined if re.match(r"(\$ )?(cat \S+ \| )?roundcorners\b", line)]


class LinkTest(unittest.TestCase):
    def test_every_relative_link_resolves(self):
        checked = 0
        for page in PAGES:
            for number, target in links(page):
                with self.subTest(page=page, line=number, target=target):
                    path, _, anchor = target.partition("#")
                    file = os.path.normpath(os.path.join(ROOT, os.path.dirname(page), path)) if path else \
                        os.path.join(ROOT, page)
                    self.assertTrue(os.path.exists(file), "no such file")
                    self.assertTrue(file.startswith(ROOT + os.sep), "outside the repository")
                    if anchor:
                        self.assertTrue(file.endswith(".md"), "an anchor into a file that is not a page")
                        self.assertIn(anchor, anchors(page_text(file)))
                    checked += 1
        self.assertTrue(checked)  # the scan finds links at all


class ManPageTest(unittest.TestCase):
    def test_the_committed_page_is_made_from_its_source(self):
        result = subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "scripts", "man_page.py"), "--check"],
                                stderr=subprocess.PIPE, universal_newlines=True)
        self.assertEqual(result.returncode, 0, result.stderr)


def input_files(words):
    """The image files a command reads: its image words that no output option
    or redirection names."""
    inputs = []
    for previous, word in zip([None] + words, words):
        if previous not in OUTPUT_OPTIONS and IMAGE.search(word):
            inputs.append(word)
    return inputs


def output_files(words, folder):
    """The files a command says it writes: after -o or >, and in --out-dir."""
    outputs = []
    for previous, word in zip([None] + words, words):
        if previous in ("-o", "--output", ">") and word != "-":
            outputs.append(os.path.join(folder, word))
        elif previous == "--out-dir":
            outputs += glob.glob(os.path.join(folder, word, "*"))
    return outputs


class ExampleTest(unittest.TestCase):
    """Each distinct command once, in a folder of its own holding the
    pictures it names (the sample picture, converted by roundcorners to the
    kind each name says; two of them for a wildcard), with roundcorners on
    PATH and the settings, HOME and TMPDIR in the scratch folder."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        bin_dir = os.path.join(cls.dir, "bin")
        os.mkdir(bin_dir)
        os.symlink(PROGRAM, os.path.join(bin_dir, "roundcorners"))
        for name in ["home", "config", "tmp"]:
            os.mkdir(os.path.join(cls.dir, name))
        cls.env = {"PATH": bin_dir + ":/usr/bin:/bin", "HOME": os.path.join(cls.dir, "home"),
                   "XDG_CONFIG_HOME": os.path.join(cls.dir, "config"), "TMPDIR": os.path.join(cls.dir, "tmp"),
                   "LC_ALL": "C.UTF-8"}
        cls.samples = {}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def sample(self, extension):
        """The sample picture as the given kind: radius 1 changes no pixel,
        and a conversion writes the new kind all the same."""
        extension = extension.lower().replace(".jpeg", ".jpg")
        if extension not in self.samples:
            path = os.path.join(self.dir, "sample" + extension)
            subprocess.run([PROGRAM, SAMPLE, "--radius", "1", "-o", path, "--settings-dir",
                            os.path.join(self.dir, "sample-settings")], check=True)
            self.samples[extension] = path
        return self.samples[extension]

    def run_example(self, command, folder):
        words = shlex.split(command.replace("|", " | ").replace("<", " < ").replace(">", " > "), comments=True)
        os.mkdir(folder)
        for name in input_files(words):
            extension = os.path.splitext(name)[1]
            names = [name.replace("*", stem) for stem in ("a", "b")] if "*" in name else [name]
            for path in names:
                os.makedirs(os.path.join(folder, os.path.dirname(path)), exist_ok=True)
                shutil.copyfile(self.sample(extension), os.path.join(folder, path))
        result = subprocess.run(["/bin/bash", "-o", "pipefail", "-c", command], cwd=folder, env=self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        for path in output_files(words, folder):
            with open(path, "rb") as f:
                head = f.read(12)
            for offset, signature in SIGNATURES[os.path.splitext(path)[1].lower()]:
                self.assertEqual(head[offset:offset + len(signature)], signature, path)
        return words

    def test_every_roundcorners_example_runs(self):
        seen = {}
        for page in PAGES:
            for number, command in commands(page):
                where = "%s:%d" % (page, number)
                if command in seen:
                    continue
                seen[command] = where
                with self.subTest(example=where, command=command):
                    reason = next((why for pattern, why in SKIPPED if re.search(pattern, command)), None)
                    if reason:
                        self.skipTest(reason)
                    self.run_example(command, os.path.join(self.dir, "example-%d" % len(seen)))
        self.assertTrue(seen)  # the scan finds examples at all


if __name__ == "__main__":
    unittest.main()
