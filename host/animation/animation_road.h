// The road of an animation (GIF, APNG, animated WebP): read frame by frame,
// the corners painted on every frame's canvas as the still road paints a
// picture of that size, and written frame by frame in the output's kind. A
// failure leaves no output, as on the still road (host/round_file.h).
#pragma once

#include <string>

#include "host/animation/animation.h"
#include "host/codec_table.h"
#include "host/failure.h"
#include "host/round_file.h"

// The codec row of the kind whose animation road reads path (its
// isAnimated says so); null for a still picture, or a file that cannot be
// read, which the still road then reports.
const CodecRow *AnimatedKindOf(const std::string &path);

// What the first read through an animation found: every frame read, so that
// damage fails the file before any output exists, and what must be known
// before the first frame is written.
struct AnimationScan {
    AnimationInfo info;
    int frames = 0;
    ImageMetadata metadata;
};

// Reads the animation at job.input, of row's kind, through once, within
// job.maxPixels and job.maxAnimationPixels.
bool ScanAnimation(const RoundJob &job, const CodecRow &row, AnimationScan *scan, Failure *failure);

// Whether kind writes animations.
bool WritesAnimations(ImageKind kind);

// Rounds every frame of the scanned animation and writes it as out's kind.
// *unchanged: no frame changed, and nothing was written (the caller copies
// the input when the kinds are the same).
bool RoundAnimation(const RoundJob &job, const CodecRow &row, const AnimationScan &scan, ImageKind out,
                    bool *unchanged, Failure *failure);
