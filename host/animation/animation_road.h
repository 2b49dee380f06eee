// The road of an animation (GIF, APNG, animated WebP): read frame by frame,
// the corners painted on every frame's canvas as the still road paints a
// picture of that size, and written frame by frame in the output's kind. A
// failure leaves no output, as on the still road (host/round_file.h).
#pragma once

#include <memory>
#include <string>

#include "host/animation/animation.h"
#include "host/codec_table.h"
#include "host/failure.h"
#include "host/round_file.h"

// The codec row of the kind whose animation road reads path (its
// isAnimated says so); null for a still picture, or a file that cannot be
// read, which the still road then reports.
const CodecRow *AnimatedKindOf(const std::string &path);

// One read through the animation: the file, declared first so that it is
// closed after the reader that reads it.
struct OpenAnimation {
    OwnedFile file;
    std::unique_ptr<AnimationReader> reader;
};

// What must be known before the first frame is written: the header, the
// number of frames and the metadata. Where the reader knows them at Open
// (AnimationReader::MetadataBeforeFrames), that read is kept open for
// RoundAnimation, no frame read yet; else every frame was read once, so
// that damage fails the file before any output exists.
struct AnimationScan {
    AnimationInfo info;
    int frames = 0;
    ImageMetadata metadata;
    OpenAnimation open;  // a reader at the first frame, or none
};

// Reads the header of the animation at job.input, of row's kind, and, where
// the reader does not know the frames and the metadata from it, reads it
// through once, within job.maxPixels and job.maxAnimationPixels.
bool ScanAnimation(const RoundJob &job, const CodecRow &row, AnimationScan *scan, Failure *failure);

// Whether kind writes animations.
bool WritesAnimations(ImageKind kind);

// Rounds every frame of the scanned animation and writes it as out's kind
// (reading it with the scan's reader when it kept one open, which it takes).
// *unchanged: no frame changed, and nothing was written (the caller copies
// the input when the kinds are the same).
bool RoundAnimation(const RoundJob &job, const CodecRow &row, AnimationScan *scan, ImageKind out,
                    bool *unchanged, Failure *failure);
