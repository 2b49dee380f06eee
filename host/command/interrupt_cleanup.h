// What the program does on a signal: an interrupt (SIGINT, SIGTERM, SIGHUP,
// or SIGPIPE when the reader of a pipe goes away) removes the temporaries
// noted in host/temporary_files.h before the process ends as the signal
// would have ended it. For the program only: tests calling the command
// in-process keep their own signal handling.
#pragma once

void RemoveTemporariesOnInterrupt(void);
// A write past the file-size limit (ulimit -f) fails with EFBIG, reported
// like a full disk, instead of SIGXFSZ ending the process with its
// temporaries left behind and the rest of the batch not done.
void FailWritesPastTheFileSizeLimit(void);
