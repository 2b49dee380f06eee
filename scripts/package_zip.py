"""Writes the release zip for Windows users, roundcorner-VERSION-win32.zip:
the 32-bit DLL, the install notes in Japanese and English, the licence and
the DLL's SHA-256, in a folder of the same name.

    /usr/bin/python3 scripts/package_zip.py DLL OUT_DIR     # prints the zip's path

The version is the project's (CMakeLists.txt). The zip is reproducible: the
same DLL gives the same bytes, whatever the files' times and the order the
file system lists them in (sorted entries, one fixed time, fixed modes). The
text files are for Notepad: CRLF line ends, and the notes in UTF-8 with a
byte order mark.
"""
import hashlib
import os
import re
import sys
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NOTES = os.path.join(ROOT, "packaging", "win32")
# Every entry's time (zip keeps local time with no zone; 2 January keeps it
# within the format's range in any zone). SOURCE_DATE_EPOCH overrides it.
FIXED_TIME = (1980, 1, 2, 0, 0, 0)


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(roundcorner VERSION ([0-9.]+)", f.read()).group(1)


def text_for_windows(text, bom):
    return (b"\xef\xbb\xbf" if bom else b"") + text.replace("\r\n", "\n").replace("\n", "\r\n").encode("utf-8")


def entries(dll_path, version):
    """{name in the zip: bytes}"""
    with open(dll_path, "rb") as f:
        dll = f.read()
    files = {"roundcorner.dll": dll,
             "SHA256SUMS": f"{hashlib.sha256(dll).hexdigest()}  roundcorner.dll\n".encode("ascii")}
    for name in ("README-ja.txt", "README-en.txt"):
        with open(os.path.join(NOTES, name), encoding="utf-8") as f:
            files[name] = text_for_windows(f.read().replace("@VERSION@", version), bom=True)
    with open(os.path.join(ROOT, "LICENSE"), encoding="utf-8") as f:
        files["LICENSE.txt"] = text_for_windows(f.read(), bom=False)
    return files


def entry_time():
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch is None:
        return FIXED_TIME
    return max(time.gmtime(int(epoch))[:6], FIXED_TIME)


def write_zip(dll_path, out_dir):
    version = project_version()
    folder = f"roundcorner-{version}-win32"
    path = os.path.join(out_dir, folder + ".zip")
    when = entry_time()
    os.makedirs(out_dir, exist_ok=True)
    with zipfile.ZipFile(path + ".new", "w") as z:
        for name, data in sorted(entries(dll_path, version).items()):
            info = zipfile.ZipInfo(f"{folder}/{name}", date_time=when)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3  # Unix, so that the mode below applies on unpacking there
            info.external_attr = 0o100644 << 16
            z.writestr(info, data, compresslevel=9)
    os.replace(path + ".new", path)
    return path


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: package_zip.py DLL OUT_DIR")
    print(write_zip(sys.argv[1], sys.argv[2]))
