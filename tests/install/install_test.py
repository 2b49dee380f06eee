"""roundcorners as installed: the manual page and the bash completion against
the program's own --help, cmake --install, and the Debian package.

Run by ctest in the native build (tests/install/CMakeLists.txt), which gives
the build folder in ROUNDCORNERS_BUILD_DIR; always /usr/bin/python3.
"""
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("ROUNDCORNERS_BUILD_DIR", os.path.join(ROOT, "build", "native"))
PROGRAM = os.path.join(BUILD, "host", "roundcorners")
MAN_PAGE = os.path.join(BUILD, "host", "roundcorners.1.gz")
COMPLETION = os.path.join(ROOT, "host", "command", "roundcorners-completion.bash")
SAMPLE = os.path.join(ROOT, "docs", "sample.png")

# Where an install puts each file, under the prefix.
INSTALLED_FILES = {
    "bin/roundcorners": 0o755,
    "share/man/man1/roundcorners.1.gz": 0o644,
    "share/bash-completion/completions/roundcorners": 0o644,
    "share/doc/roundcorners/copyright": 0o644,
    "lib/systemd/system/roundcorners.service": 0o644,
}


def run(args, **kwargs):
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, **kwargs)


def help_options(*command):
    """Every option --help lists (of roundcorners, or of the subcommand
    given): the dashed words of each option line before the double space that
    starts its description."""
    options = set()
    for line in run([PROGRAM] + list(command) + ["--help"]).stdout.splitlines():
        match = re.match(r"\s+(-\S.*?)(?:\s{2,}|$)", line)
        if match:
            options.update(re.findall(r"(?<![\w-])--?[A-Za-z0-9][\w-]*", match.group(1)))
    return options


def version():
    return run([PROGRAM, "--version"]).stdout.split()[-1]


def rendered_page(path):
    """The page as man shows it, in ASCII with no line breaks inside a
    paragraph (so no option is hyphenated across lines)."""
    with gzip.open(path, "rt") as page:
        roff = page.read()
    return run(["/usr/bin/groff", "-man", "-Tascii", "-rLL=2000n", "-P-cbou"], input=roff).stdout


def sections(text):
    """Top-level section titles of a rendered page and each one's text."""
    found = {}
    title = None
    for line in text.splitlines():
        if re.match(r"[A-Z][A-Z ]+$", line):
            title = line
            found[title] = ""
        elif title is not None:
            found[title] += line + "\n"
    return found


class ManPageTest(unittest.TestCase):
    def setUp(self):
        self.page = sections(rendered_page(MAN_PAGE))

    def test_has_the_sections_of_a_command_page_in_order(self):
        expected = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "SERVE OPTIONS", "EXIT STATUS", "ENVIRONMENT", "FILES",
                    "EXAMPLES", "SEE ALSO"]
        self.assertEqual([title for title in self.page if title in expected], expected)
        self.assertIn("roundcorners - round the corners of PNG, JPEG, WebP, GIF, AVIF and HEIC images", self.page["NAME"])
        self.assertEqual(len(re.findall(r"^\s+roundcorners \[OPTION\]", self.page["SYNOPSIS"], re.M)), 3)

    def test_lists_every_option_of_help(self):
        for command, section, known in [((), "OPTIONS", "--out-dir"), (("serve",), "SERVE OPTIONS", "--key-file")]:
            with self.subTest(section=section):
                options = help_options(*command)
                self.assertIn(known, options)  # the parse finds options at all
                listed = set(re.findall(r"(?<![\w-])--?[A-Za-z0-9][\w-]*", self.page[section]))
                self.assertEqual(options - listed, set(), "options in --help but not in the page's " + section)

    def test_names_the_settings_file(self):
        self.assertIn("~/.config/roundcorners/veZezezIvovo.dat", self.page["FILES"])
        self.assertIn("$XDG_CONFIG_HOME/roundcorners/veZezezIvovo.dat", self.page["FILES"])


BASH_COMPLETE = r"""
source "$1"; shift
complete -p roundcorners
COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
_roundcorners "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
"""


