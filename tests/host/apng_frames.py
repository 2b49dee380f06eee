"""Reads an animated PNG with PIL, frame by frame, for the host's tests: the
frame count, the loop count, each frame's duration in milliseconds and each
composed frame as 8-bit RGBA, written to OUT as text lines and raw bytes.
A default image that is no frame of the animation is left out, as a viewer
that plays the animation leaves it out."""
import sys

from PIL import Image, ImageSequence


def main(path, out_path):
    with Image.open(path) as image, open(out_path, "wb") as out:
        skip = 1 if getattr(image, "default_image", False) else 0
        frames = getattr(image, "n_frames", 1) - skip
        out.write(b"frames=%d loop=%d size=%dx%d\n"
                  % (frames, image.info.get("loop", -1), image.width, image.height))
        for index, frame in enumerate(ImageSequence.Iterator(image)):
            if index < skip:
                continue
            out.write(b"duration=%r\n" % float(frame.info.get("duration", 0)))
            out.write(frame.convert("RGBA").tobytes())


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
