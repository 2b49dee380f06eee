// The status line of a batch on a terminal: files done of the total, the
// file begun last, files per second and the time left, redrawn in place on
// stderr and cleared at the end. Messages about files are printed through it
// so that they get lines of their own instead of garbling the status line.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

struct Progress {
    FILE *err = nullptr;
    bool shown = false;    // drawing at all: a batch, on a terminal, not --quiet
    bool drawn = false;    // a status line is on the screen now
    int total = 0, done = 0;
    std::string current;   // the file begun last
    std::chrono::steady_clock::time_point start, lastDrawn;
};

// The status line for done of total files after seconds, at most width
// columns (counting UTF-8 characters), without a newline.
std::string ProgressLine(int done, int total, const std::string &current, double seconds, int width);

// Shows a status line on err when show is true and err is a terminal.
void StartProgress(Progress &progress, FILE *err, int total, bool show);
void ProgressFileBegun(Progress &progress, const std::string &name);
void ProgressFileDone(Progress &progress);
// Prints line (ending in a newline) on a line of its own, the status line
// redrawn below it.
void ProgressMessage(Progress &progress, const char *line);
// Clears the status line.
void FinishProgress(Progress &progress);
