"""Corners as CSS draws them, through the command and the service: black
pictures rounded by `roundcorners --radius ... --corner-shape ...` over
white, set beside chromium's screenshot of black elements with the same
border-radius and corner-shape on a white page (as corner_shape_test.py sets
the geometry alone beside it), and the service's answers to the same
requests against the command's bytes.

  ROUNDCORNERS_BUILD_DIR   the build folder holding host/roundcorners
  CORNER_SHAPE_KEEP        a folder to keep the page, screenshot and results in
"""

import os
import shutil
import subprocess
import tempfile
import unittest
import urllib.error
import urllib.parse
import urllib.request

from PIL import Image

from tests.browser.corner_shape_test import (BUILD_DIR, CHROMIUM, compare, layout, page_html, screenshot,
                                             work_folder)
from tests.serve.serve_test import Service

PROGRAM = os.path.join(BUILD_DIR, "host", "roundcorners")

# name, width, height, the command's --radius, the page's border-radius (None:
# the same), the command's --corner-shape (None: --edge css instead, the
# page's shape round): each keyword, elliptical radii, radii scaled down
# together, CSS's percentages (of the width and of the height), max, a
# corner per shape, fractions, a plain radius drawn with --edge css, and
# concave corners facing each other, shrunk as the browser shrinks them.
CASES = [
    ("edge_css_plain", 120, 90, "24", "24px", None),
    ("edge_css_percent", 140, 90, "20%", None, None),
    ("edge_css_per_corner", 150, 100, "40,0,20,10", "40px 0 20px 10px", None),
    ("round_elliptic", 160, 100, "60px 20px / 30px 50px", None, "round"),
    ("round_overlapping", 150, 100, "100 80 60 120", "100px 80px 60px 120px", "round"),
    ("round_percent_over_100", 140, 90, "70% 50% / 60% 60%", None, "round"),
    ("round_max", 160, 100, "max", "50px", "round"),
    ("squircle", 120, 120, "40", "40px", "squircle"),
    ("squircle_fractional", 101, 77, "33.5px 12.25px / 20.5px", None, "squircle"),
    ("bevel", 120, 90, "30px 50px", None, "bevel"),
    ("bevel_elliptic_percent", 150, 100, "40% / 30%", None, "bevel"),
    ("scoop", 120, 120, "30", "30px", "scoop"),
    ("scoop_elliptic", 160, 100, "50px / 30px", None, "scoop"),
    ("notch", 120, 100, "25px 15px / 20px", None, "notch"),
    ("notch_percent", 120, 80, "30%", None, "notch"),
    ("square", 100, 100, "30", "30px", "square"),
    ("superellipse_half", 130, 110, "45", "45px", "superellipse(0.5)"),
    ("superellipse_minus_two", 130, 110, "45px", None, "superellipse(-2)"),
    ("mix_four_shapes", 160, 120, "40px 30px 50px 20px / 30px 40px 20px 50px", None,
     "round scoop bevel squircle"),
    ("mix_two_shapes", 140, 100, "35", "35px", "scoop superellipse(1.5)"),
    ("mix_overlapping", 150, 150, "50%", None, "notch superellipse(3) scoop superellipse(-0.5)"),
    ("scoops_facing", 200, 150, "80% 0 80% 0", None, "scoop"),
    ("notch_facing_scoop", 200, 150, "60% 0 80% 0", None, "notch round scoop"),
]


def black_png(path, width, height):
    Image.new("RGB", (width, height), (0, 0, 0)).save(path)


def command_arguments(radius, shape):
    return ["--radius", radius] + (["--corner-shape", shape] if shape else ["--edge", "css"])


