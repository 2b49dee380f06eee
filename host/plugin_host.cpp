#include "host/plugin_host.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "host/memory_budget.h"
#include "platform/message_box.h"
#include "plugin/host_interface.h"
#include "settings/settings.h"

// A held row's bytes: the raw row, and the row lent to the plug-in (BGR).
static size_t HeldRowBytes(const PixelFormat &format, int width) {
    return RawRowBytes(format, width) + 3 * static_cast<size_t>(width);
}

bool InitRowBand(RowBand &band, int width, int height, const PixelFormat &format, int radius, bool wholeImage,
                 size_t alsoHeld) {
    band.width = width;
    band.height = height;
    band.format = format;
    band.rawBytes = RawRowBytes(format, width);
    int keep = radius < 0 ? 0 : radius;
    band.topRows = wholeImage || keep > height ? height : keep;
    band.bottomStart = height - keep < band.topRows ? band.topRows : height - keep;
    band.missedRow = -1;
    band.coverage.clear();
    size_t rows = static_cast<size_t>(HeldRowCount(band));
    // The rows held before (a band grown to the whole image) are let go
    // first, so that a job never waits for memory while holding some.
    std::vector<unsigned char>().swap(band.raw);
    std::vector<unsigned char>().swap(band.after);
    ReleaseImageMemory(band.memory.bytes);
    band.memory.bytes = 0;
    size_t bytes = rows * HeldRowBytes(format, width) + alsoHeld;
    if (!ReserveImageMemory(bytes)) return false;
    band.memory.bytes = bytes;
    band.raw.assign(rows * band.rawBytes, 0);
    band.after.assign(rows * 3 * static_cast<size_t>(width), 0);
    return true;
}

size_t WholeRowBandBytes(int width, int height, const PixelFormat &format) {
    return static_cast<size_t>(height) * HeldRowBytes(format, width);
}

int HeldRowCount(const RowBand &band) { return band.topRows + (band.height - band.bottomStart); }

bool HoldsWholeImage(const RowBand &band) { return HeldRowCount(band) == band.height; }

int HeldRowIndex(const RowBand &band, int y) {
    if (y >= 0 && y < band.topRows) return y;
    if (y >= band.bottomStart && y < band.height) return band.topRows + (y - band.bottomStart);
    return -1;
}

unsigned char *HeldRawRow(RowBand &band, int index) { return band.raw.data() + index * band.rawBytes; }

static unsigned char *HeldPixels(std::vector<unsigned char> &rows, const RowBand &band, int index) {
    return rows.data() + 3 * static_cast<size_t>(band.width) * index;
}

void ComposeHeldRow(const RowBand &band, int index, const PixelFormat &out, unsigned char *outRaw) {
    ComposeHeldColumns(band, index, 0, band.width, out, outRaw);
}

void ComposeHeldColumns(const RowBand &band, int index, int first, int count, const PixelFormat &out,
                        unsigned char *outRaw) {
    size_t pixel = static_cast<size_t>(band.width) * index + first;
    const unsigned char *after = band.after.data() + 3 * pixel;
    // A plain RGB row was lent as its exact swap, so a pixel the plug-in left
    // alone swaps back to its own samples: the row is the plug-in's, swapped.
    if (band.coverage.empty() && IsPlainRgb8(band.format) && IsPlainRgb8(out))
        return SwapRedAndBlue(after, count, outRaw);
    const unsigned char *coverage = band.coverage.empty() ? nullptr : band.coverage.data() + pixel;
    // Whole bytes a pixel where first is not 0 (what a JPEG's rows hold): the
    // raw columns start at a byte.
    const unsigned char *raw = band.raw.data() + index * band.rawBytes + RawRowBytes(band.format, first);
    std::vector<unsigned char> lent(3 * static_cast<size_t>(count));
    RawRowToBgr(band.format, raw, count, lent.data());
    ComposeRow(band.format, out, raw, lent.data(), after, count, outRaw, coverage);
}

void LendHeldRows(RowBand &band) {
    for (int i = 0; i < HeldRowCount(band); i++) LentRow(band, i, HeldPixels(band.after, band, i));
}

void LentRow(const RowBand &band, int index, unsigned char *bgr) {
    RawRowToBgr(band.format, band.raw.data() + index * band.rawBytes, band.width, bgr);
}

