"""Corners as CSS draws them, set beside chromium's drawing of the same
elements: corner_render's grey levels (host/corner_shape.h) against a
headless screenshot of black elements with the same border-radius and
corner-shape on white.

Every case is laid out on one page at a known place and the page is
screenshot once, since a browser launch costs far more than a case. Skipped,
with the reason, when chromium is not installed.

  ROUNDCORNERS_BUILD_DIR   the build folder holding tests/browser/corner_render
  CORNER_SHAPE_KEEP        a folder to keep the page, screenshot and renders in
"""

import os
import shutil
import subprocess
import tempfile
import unittest

from PIL import Image

CHROMIUM = shutil.which("chromium") or shutil.which("chromium", path="/usr/bin")
BUILD_DIR = os.environ.get("ROUNDCORNERS_BUILD_DIR",
                           os.path.join(os.path.dirname(__file__), "..", "..", "build", "native"))
RENDERER = os.path.join(BUILD_DIR, "tests", "browser", "corner_render")

# name, width, height, border-radius, corner-shape: every keyword, elliptic
# radii, radii scaled down together, percentages over 100% in sum,
# superellipses between the keywords, corners of different shapes, and
# concave corners that the opposite corner's cut-out shrinks.
CASES = [
    ("round_circle", 120, 120, "50%", "round"),
    ("round_elliptic", 160, 100, "60px 20px / 30px 50px", "round"),
    ("round_scaled_down", 150, 100, "100px 80px 60px 120px", "round"),
    ("round_percent_over_100", 140, 90, "70% 50% / 60% 60%", "round"),
    ("round_fractional", 101, 77, "33.5px 12.25px", "round"),
    ("squircle", 120, 120, "40px", "squircle"),
    ("squircle_elliptic_fractional", 101, 77, "33.5px 12.25px / 20.5px", "squircle"),
    ("bevel", 120, 90, "30px 50px", "bevel"),
    ("bevel_elliptic", 150, 100, "60px / 30px", "bevel"),
    ("scoop", 120, 120, "30px", "scoop"),
    ("scoop_elliptic", 160, 100, "50px / 30px", "scoop"),
    ("notch", 120, 100, "25px 15px / 20px", "notch"),
    ("notch_percent", 120, 80, "30%", "notch"),
    ("square", 100, 100, "30px", "square"),
    ("superellipse_half", 130, 110, "45px", "superellipse(0.5)"),
    ("superellipse_minus_two", 130, 110, "45px", "superellipse(-2)"),
    ("superellipse_four", 130, 110, "45px / 35px", "superellipse(4)"),
    ("mix_four_shapes", 160, 120, "40px 30px 50px 20px / 30px 40px 20px 50px", "round scoop bevel squircle"),
    ("mix_superellipses", 150, 150, "50%", "notch superellipse(3) scoop superellipse(-0.5)"),
    ("mix_two_values", 140, 100, "35px", "scoop superellipse(1.5)"),
    ("scoop_near_opposite", 200, 150, "56% 0 56% 0", "scoop"),
    ("notch_beside_round", 160, 120, "45% 0 50% 0", "notch round"),
]

# Concave corners whose cut-outs would meet the opposite corner's, which
# shrink all radii by the browser's step (host/corner_shape.h,
# OppositeCornerFactor): scoops, notches and negative superellipses facing
# each other, boxes of different sizes, the other diagonal, a concave corner
# facing round, bevel, square and notch, and one pair facing beside small
# corners that shrink with it. A step off shows as a mean over 100.
OPPOSITE_CASES = [
    ("scoop_opposite_corners", 200, 150, "80% 0 80% 0", "scoop"),
    ("scoop_long_against_short", 160, 120, "150px 0 80px 0 / 100px 0 80px 0", "scoop"),
    ("scoop_small", 40, 30, "80% 0 80% 0", "scoop"),
    ("scoop_other_diagonal", 200, 150, "0 80% 0 80%", "scoop"),
    ("scoops_of_two_sizes", 200, 200, "90% 0 60% 0", "scoop"),
    ("notch_opposite_corners", 160, 120, "90% 0 60% 0", "notch round"),
    ("notches_touching_halfway", 150, 100, "100% 0 100% 0", "notch"),
    ("notch_tall", 100, 217, "74% 0 90% 0 / 79% 0 79% 0", "notch"),
    ("superellipse_minus_half_opposite", 200, 200, "90% 0 90% 0", "superellipse(-0.5)"),
    ("superellipse_minus_half_two_sizes", 160, 160, "90% 0 80% 0", "superellipse(-0.5)"),
    ("superellipse_minus_two_opposite", 200, 150, "80% 0 80% 0", "superellipse(-2)"),
    ("superellipse_minus_one_and_half", 185, 208, "99% 0 72% 0 / 67% 0 93% 0", "superellipse(-1.5)"),
    ("scoop_against_bevel", 100, 100, "100% 0 100% 0", "scoop round bevel"),
    ("scoop_against_square", 100, 100, "100% 0 100% 0", "scoop round square"),
    ("scoop_against_notch", 200, 150, "80% 0 80% 0", "scoop round notch"),
    ("one_pair_faces", 200, 150, "80% 20% 80% 20%", "scoop round"),
]

