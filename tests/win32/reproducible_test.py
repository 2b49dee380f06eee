"""One commit gives one 32-bit DLL, byte for byte: two copies of the tree in
folders of different names and depths, each built with the win32 preset,
give the same roundcorner.dll as each other and as build/win32.

Builds only the DLL target in each copy (about half a minute on two cores).
"""
import os
import shutil
import subprocess
import tempfile
import unittest

from tests.win32 import pe
from tests.win32.paths import DLL32, ROOT

CMAKE = "/usr/bin/cmake"
# What a build makes in the tree; everything else is copied.
NOT_COPIED = shutil.ignore_patterns("build", "dist", ".git", "__pycache__", "*.pyc")


def build_copy(parent, *folders):
    """Copies the tree to parent/folders..., builds the DLL there and returns its path."""
    source = os.path.join(parent, *folders)
    shutil.copytree(ROOT, source, ignore=NOT_COPIED)
    for args in ([CMAKE, "--preset", "win32"], [CMAKE, "--build", "--preset", "win32", "--target", "roundcorner",
                                                "-j2"]):
        result = subprocess.run(args, cwd=source, capture_output=True, text=True)
        if result.returncode != 0:
            raise AssertionError(f"{' '.join(args)} failed in {source}:\n{result.stdout}{result.stderr}")
    return os.path.join(source, "build", "win32", "bin", "roundcorner.dll")


def where(dll, offset):
    """The section (or the headers) holding a file offset, for a failure message."""
    for s in dll.sections:
        if s.raw_offset <= offset < s.raw_offset + s.raw_size:
            return f"section {s.name} + {offset - s.raw_offset:#x}"
    return "the headers" if offset < dll.size_of_headers else "past the sections"


class ReproducibleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.parent = tempfile.mkdtemp(prefix="roundcorner-reproducible-")
        cls.folders = [("a", "rc"), ("a-longer-folder-name", "nested", "roundcorner")]
        cls.dlls = [build_copy(cls.parent, *folders) for folders in cls.folders]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.parent)

    def assertSameBytes(self, path_a, path_b):
        with open(path_a, "rb") as a, open(path_b, "rb") as b:
            data_a, data_b = a.read(), b.read()
        if data_a == data_b:
            return
        offset = next((i for i, (x, y) in enumerate(zip(data_a, data_b)) if x != y), min(len(data_a), len(data_b)))
        self.fail(f"{path_a} ({len(data_a)} bytes) and {path_b} ({len(data_b)} bytes) first differ at offset "
                  f"{offset:#x}, in {where(pe.parse(data_a), offset)}")

    def test_two_folders_build_the_same_dll(self):
        self.assertSameBytes(*self.dlls)

    def test_the_shipped_dll_is_the_same(self):
        self.assertSameBytes(DLL32, self.dlls[0])

    def test_no_build_folder_in_the_dll(self):
        # The temporary folder's random name and the longer folder's name
        # appear nowhere else.
        names = [os.path.basename(self.parent), self.folders[1][0]]
        for dll in self.dlls:
            with open(dll, "rb") as f:
                data = f.read()
            for name in names:
                for encoded in (name.encode(), name.encode("utf-16-le")):
                    with self.subTest(dll=dll, name=encoded):
                        self.assertFalse(encoded in data, f"{encoded!r} found at offset {data.find(encoded):#x}")

if __name__ == "__main__":
    unittest.main()
