// The MCUs of a sequential scan in order, with its restart markers, as
// libjpeg's decoder walks them (decode_mcu, process_restart): every walk over
// the scan copy's MCUs, whether it reads, codes, checks or rewrites them, goes
// through WalkMcus, so that where a restart comes, which marker it is and
// that the DC predictors start again after it are said once.
#pragma once

#include <cstring>

#include "host/jpeg/jpeg_library.h"

namespace scan_copy {

// The scan's MCUs, row by row, and its restart interval: a restart marker
// (RST0 to RST7 in turn) comes before every restartInterval-th MCU.
struct McuLayout {
    int mcusPerRow = 0, mcuCount = 0;
    int restartInterval = 0;  // MCUs; 0: no restarts

    bool RestartBefore(int mcu) const { return restartInterval > 0 && mcu > 0 && mcu % restartInterval == 0; }
    // The marker before mcu, one RestartBefore holds for.
    int RestartMarker(int mcu) const { return JPEG_RST0 + ((mcu / restartInterval - 1) & 7); }
    // The first MCU after first and before end that a restart precedes; end
    // when none does.
    int FirstRestartWithin(int first, int end) const {
        if (restartInterval == 0) return end;
        int next = (first / restartInterval + 1) * restartInterval;
        return next < end ? next : end;
    }
};

// The DC predictors of a walk, by the component's place in the scan: those
// of the input's data as it is decoded, and those of the data coded. Both
// start again from zero after a restart.
struct DcPredictors {
    int read[MAX_COMPS_IN_SCAN] = {};
    int coded[MAX_COMPS_IN_SCAN] = {};
    void Zero() {
        memset(read, 0, sizeof read);
        memset(coded, 0, sizeof coded);
    }
};

// An MCU, and its row and column of MCUs.
struct McuAt {
    int mcu, row, column;
};

// What a walk does; a step overrides what it needs:
// - Before(mcu): at each MCU, before its restart marker if it has one;
// - Restart(marker): where a restart marker comes (false stops the walk);
// - Mcu(at): the MCU itself (false stops the walk).
struct McuSteps {
    void Before(int) {}
    bool Restart(int) { return true; }
};

// Walks MCUs first to end - 1. restartAtFirst: whether the walk handles a
// restart before first (false where the walk starts past that marker, as a
// decode that resumes from a noted position does). False as soon as a step
// is.
template <class Steps>
bool WalkMcus(const McuLayout &layout, int first, int end, bool restartAtFirst, DcPredictors &predictors,
              Steps &steps) {
    for (int mcu = first; mcu < end; mcu++) {
        steps.Before(mcu);
        if ((restartAtFirst || mcu > first) && layout.RestartBefore(mcu)) {
            if (!steps.Restart(layout.RestartMarker(mcu))) return false;
            predictors.Zero();
        }
        if (!steps.Mcu(McuAt{mcu, mcu / layout.mcusPerRow, mcu % layout.mcusPerRow})) return false;
    }
    return true;
}

}  // namespace scan_copy
