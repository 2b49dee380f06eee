// A batch of files through the plug-in, several at a time: each file is read,
// rounded and written on a worker thread, the plug-in runs one at a time, and
// every output is byte for byte what the files one after another give.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "host/round_file.h"

struct BatchFile {
    std::string input;   // the path read (for standard input, the copy kept of it)
    std::string output;  // the destination; the input itself in place
    std::string name;    // the file as messages name it
    std::string outputName;  // the output as messages name it, when not by its path
};

// The number of files at a time when -j is not given: the machine's cores.
int DefaultJobs(void);

// Rounds each file with base's settings and quality, jobs files at a time.
// Before any work, a file whose output is another file's input is refused,
// and so is that other file: nothing of either is written.
// A file whose output an earlier file of the batch has written is refused
// rather than overwriting that result (or rounding a file twice), and files
// naming one output wait for each other, so that which one wins never
// depends on timing. Messages are one whole line per failed file,
// "roundcorners: NAME: what is wrong", or per file done with a note
// (host/round_file.h), in the files' order whatever order
// they finish in. A status line is drawn on err when showProgress and err is
// a terminal. Returns the number of files that failed.
int RoundBatch(const std::vector<BatchFile> &files, const RoundJob &base, int jobs, bool showProgress, FILE *err);