class CompletionTest(unittest.TestCase):
    """The completion function called as bash calls it for each case of
    words on the command line, in a folder of a few files."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        for name in ["a.png", "b.JPG", "c.jpeg", "notes.txt", "data", "-dash.png", "e.avif", "f.HEIC"]:
            open(os.path.join(self.dir, name), "w").close()
        os.mkdir(os.path.join(self.dir, "some dir"))

    def complete(self, *words):
        result = run(["/bin/bash", "--norc", "--noprofile", "-c", BASH_COMPLETE, "bash", COMPLETION, PROGRAM]
                     + list(words), cwd=self.dir)
        registration, *replies = result.stdout.splitlines()
        self.assertEqual(registration, "complete -F _roundcorners roundcorners")
        return set(filter(None, replies))

    def test_offers_every_option_of_help(self):
        self.assertEqual(self.complete("-"), help_options())

    def test_completes_by_what_each_word_is(self):
        images = {"a.png", "b.JPG", "c.jpeg", "-dash.png", "e.avif", "f.HEIC", "some dir"}
        all_files = images | {"notes.txt", "data"}
        cases = [
            (("--out-",), {"--out-dir"}),
            (("",), images),  # inputs: images and folders
            (("n",), {"notes.txt"}),  # any file when no image matches
            (("-o", ""), all_files),
            (("--output", "d"), {"data"}),
            (("--out-dir", ""), {"some dir"}),
            (("--settings-dir", "s"), {"some dir"}),
            (("--out-dir", "="), {"some dir"}),  # bash splits --out-dir=...
            (("--out-dir", "=", "so"), {"some dir"}),
            (("--radius", ""), {"max"}),
            (("--radius", "10,m"), set()),
            (("--background", ""), set()),
            (("--format", "a"), {"avif"}),
            (("--corner-shape", "s"), {"squircle", "scoop", "square", "superellipse("}),
            (("--edge", ""), {"plugin", "css"}),
            (("--radius", "40", "a"), {"a.png"}),
            (("--", "-"), {"-dash.png"}),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(self.complete(*words), expected)


def installed_paths(prefix):
    found = {}
    for folder, _, files in os.walk(prefix):
        for name in files:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, prefix)] = os.stat(path).st_mode & 0o777
    return found


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def check_installed(self, prefix):
        self.assertEqual(installed_paths(prefix), INSTALLED_FILES)
        self.assertEqual(run([os.path.join(prefix, "bin", "roundcorners"), "--version"]).stdout,
                         "roundcorners %s\n" % version())

    def test_installs_under_the_prefix(self):
        prefix = os.path.join(self.dir, "local")
        run(["/usr/bin/cmake", "--install", BUILD, "--prefix", prefix])
        self.check_installed(prefix)

    def test_installs_under_destdir(self):
        root = os.path.join(self.dir, "root")
        run(["/usr/bin/cmake", "--install", BUILD, "--prefix", "/opt/rc"], env=dict(os.environ, DESTDIR=root))
        self.check_installed(os.path.join(root, "opt", "rc"))


class PackageTest(unittest.TestCase):
    """The .deb from the build's CPack configuration, unpacked into a scratch
    root with dpkg -x, as scripts/package-deb.sh makes it."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        run(["/usr/bin/cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", cls.dir])
        cls.architecture = run(["/usr/bin/dpkg", "--print-architecture"]).stdout.strip()
        cls.deb = os.path.join(cls.dir, "roundcorners_%s_%s.deb" % (version(), cls.architecture))
        cls.root = os.path.join(cls.dir, "root")
        run(["/usr/bin/dpkg", "-x", cls.deb, cls.root])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def field(self, name):
        return run(["/usr/bin/dpkg-deb", "--field", self.deb, name]).stdout.strip()

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "roundcorners")
        self.assertEqual(self.field("Version"), version())
        self.assertEqual(self.field("Architecture"), self.architecture)
        self.assertEqual(self.field("Maintainer"), "roundcorner developers")
        depends = self.field("Depends")
        for library in ["libc6", "libpng16-16", "libjpeg62-turbo", "libwebp7", "libwebpmux3", "libwebpdemux2", "libheif1",
                        "libgif7", "libmicrohttpd12"]:
            self.assertRegex(depends, r"(^|, )%s \(>= " % re.escape(library))
        self.assertRegex(depends, r"(^|, )libnettle8\b")  # its symbols file gives no version

    def test_the_service_unit_is_hardened_and_not_enabled(self):
        with open(os.path.join(self.root, "usr/lib/systemd/system/roundcorners.service")) as unit:
            text = unit.read()
        for line in ["ExecStart=/usr/bin/roundcorners serve", "DynamicUser=yes", "ProtectSystem=strict",
                     "NoNewPrivileges=yes", "MemoryMax=", "PrivateTmp=yes"]:
            self.assertIn(line, text)
        # Nothing enables it: no maintainer script, no link in a .wants folder.
        control = os.path.join(self.dir, "control")
        run(["/usr/bin/dpkg-deb", "--control", self.deb, control])
        self.assertFalse(set(os.listdir(control)) & {"postinst", "preinst", "prerm", "postrm"})
        for folder, _, _ in os.walk(self.root):
            self.assertFalse(folder.endswith(".wants"), folder)

    def test_holds_the_installed_files_under_usr(self):
        self.assertEqual(installed_paths(os.path.join(self.root, "usr")), INSTALLED_FILES)
        with open(os.path.join(self.root, "usr/share/doc/roundcorners/copyright")) as copyright:
            self.assertIn("License: MIT", copyright.read())

    def test_installed_program_rounds_as_the_built_one(self):
        settings = os.path.join(self.dir, "settings")
        outputs = []
        for program in [os.path.join(self.root, "usr/bin/roundcorners"), PROGRAM]:
            output = os.path.join(self.dir, "out-%d.png" % len(outputs))
            run([program, SAMPLE, "-o", output, "--radius", "40", "--settings-dir", settings])
            with open(output, "rb") as f:
                outputs.append(f.read())
        with open(SAMPLE, "rb") as f:
            self.assertNotEqual(outputs[0], f.read())
        self.assertEqual(outputs[0], outputs[1])


if __name__ == "__main__":
    unittest.main()
