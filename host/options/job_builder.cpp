/*
 * Copies a run's ImageOptions and JobFolders, with one input and output path, into a new RoundJob
 * field by field. The corner style is not copied as it stands: PainterFor and CssRadiusOf turn it
 * into the job's painter and CSS radius. Fields set nowhere here keep RoundJob's own defaults.
 */
#include "host/options/job_builder.h"

RoundJob BuildRoundJob(const ImageOptions &options, const JobFolders &folders, const std::string &input,
                       const std::string &output) {
    RoundJob job;
    job.input = input;
    job.output = output;
    job.quality = options.quality;
    job.qualityGiven = options.qualityGiven;
    job.recompress = options.recompress;
    job.lossless = options.lossless;
    job.maxPixels = options.maxPixels;
    job.maxAnimationPixels = options.maxAnimationPixels;
    job.radius = options.settings.radius;
    // The runs write a radius list into the run's settings; one number of
    // pixels is already there.
    if (!IsOneRadiusInPixels(options.radii)) job.radii = options.radii;
    job.outputKind = options.outputKind;
    job.transparent = options.transparent;
    job.settingsDir = folders.settingsDir;
    job.whiteSettingsDir = folders.whiteSettingsDir;
    // The painter and the CSS radius are both derived from the same options.corners.
    job.painter = PainterFor(options.corners);
    job.cssRadius = CssRadiusOf(options.corners, options.settings.radius);
    job.shapes = options.corners.shapes;
    job.background = options.settings.background;
    return job;
}
