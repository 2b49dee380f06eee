"""Animations for tests/host/animation_test.cpp, made and read with PIL, which
shares no code with roundcorners.

  animation_frames.py make KIND PATH WIDTH HEIGHT FRAMES LOOP ALPHA
      KIND: gif, png (APNG), webp (lossless) or webp-lossy. Frame i is a
      gradient with a square moving across it, 40 ms + 10 ms x i on screen;
      ALPHA 1 gives every frame a transparent stripe. Few colours, so that a
      GIF's palette has room left.
  animation_frames.py read PATH DIR
      Writes DIR/info ("WIDTH HEIGHT PLAYS FRAMES", then each frame's delay
      in ms, one a line; PLAYS is how many times a browser plays it, 0 for
      ever) and DIR/N.rgba, frame N as a viewer shows it: the whole
      canvas, 8-bit RGBA.
"""
import os
import sys

from PIL import Image, ImageSequence


def frame(i, width, height, alpha):
    image = Image.new("RGBA", (width, height))
    pixels = image.load()
    for y in range(height):
        for x in range(width):
            pixels[x, y] = (40 + (x * 8 // width) * 20, 60 + (y * 6 // height) * 25, 120, 255)
    side = max(4, height // 3)
    left = (i * 7) % max(1, width - side)
    for y in range(height // 3, height // 3 + side):
        for x in range(left, left + side):
            pixels[x, y] = (230, 200 - 30 * (i % 4), 30, 255)
    if alpha:
        for y in range(height):
            pixels[width // 2, y] = (0, 0, 0, 0)
    return image


def make(kind, path, width, height, count, loop, alpha):
    frames = [frame(i, width, height, alpha) for i in range(count)]
    durations = [40 + 10 * i for i in range(count)]
    options = {"save_all": True, "append_images": frames[1:], "duration": durations, "loop": loop}
    if kind == "gif":
        options["disposal"] = 1
        if alpha:
            options["transparency"] = 0
        frames = [f.convert("RGBA") for f in frames]
        frames[0].save(path, format="GIF", **options)
    elif kind == "png":
        frames[0].save(path, format="PNG", **options)
    else:
        frames[0].save(path, format="WEBP", lossless=kind == "webp", quality=70, **options)


def webp_delays(path):
    """Each ANMF chunk's duration: PIL 9 gives each WebP frame its
    predecessor's."""
    data = open(path, "rb").read()
    delays, at = [], 12
    while at + 8 <= len(data):
        size = int.from_bytes(data[at + 4:at + 8], "little")
        if data[at:at + 4] == b"ANMF":
            delays.append(int.from_bytes(data[at + 20:at + 23], "little"))
        at += 8 + size + (size & 1)
    return delays


def read(path, out):
    image = Image.open(path)
    delays = []
    for i, shown in enumerate(ImageSequence.Iterator(image)):
        delays.append(shown.info.get("duration", 0))
        with open(os.path.join(out, "%d.rgba" % i), "wb") as f:
            f.write(shown.convert("RGBA").tobytes())
    if image.format == "WEBP" and getattr(image, "is_animated", False):
        delays = webp_delays(path)
    # A GIF's loop count is how many times it plays again (none without one);
    # APNG's and WebP's how many times it plays.
    plays = image.info.get("loop")
    if image.format == "GIF":
        plays = 1 if plays is None else 0 if plays == 0 else plays + 1
    with open(os.path.join(out, "info"), "w") as f:
        f.write("%d %d %d %d\n" % (image.width, image.height, plays if plays is not None else 1, len(delays)))
        for delay in delays:
            f.write("%d\n" % round(delay))


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2], sys.argv[3], *[int(a) for a in sys.argv[4:9]])
    else:
        read(sys.argv[2], sys.argv[3])
