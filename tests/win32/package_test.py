"""The release zip for Windows users (scripts/package_zip.py), made from the
built 32-bit DLL: what it holds, in what form, and that it is reproducible."""
import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import zipfile

from tests.win32.paths import DLL32, ROOT

PACKAGE_ZIP = os.path.join(ROOT, "scripts", "package_zip.py")
BOM = b"\xef\xbb\xbf"


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(roundcorner VERSION ([0-9.]+)", f.read()).group(1)


def make_zip(dll, out_dir, **env):
    result = subprocess.run(["/usr/bin/python3", PACKAGE_ZIP, dll, out_dir], capture_output=True, text=True,
                            check=True, env=dict(os.environ, **env))
    return result.stdout.strip()


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="roundcorner-package-")
        cls.version = project_version()
        cls.folder = f"roundcorner-{cls.version}-win32"
        cls.path = make_zip(DLL32, os.path.join(cls.dir, "first"))
        with zipfile.ZipFile(cls.path) as z:
            cls.infos = z.infolist()
            cls.files = {info.filename: z.read(info) for info in cls.infos}
        with open(DLL32, "rb") as f:
            cls.dll = f.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def file(self, name):
        return self.files[f"{self.folder}/{name}"]

    def test_named_after_the_version_and_holds_one_folder_of_these_files(self):
        self.assertEqual(os.path.basename(self.path), f"{self.folder}.zip")
        names = ["LICENSE.txt", "README-en.txt", "README-ja.txt", "SHA256SUMS", "roundcorner.dll"]
        self.assertEqual([info.filename for info in self.infos], [f"{self.folder}/{name}" for name in names],
                         "these entries, sorted")

    def test_the_dll_is_the_built_one_and_its_hash_is_given(self):
        self.assertEqual(self.file("roundcorner.dll"), self.dll)
        self.assertEqual(self.file("SHA256SUMS").decode("ascii"),
                         f"{hashlib.sha256(self.dll).hexdigest()}  roundcorner.dll\n")

    def test_text_files_are_for_notepad(self):
        with open(os.path.join(ROOT, "LICENSE"), encoding="utf-8") as f:
            licence = f.read()
        # (file, byte order mark, words it must hold, note)
        cases = [
            ("README-ja.txt", True, ["roundcorner.dll", "veZezezIvovo.dat", "プラグイン フォルダ", "アンインストール"],
             "Japanese install note"),
            ("README-en.txt", True, ["roundcorner.dll", "veZezezIvovo.dat", "plug-in folder", "Removing"],
             "English install note"),
            ("LICENSE.txt", False, ["MIT License"], "the licence"),
        ]
        for name, bom, words, note in cases:
            with self.subTest(note):
                data = self.file(name)
                self.assertEqual(data.startswith(BOM), bom)
                text = data.removeprefix(BOM).decode("utf-8")
                self.assertNotIn("\n", text.replace("\r\n", ""), "every line ends in CRLF")
                self.assertTrue(text.endswith("\r\n"))
                self.assertNotIn("@", text, "no placeholder left")
                for word in words:
                    self.assertIn(word, text)
                if bom:
                    self.assertIn(self.version, text.splitlines()[0], "the version in the title line")
        self.assertEqual(self.file("LICENSE.txt").decode("utf-8").replace("\r\n", "\n"), licence)

    def test_entries_have_one_fixed_time_and_mode(self):
        for info in self.infos:
            with self.subTest(info.filename):
                self.assertEqual(info.date_time, (1980, 1, 2, 0, 0, 0))
                self.assertEqual(info.external_attr >> 16, 0o100644)
                self.assertEqual(info.compress_type, zipfile.ZIP_DEFLATED)

    def test_the_same_dll_gives_the_same_zip(self):
        # A copy of the DLL with another time, packed into another folder.
        copy = os.path.join(self.dir, "roundcorner.dll")
        shutil.copyfile(DLL32, copy)
        os.utime(copy, (1_700_000_000, 1_700_000_000))
        second = make_zip(copy, os.path.join(self.dir, "second"))
        with open(self.path, "rb") as a, open(second, "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_source_date_epoch_sets_the_time(self):
        path = make_zip(DLL32, os.path.join(self.dir, "dated"), SOURCE_DATE_EPOCH="1767225600")  # 2026-01-01
        with zipfile.ZipFile(path) as z:
            self.assertEqual({info.date_time for info in z.infolist()}, {(2026, 1, 1, 0, 0, 0)})
            self.assertEqual(z.read(f"{self.folder}/roundcorner.dll"), self.dll)


if __name__ == "__main__":
    unittest.main()
