"""roundcorners serve and animations (GIF, APNG, animated WebP): an animated
body is answered in kind, with the command line's bytes; format=auto answers
animated WebP where Accept takes it, else the input's own kind; a still
format takes the first frame; damage and --max-animation-pixels are 422.
The animations are made, and the answers read, with PIL."""
import io
import os
import shutil
import tempfile
import unittest

from PIL import Image, ImageSequence

from tests.serve.serve_test import Service, curl, run_cli

FRAMES, WIDTH, HEIGHT = 4, 48, 32


def make(path, kind):
    frames = []
    for i in range(FRAMES):
        frame = Image.new("RGB", (WIDTH, HEIGHT), (40 + 40 * i, 90, 160))
        frame.paste((230, 200, 30), (4 + 8 * i, 10, 16 + 8 * i, 22))
        frames.append(frame)
    options = {"save_all": True, "append_images": frames[1:], "duration": 60, "loop": 0}
    if kind == "WEBP":
        options["lossless"] = True
    frames[0].save(path, format=kind, **options)


def shown(body):
    """The answer as PIL shows it: the number of frames and the first
    frame's top-left pixel."""
    image = Image.open(io.BytesIO(body))
    frames = [frame.convert("RGB") for frame in ImageSequence.Iterator(image)]
    return image.format, len(frames), frames[0].getpixel((0, 0))


class AnimationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="serve-animations-")
        cls.paths = {}
        for kind, name in (("GIF", "pan.gif"), ("WEBP", "pan.webp"), ("PNG", "pan.png")):
            cls.paths[kind] = os.path.join(cls.dir, name)
            make(cls.paths[kind], kind)
        cls.damaged = os.path.join(cls.dir, "damaged.gif")
        with open(cls.paths["GIF"], "rb") as f:
            whole = f.read()
        with open(cls.damaged, "wb") as f:
            f.write(whole[:len(whole) * 2 // 3])
        cls.service = Service("--max-animation-pixels", str(FRAMES * WIDTH * HEIGHT))

    @classmethod
    def tearDownClass(cls):
        status = cls.service.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)
        assert status == 0, "the service ended with status %d" % status

    def post(self, query, path, *args):
        return curl(self.service.url("/round" + query), *args, data=path)

    def test_an_animation_is_answered_in_kind_with_the_command_lines_bytes(self):
        for kind, media, extension in (("GIF", "image/gif", ".gif"), ("WEBP", "image/webp", ".webp"),
                                       ("PNG", "image/png", ".png")):
            with self.subTest(kind=kind):
                answer = self.post("?radius=10&background=203040", self.paths[kind])
                self.assertEqual(answer.status, 200, answer.text())
                self.assertEqual(answer.headers["content-type"], media)
                self.assertEqual(shown(answer.body), (kind, FRAMES, (0x20, 0x30, 0x40)))
                out = os.path.join(self.dir, "cli" + extension)
                run_cli([self.paths[kind], "--settings-dir", os.path.join(self.dir, "none"), "--radius", "10",
                         "--background", "#203040", "-o", out])
                with open(out, "rb") as f:
                    self.assertEqual(answer.body, f.read())

    def test_format_auto_keeps_an_animation_animated(self):
        cases = [
            ("GIF", "image/avif,image/webp,*/*", "image/webp", "WEBP", FRAMES),
            ("GIF", "image/avif,image/png,*/*", "image/gif", "GIF", FRAMES),
            ("PNG", "image/avif,*/*", "image/png", "PNG", FRAMES),
            ("WEBP", "image/avif,image/webp", "image/webp", "WEBP", FRAMES),
        ]
        for kind, accept, media, format, frames in cases:
            with self.subTest(kind=kind, accept=accept):
                answer = self.post("?format=auto&radius=10", self.paths[kind], "-H", "Accept: " + accept)
                self.assertEqual(answer.status, 200, answer.text())
                self.assertEqual(answer.headers["content-type"], media)
                self.assertEqual(shown(answer.body)[:2], (format, frames))

    def test_a_still_format_takes_the_first_frame(self):
        answer = self.post("?format=jpeg&radius=10", self.paths["GIF"])
        self.assertEqual(answer.status, 200, answer.text())
        self.assertEqual(answer.headers["content-type"], "image/jpeg")
        self.assertEqual(shown(answer.body)[:2], ("JPEG", 1))

    def test_damage_and_the_animation_limit_are_422(self):
        answer = self.post("?radius=10", self.damaged)
        self.assertEqual(answer.status, 422)
        self.assertIn("damaged GIF", answer.text())
        bigger = os.path.join(self.dir, "bigger.gif")
        make(bigger, "GIF")
        image = Image.open(bigger)
        frames = [frame.copy() for frame in ImageSequence.Iterator(image)]
        frames[0].save(bigger, save_all=True, append_images=frames[1:] + frames[:1], duration=60, loop=0)
        answer = self.post("?radius=10", bigger)
        self.assertEqual(answer.status, 422)
        self.assertIn("more than --max-animation-pixels %d" % (FRAMES * WIDTH * HEIGHT), answer.text())

    def test_a_tiny_gif_asking_for_a_huge_canvas_is_refused_by_the_memory_budget(self):
        # 49 bytes: a 6000 x 6000 canvas (within --max-pixels, within the
        # animation limit as one frame) and one frame of one pixel. Each
        # canvas held for it would be 144 MB.
        small = os.path.join(self.dir, "huge-canvas.gif")
        with open(small, "wb") as f:
            f.write(b"GIF89a" + (6000).to_bytes(2, "little") * 2 + b"\x80\x00\x00" + b"\x00\x00\x00\xff\xff\xff"
                    + b"\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b")
        service = Service("--memory-budget", "64000000")
        try:
            answer = curl(service.url("/round?radius=10"), data=small)
        finally:
            self.assertEqual(service.stop(), 0)
        self.assertEqual(answer.status, 422, answer.text())
        self.assertIn("6000 x 6000 canvas needs more than the memory budget", answer.text())
