// The host side of the plug-in contract for the command-line host: the rows
// of one image that a run may touch, lent to FilterProc through the host's
// RowReader and RowWriter.
//
// A run reads and writes only the top R and the bottom R rows of the area, so
// the host keeps just those (all rows when the image has 2R or fewer), and
// its peak memory grows with R times the width, not with the image.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "host/memory_budget.h"
#include "host/pixel_format.h"
#include "settings/settings.h"

struct RowBand {
    int width = 0;        // pixels
    int height = 0;       // rows of the whole image
    int topRows = 0;      // held: rows 0 to topRows - 1 ...
    int bottomStart = 0;  // ... and rows bottomStart to height - 1
    PixelFormat format;   // of the raw rows
    size_t rawBytes = 0;  // bytes of one raw row
    // The held rows, top to bottom: the file's samples, and the blue, green,
    // red row the plug-in was lent, as it left it. The row as it was lent is
    // not kept: it is the file's samples made blue, green, red again
    // (LentRow), which costs less than holding it.
    std::vector<unsigned char> raw, after;
    // Transparent corners only (host/transparent.h): each held pixel's share
    // of image in its result, 255 for all of it, one byte a pixel; empty
    // otherwise.
    std::vector<unsigned char> coverage;
    int missedRow = -1;   // the first row the plug-in asked for that is not held
    MemoryReservation memory;  // the held rows' share of the memory budget
};

// Prepares band to hold the rows a run of the given radius may touch, or all
// rows when wholeImage. The rows are not filled. alsoHeld is what the job
// holds besides, for as long as the band (a JPEG's coefficients, in bytes):
// it is reserved with the rows, as one reservation, so that a job never waits
// for memory while holding some. Returns false when it passes the memory
// budget; throws std::bad_alloc when the memory is not to be had.
bool InitRowBand(RowBand &band, int width, int height, const PixelFormat &format, int radius, bool wholeImage,
                 size_t alsoHeld = 0);
// The bytes InitRowBand reserves for a band of every row of a picture of
// width x height in format: the most a band of it holds.
size_t WholeRowBandBytes(int width, int height, const PixelFormat &format);
int HeldRowCount(const RowBand &band);
bool HoldsWholeImage(const RowBand &band);
// The held row's index in the band, or -1 when row y is not held.
int HeldRowIndex(const RowBand &band, int y);
unsigned char *HeldRawRow(RowBand &band, int index);
// Fills the rows lent to the plug-in from the raw rows, once they are all
// decoded; again, to lend them afresh for another run.
void LendHeldRows(RowBand &band);
// The held row as the plug-in is lent it, before its run: 3 * width bytes.
void LentRow(const RowBand &band, int index, unsigned char *bgr);
// Whether the plug-in changed a held pixel, or left one less than opaque.
bool BandChanged(const RowBand &band);
// The held row's output row in out's format, with the plug-in's changes.
void ComposeHeldRow(const RowBand &band, int index, const PixelFormat &out, unsigned char *outRaw);
// Pixels first to first + count - 1 of it, as ComposeHeldRow gives them, at
// outRaw (out: a format of whole bytes a pixel).
void ComposeHeldColumns(const RowBand &band, int index, int first, int count, const PixelFormat &out,
                        unsigned char *outRaw);

// The radius the settings file in the run's folder already holds.
const int kStoredRadius = -1;
// PluginSession::Run's result when the run's settings file could not be
// written, so the plug-in never ran; FilterProc itself returns 1 or 0.
const int kSettingsNotWritten = -1;

// The plug-in's process-wide state, owned in one place: its module-wide
// settings record (g_settings), which its settings files are loaded into and
// saved from, the message box the platform layer records, and the band its
// row callbacks reach. Its host contract is one call at a time, and the
// service runs requests on several threads, the command line a batch's files:
// every exchange with the plug-in goes through the process's one session,
// under its lock.
class PluginSession {
  public:
    // The plug-in's state is the process's, and so is its session.
    static PluginSession &Get();
    PluginSession(const PluginSession &) = delete;
    PluginSession &operator=(const PluginSession &) = delete;

    // The settings the plug-in loads from the file in dir (ending in '/'):
    // its defaults for null, or where there is no file it can read.
    FilterSettings LoadFrom(const char *dir);
    // Saves settings as the plug-in's file in dir (ending in '/'). False,
    // with errno saying why, when it cannot.
    bool SaveTo(const std::string &dir, const FilterSettings &settings);
    // Runs FilterProc over the band with the settings in settingsDir (ending
    // in '/'). A radius other than kStoredRadius is written into the settings
    // file first, inside the same call, so settingsDir must be the run's
    // private folder. Returns its result; on a refusal, *message is the
    // plug-in's message box text in UTF-8 (empty when it showed none).
    // kSettingsNotWritten, with *message saying so, when that file could not
    // be written.
    int Run(RowBand &band, const std::string &settingsDir, std::string *message, int radius);
    // For the row callbacks of the running call: the columns first to last
    // of row y, or null for a row the plug-in may not touch (outside the
    // area: changes nothing) or one the band does not hold (noted, so that
    // the caller can run again over the whole image).
    unsigned char *LentPixels(int y, int first, int last);

  private:
    PluginSession() = default;
    std::mutex lock_;
    RowBand *band_ = nullptr;  // the band of the running call
};

// Shift-JIS (code page 932) text as UTF-8; bytes that are no Shift-JIS come
// out as '?'.
std::string ShiftJisToUtf8(const std::string &text);
