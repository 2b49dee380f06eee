// GIF files through giflib, one frame at a time (host/animation/animation.h).
//
// The reader walks the file record by record and composes each frame on an
// RGBA canvas as browsers show it: the canvas starts transparent (not the
// background colour the header names), a frame's transparent index shows
// what lies beneath, and the disposal of the frame before (none, keep,
// clear to transparent, restore what was beneath it) applies before the
// next is drawn. It holds the canvas, the canvas beneath a frame that
// restores it, and the current frame's indices, never the whole file.
//
// The writer keeps what a viewer shows after the frames written so far and
// writes each frame as the change from it. A frame read from a GIF keeps its
// rectangle, palette, disposal and every index whose pixel did not change;
// a frame from another kind becomes the rectangle of changed pixels with an
// exact palette when it has at most 255 colours, else a palette chosen by
// median cut (no dithering), so that a conversion to GIF is lossy past 256
// colours a frame. One frame is held back until the next arrives, so that
// the next can ask it to clear what it covers (disposal 2) where a pixel
// must become transparent again.
//
// Loop counts are total plays (0: for ever); the NETSCAPE2.0 extension
// stores repeats after the first play, browsers' reading, and a file
// without it plays once. A read fails as FAILURE_BAD_INPUT, a write as
// FAILURE_CANNOT_WRITE, either as FAILURE_OUT_OF_MEMORY when giflib could
// not allocate.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "host/animation/animation.h"

struct GifColour {
    unsigned char red = 0, green = 0, blue = 0;
    bool operator==(const GifColour &other) const {
        return red == other.red && green == other.green && blue == other.blue;
    }
};

// What the file's header says beyond the canvas's size.
struct GifScreen {
    std::vector<GifColour> palette;  // the global palette; empty when none
    int background = 0;              // the background colour's index in it
};

// One frame as the file gives it: FrameSource::native for a GIF.
struct GifFrame {
    int x = 0, y = 0, width = 0, height = 0;  // within the canvas
    bool interlaced = false;
    int disposal = 0;      // 0 unspecified, 1 keep, 2 clear to transparent, 3 restore what was beneath
    int delay = 0;         // hundredths of a second
    int transparent = -1;  // the transparent index; -1 for none
    bool localPalette = false;
    std::vector<GifColour> palette;      // the one the frame uses, local or global, as many entries as the file has
    std::vector<unsigned char> indices;  // width x height, top row first whatever the file's order
    const GifScreen *screen = nullptr;   // the file's header
};

std::unique_ptr<AnimationReader> NewGifReader();
std::unique_ptr<AnimationWriter> NewGifWriter();

// The frame's pixel at index over the pixel beneath (RGBA, not
// premultiplied): the transparent index shows what is beneath; an index
// past the palette is opaque black, as browsers draw it.
void GifPixelOver(const GifFrame &frame, unsigned char index, const unsigned char *beneath, unsigned char *out);