def run_command(folder, args, expect=0):
    """roundcorners with the settings in folder (so the defaults), its result."""
    env = dict(os.environ, XDG_CONFIG_HOME=folder, HOME=folder)
    result = subprocess.run([PROGRAM, *args, "--settings-dir", os.path.join(folder, "settings")], env=env,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == expect, (args, result.returncode, result.stderr)
    return result


def page_cases():
    """The cases as corner_shape_test's page writes them."""
    return [(name, width, height, page or radius, shape or "round")
            for name, width, height, radius, page, shape in CASES]


@unittest.skipIf(CHROMIUM is None, "chromium is not installed (scripts/install-deps.sh installs it)")
class CommandAgainstChromiumTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.access(PROGRAM, os.X_OK), PROGRAM + " is not built")
        self.folder = work_folder(self, "corner-command-")

    def rounded(self, case):
        name, width, height, radius, _, shape = case
        source, result = (os.path.join(self.folder, name + suffix) for suffix in ("-in.png", ".png"))
        black_png(source, width, height)
        run_command(self.folder, [source, "-o", result, "--background", "FFFFFF", *command_arguments(radius, shape)])
        ours = Image.open(result)
        self.assertEqual(ours.size, (width, height))
        return ours.convert("L")

    def test_the_commands_corners_match_chromium(self):
        cases = page_cases()
        places, size = layout(cases)
        html_path = os.path.join(self.folder, "page.html")
        with open(html_path, "w") as page:
            page.write(page_html(cases, places))
        png_path = os.path.join(self.folder, "page.png")
        screenshot(html_path, png_path, size, self.folder)
        shot = Image.open(png_path).convert("L")
        self.assertEqual(shot.size, size, "the screenshot is not the window's size")
        by_shape = {}
        for case, (x, y) in zip(CASES, places):
            name, width, height = case[0], case[1], case[2]
            with self.subTest(case=name):
                ours = self.rounded(case)
                theirs = shot.crop((x, y, x + width, y + height))
                self.assertEqual(ours.getpixel((width // 2, height // 2)), 0, "the picture's middle changed")
                conflicts, mean, largest, edge = compare(ours, theirs)
                print(f"{name:28} edge pixels {edge:5}  mean {mean:5.2f}  max {largest:3}  "
                      f"inside/outside conflicts {len(conflicts)}")
                by_shape.setdefault(case[5] or "--edge css", []).append((mean, largest))
                self.assertEqual(conflicts[:5], [],
                                 "pixels inside one drawing and outside the other (x, y, ours, chromium)")
                self.assertLessEqual(mean, 32)
                self.assertLessEqual(largest, 128)
        for shape, results in by_shape.items():
            print(f"{shape:48} mean {max(m for m, _ in results):5.2f}  max {max(l for _, l in results):3}")


def post(service, query, body):
    request = urllib.request.Request(service.url("/round?" + query), data=body, method="POST")
    try:
        with urllib.request.urlopen(request, timeout=60) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


class ServiceAgainstCommandTest(unittest.TestCase):
    """The service's parameters give the command's bytes, and bad values
    400 with the command's words; no browser needed."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="corner-service-")
        cls.service = Service()

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        shutil.rmtree(cls.folder, True)

    # query as sent, the command's arguments for the same: "/" literal and
    # as %2F, '+' for a space, per-corner shapes, --edge css, transparency,
    # and a JPEG answer.
    SAME_BYTES = [
        ("radius=60+20/30+50&corner-shape=bevel", ["--radius", "60 20 / 30 50", "--corner-shape", "bevel"], ".png"),
        ("radius=40%2F25%25&corner-shape=scoop+round", ["--radius", "40 / 25%", "--corner-shape", "scoop round"],
         ".png"),
        ("radius=24&edge=css&background=203040", ["--radius", "24", "--edge", "css", "--background", "203040"],
         ".png"),
        ("radius=max&corner-shape=superellipse(-2)&transparent=1",
         ["--radius", "max", "--corner-shape", "superellipse(-2)", "--transparent"], ".png"),
        ("radius=30/20&corner-shape=squircle&format=jpeg", ["--radius", "30 / 20", "--corner-shape", "squircle"],
         ".jpg"),
    ]

    def test_the_service_answers_the_commands_bytes(self):
        source = os.path.join(self.folder, "in.png")
        Image.radial_gradient("L").resize((160, 100)).convert("RGB").save(source)
        with open(source, "rb") as file:
            body = file.read()
        for query, args, extension in self.SAME_BYTES:
            with self.subTest(query=query):
                result = os.path.join(self.folder, "out" + extension)
                run_command(self.folder, [source, "-o", result, *args])
                with open(result, "rb") as file:
                    expected = file.read()
                status, answer = post(self.service, query, body)
                self.assertEqual(status, 200, answer[:200])
                self.assertTrue(answer == expected, "the service's bytes differ from the command's")

    # query, command arguments, the words both say.
    REFUSED = [
        ("radius=10/5/2&corner-shape=round", ["--radius", "10/5/2", "--corner-shape", "round"],
         "--radius wants at most one '/' between horizontal and vertical radii, not '10/5/2'"),
        ("radius=10.5", ["--radius", "10.5"],
         "--radius wants 1 to 4 values, each pixels, max or N% up to 100% (40, 40,0 or max,max,0,0), not '10.5'"),
        ("corner-shape=oval", ["--corner-shape", "oval"],
         "--corner-shape wants round, squircle, bevel, scoop, notch, square or superellipse(K), not 'oval'"),
        ("corner-shape=superellipse(x)", ["--corner-shape", "superellipse(x)"],
         "--corner-shape wants a number, infinity or -infinity in superellipse(), not 'x'"),
        ("corner-shape=round+round+round+round+round", ["--corner-shape", "round round round round round"],
         "--corner-shape wants 1 to 4 shapes, not 5 in 'round round round round round'"),
    ]

    def test_bad_values_are_refused_with_the_commands_words(self):
        source = os.path.join(self.folder, "small.png")
        black_png(source, 40, 30)
        with open(source, "rb") as file:
            body = file.read()
        for query, args, words in self.REFUSED:
            with self.subTest(query=query):
                result = run_command(self.folder, [source, "-o", os.path.join(self.folder, "x.png"), *args], expect=2)
                self.assertIn(words, result.stderr)
                status, answer = post(self.service, query, body)
                self.assertEqual(status, 400)
                self.assertIn(words, answer.decode())
        status, answer = post(self.service, "edge=round", body)
        self.assertEqual((status, answer.decode().strip()), (400, "edge wants plugin or css, not 'round'"))


if __name__ == "__main__":
    unittest.main()
