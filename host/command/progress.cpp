#include "host/command/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

// Redrawing for every file of a fast batch would cost more than the files;
// a few times a second reads as live.
static const std::chrono::milliseconds kRedrawEvery(100);

static std::string Duration(double seconds) {
    long s = static_cast<long>(seconds + 0.5);
    char text[48];
    if (seconds < 1) snprintf(text, sizeof text, "under 1 s");
    else if (s < 60) snprintf(text, sizeof text, "%ld s", s);
    else if (s < 3600) snprintf(text, sizeof text, "%ld min %02ld s", s / 60, s % 60);
    else snprintf(text, sizeof text, "%ld h %02ld min", s / 3600, s / 60 % 60);
    return text;
}

// The first width characters of text; a UTF-8 character is never cut.
static std::string FirstColumns(const std::string &text, int width) {
    int columns = 0;
    for (size_t i = 0; i < text.size(); i++) {
        bool starts = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (starts && columns++ == width) return text.substr(0, i);
    }
    return text;
}

std::string ProgressLine(int done, int total, const std::string &current, double seconds, int width) {
    std::string line = std::to_string(done) + "/" + std::to_string(total) + " files";
    if (done > 0 && seconds > 0) {
        double rate = done / seconds;
        char text[32];
        snprintf(text, sizeof text, ", %.1f/s", rate);
        line += text;
        if (done < total) line += ", " + Duration((total - done) / rate) + " left";
    }
    if (!current.empty()) line += ": " + current;
    return FirstColumns(line, width);
}

// The terminal's width less one column: a line that fills the last column
// would wrap on some terminals, and \r would then redraw only its end.
static int LineWidth(FILE *err) {
    struct winsize size;
    if (ioctl(fileno(err), TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col - 1;
    return 79;
}

// Short of memory for the line, the status line stays as it was.
static void Draw(Progress &progress) {
    auto now = std::chrono::steady_clock::now();
    double seconds = std::chrono::duration<double>(now - progress.start).count();
    std::string line;
    try {
        line = ProgressLine(progress.done, progress.total, progress.current, seconds, LineWidth(progress.err));
    } catch (const std::bad_alloc &) {
        return;
    }
    fprintf(progress.err, "\r%s\x1b[K", line.c_str());
    fflush(progress.err);
    progress.drawn = true;
    progress.lastDrawn = now;
}

static void Redraw(Progress &progress) {
    if (!progress.shown) return;
    if (progress.drawn && std::chrono::steady_clock::now() - progress.lastDrawn < kRedrawEvery) return;
    Draw(progress);
}

static void Clear(Progress &progress) {
    if (!progress.drawn) return;
    fputs("\r\x1b[K", progress.err);
    progress.drawn = false;
}

void StartProgress(Progress &progress, FILE *err, int total, bool show) {
    progress = Progress();
    progress.err = err;
    progress.total = total;
    progress.shown = show && isatty(fileno(err));
    progress.start = std::chrono::steady_clock::now();
    if (progress.shown) Draw(progress);
}

void ProgressFileBegun(Progress &progress, const std::string &name) {
    progress.current = name;
    Redraw(progress);
}

void ProgressFileDone(Progress &progress) {
    progress.done++;
    Redraw(progress);
}

void ProgressMessage(Progress &progress, const char *line) {
    bool drawn = progress.drawn;
    Clear(progress);
    fputs(line, progress.err);
    fflush(progress.err);
    if (drawn) Draw(progress);
}

void FinishProgress(Progress &progress) {
    Clear(progress);
    fflush(progress.err);
}