bool BandChanged(const RowBand &band) {
    size_t bgrBytes = 3 * static_cast<size_t>(band.width);
    std::vector<unsigned char> lent(bgrBytes);
    for (int i = 0; i < HeldRowCount(band); i++) {
        LentRow(band, i, lent.data());
        if (memcmp(lent.data(), band.after.data() + i * bgrBytes, bgrBytes) != 0) return true;
    }
    for (unsigned char share : band.coverage)
        if (share != 255) return true;
    return false;
}

PluginSession &PluginSession::Get() {
    static PluginSession session;
    return session;
}

FilterSettings PluginSession::LoadFrom(const char *dir) {
    std::lock_guard<std::mutex> hold(lock_);
    LoadSettings(dir);
    return g_settings;
}

bool PluginSession::SaveTo(const std::string &dir, const FilterSettings &settings) {
    std::lock_guard<std::mutex> hold(lock_);
    g_settings = settings;
    return SaveSettings(dir.c_str()) != 0;
}

unsigned char *PluginSession::LentPixels(int y, int first, int last) {
    RowBand &band = *band_;
    if (y < 0 || y >= band.height || first < 0 || last >= band.width || first > last) return nullptr;
    int index = HeldRowIndex(band, y);
    if (index < 0) {
        if (band.missedRow < 0) band.missedRow = y;
        return nullptr;
    }
    return HeldPixels(band.after, band, index) + 3 * first;
}

// The callbacks get no context: they reach the band of the running call
// through the session, which holds it for the call's length.
static int FILTER_CDECL BandRowReader(int y, int first, int last, unsigned char *pixels, int) {
    unsigned char *row = PluginSession::Get().LentPixels(y, first, last);
    if (row == nullptr || pixels == nullptr) return 0;
    memcpy(pixels, row, 3 * static_cast<size_t>(last - first + 1));
    return 1;
}

static int FILTER_CDECL BandRowWriter(int y, int first, int last, unsigned char *pixels, int) {
    unsigned char *row = PluginSession::Get().LentPixels(y, first, last);
    if (row == nullptr || pixels == nullptr) return 0;
    memcpy(row, pixels, 3 * static_cast<size_t>(last - first + 1));
    return 1;
}

// The notification is just a value to this host: it takes result 1 as done.
static HWND const kNotifyWindow = reinterpret_cast<HWND>(1);

// The settings file's radius made radius, in the plug-in's own record and
// file format; the file is only written when it holds another. Called with
// the lock held.
static bool SetStoredRadius(const std::string &settingsDir, int radius) {
    LoadSettings(settingsDir.c_str());
    if (g_settings.radius == radius) return true;
    g_settings.radius = radius;
    return SaveSettings(settingsDir.c_str()) == 1;
}

int PluginSession::Run(RowBand &band, const std::string &settingsDir, std::string *message, int radius) {
    ImageArea area = {band.width, band.height};
    RowReader reader = BandRowReader;
    RowWriter writer = BandRowWriter;
    std::lock_guard<std::mutex> hold(lock_);
    // Runs with other radii take turns at the same file under this lock.
    if (radius != kStoredRadius && !SetStoredRadius(settingsDir, radius)) {
        *message = "cannot write the run's settings in " + settingsDir;
        return kSettingsNotWritten;
    }
    // The native MessageBoxA keeps the box's text instead of showing it.
    ForgetLastMessageBox();
    band_ = &band;
    int result = FilterProc(kNotifyWindow, &area, &writer, &reader, settingsDir.c_str());
    band_ = nullptr;
    message->clear();
    char text[1024];
    if (LastMessageBoxText(text, sizeof text)) message->assign(ShiftJisToUtf8(text));
    return result;
}

std::string ShiftJisToUtf8(const std::string &text) {
    iconv_t converter = iconv_open("UTF-8", "CP932");
    if (converter == reinterpret_cast<iconv_t>(-1)) return text;
    std::string utf8;
    std::vector<char> in(text.begin(), text.end());
    char *inPointer = in.data();
    size_t inLeft = in.size();
    char chunk[256];
    while (inLeft > 0) {
        char *outPointer = chunk;
        size_t outLeft = sizeof chunk;
        size_t done = iconv(converter, &inPointer, &inLeft, &outPointer, &outLeft);
        utf8.append(chunk, outPointer - chunk);
        if (done != static_cast<size_t>(-1) || errno == E2BIG) continue;
        utf8 += '?';  // not Shift-JIS: skip one byte and go on
        inPointer++;
        inLeft--;
    }
    iconv_close(converter);
    return utf8;
}