GAP = 12        # white between elements on the page
PAGE_WIDTH = 720


def layout(cases):
    """Each case's top-left corner on the page, rows left to right, and the
    page's size."""
    places, x, y, row_height = [], GAP, GAP, 0
    for _, width, height, _, _ in cases:
        if x + width + GAP > PAGE_WIDTH:
            x, y, row_height = GAP, y + row_height + GAP, 0
        places.append((x, y))
        x += width + GAP
        row_height = max(row_height, height)
    return places, (PAGE_WIDTH, y + row_height + GAP)


def page_html(cases, places):
    divs = []
    for (_, width, height, radius, shape), (x, y) in zip(cases, places):
        divs.append(f'<div style="position:absolute;left:{x}px;top:{y}px;width:{width}px;height:{height}px;'
                    f'background:black;border-radius:{radius};corner-shape:{shape}"></div>')
    return ("<!doctype html><html><head><style>html,body{margin:0;background:white;overflow:hidden}</style>"
            "</head><body>" + "".join(divs) + "</body></html>")


def screenshot(html_path, png_path, size, folder):
    """One headless chromium run, bounded in time, in a profile of its own."""
    # No sandbox and no /dev/shm: the tests run as root, in a bare root too.
    command = [CHROMIUM, "--headless", "--disable-gpu", "--no-sandbox", "--disable-dev-shm-usage", "--hide-scrollbars",
               "--force-device-scale-factor=1", "--user-data-dir=" + os.path.join(folder, "profile"),
               f"--window-size={size[0]},{size[1]}", "--screenshot=" + png_path, "file://" + html_path]
    subprocess.run(command, check=True, timeout=120, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def render(case, path):
    _, width, height, radius, shape = case
    subprocess.run([RENDERER, str(width), str(height), radius, shape, path], check=True, timeout=60)
    ours = Image.open(path)
    assert ours.size == (width, height), ours.size
    return ours


def compare(ours, theirs):
    """Pixels inside one drawing and outside the other, and the mean and
    largest grey difference over the edge pixels (where either is neither
    black nor white)."""
    conflicts, differences = [], []
    width, height = ours.size
    a, b = ours.load(), theirs.load()
    for y in range(height):
        for x in range(width):
            p, q = a[x, y], b[x, y]
            if (p <= 8 and q >= 247) or (p >= 247 and q <= 8):
                conflicts.append((x, y, p, q))
            if p not in (0, 255) or q not in (0, 255):
                differences.append(abs(p - q))
    mean = sum(differences) / len(differences) if differences else 0.0
    return conflicts, mean, max(differences, default=0), len(differences)


def work_folder(test, prefix):
    """A folder for one test's page and pictures, removed after it; with
    CORNER_SHAPE_KEEP set, copied there first, to be looked at."""
    folder = tempfile.mkdtemp(prefix=prefix)
    test.addCleanup(shutil.rmtree, folder, True)
    test.addCleanup(keep_folder, folder)  # runs first
    return folder


def keep_folder(folder):
    keep = os.environ.get("CORNER_SHAPE_KEEP")
    if keep:
        shutil.copytree(folder, keep, dirs_exist_ok=True, ignore=shutil.ignore_patterns("profile"))


@unittest.skipIf(CHROMIUM is None, "chromium is not installed (scripts/install-deps.sh installs it)")
class CornerShapeTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.access(RENDERER, os.X_OK), RENDERER + " is not built")
        self.folder = work_folder(self, "corner-shape-")

    def test_corners_match_chromium(self):
        places, size = layout(CASES + OPPOSITE_CASES)
        html_path = os.path.join(self.folder, "page.html")
        with open(html_path, "w") as page:
            page.write(page_html(CASES + OPPOSITE_CASES, places))
        png_path = os.path.join(self.folder, "page.png")
        screenshot(html_path, png_path, size, self.folder)
        shot = Image.open(png_path).convert("L")
        self.assertEqual(shot.size, size, "the screenshot is not the window's size")
        self.assertEqual(shot.getpixel((GAP // 2, GAP // 2)), 255, "the page outside the elements is not white")
        by_shape = {}
        for case, (x, y) in zip(CASES + OPPOSITE_CASES, places):
            name, width, height = case[0], case[1], case[2]
            with self.subTest(case=name):
                ours = render(case, os.path.join(self.folder, name + ".pgm"))
                theirs = shot.crop((x, y, x + width, y + height))
                centre = (width // 2, height // 2)
                if ours.getpixel(centre) == 0:
                    self.assertEqual(theirs.getpixel(centre), 0, "the element's middle is not black")
                conflicts, mean, largest, edge = compare(ours, theirs)
                print(f"{name:34} edge pixels {edge:5}  mean {mean:5.2f}  max {largest:3}  "
                      f"inside/outside conflicts {len(conflicts)}")
                by_shape.setdefault(case[4], []).append((mean, largest))
                self.assertEqual(conflicts[:5], [], "pixels inside one drawing and outside the other (x, y, ours, chromium)")
                self.assertLessEqual(mean, 32)
                self.assertLessEqual(largest, 128)
        for shape, results in by_shape.items():
            print(f"{shape:48} mean {max(m for m, _ in results):5.2f}  max {max(l for _, l in results):3}")


if __name__ == "__main__":
    unittest.main()
