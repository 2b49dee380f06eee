#include "host/command/batch.h"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "host/command/progress.h"
#include "host/memory_budget.h"

enum FileState { FILE_WAITING, FILE_RUNNING, FILE_DONE };

struct Batch {
    const std::vector<BatchFile> *files = nullptr;
    const RoundJob *base = nullptr;
    std::vector<int> sameOutputBefore;  // the last earlier file with the same output, or -1
    std::vector<FileState> state;
    std::vector<std::string> messages;  // "" for a file that was done without a note
    std::vector<char> outOfMemory;      // the file failed for want of memory, with no room for its message
    std::vector<char> written;          // the file's output was written
    std::vector<std::string> outputIdentity;  // FileIdentity of each output
    std::vector<std::string> refusal;   // why a file is refused before any work, or ""
    size_t next = 0;                    // the next file to begin
    size_t printed = 0;                 // files whose message is out
    int failed = 0;
    std::mutex lock;
    std::condition_variable fileDone;
    Progress progress;
};

int DefaultJobs(void) {
    unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<int>(cores);
}

// The file a path names, so that two spellings of one file (a/x.png and
// ./a/x.png, a link, a hard link) count as one: its device and inode when it
// exists, else its folder's real path and its name.
static std::string FileIdentity(const std::string &path) {
    struct stat status;
    if (stat(path.c_str(), &status) == 0)
        return "inode " + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    char *real = realpath(dir.c_str(), nullptr);
    if (real == nullptr) return "name " + path;
    std::string identity = "name " + std::string(real) + "/" + name;
    free(real);
    return identity;
}

static void LinkSameOutputs(Batch &batch) {
    std::map<std::string, int> last;
    const std::vector<BatchFile> &files = *batch.files;
    batch.sameOutputBefore.assign(files.size(), -1);
    for (size_t i = 0; i < files.size(); i++) {
        auto found = last.emplace(batch.outputIdentity[i], static_cast<int>(i));
        if (!found.second) {
            batch.sameOutputBefore[i] = found.first->second;
            found.first->second = static_cast<int>(i);
        }
    }
}

// Before any work: a file whose output is another file's input would
// overwrite that input before it is read (x.png and sub/x.png with --out-dir
// sub), or leave the other to round the result: both are refused, and
// neither is written. One file named twice is no clash: its spellings are
// done in order, and the second is refused as an output already written.
static void RefuseOutputsThatAreInputs(Batch &batch) {
    const std::vector<BatchFile> &files = *batch.files;
    std::vector<std::string> inputIdentity;
    std::map<std::string, std::vector<size_t>> readers;
    for (size_t j = 0; j < files.size(); j++) {
        inputIdentity.push_back(FileIdentity(files[j].input));
        readers[inputIdentity.back()].push_back(j);
    }
    batch.refusal.assign(files.size(), "");
    for (size_t i = 0; i < files.size(); i++) {
        // In place (the other readers are the same file), or the output is
        // its own input, refused as such when the file is read.
        if (inputIdentity[i] == batch.outputIdentity[i]) continue;
        auto found = readers.find(batch.outputIdentity[i]);
        if (found == readers.end()) continue;
        for (size_t j : found->second) {
            if (batch.refusal[i].empty())
                batch.refusal[i] = "its output '" + files[i].output + "' is " + files[j].name +
                                   ", an input of this batch: neither is done";
            if (batch.refusal[j].empty())
                batch.refusal[j] = "it is the output of " + files[i].name + " in this batch: neither is done";
        }
    }
}

// Out of memory, or no thread to be had, fails this file only: the batch
// goes on with the next. The message fits in a string's own room.
static bool RoundOneFile(const RoundJob &base, const BatchFile &file, std::string *error, std::string *note) {
    try {
        RoundJob job = base;
        job.input = file.input;
        job.output = file.output;
        // Every failure fails the file alike, whatever its kind: the
        // command's status says only that some file failed.
        Failure failure;
        if (RoundFile(job, &failure, note)) return true;
        *error = failure.message;
        return false;
    } catch (const std::bad_alloc &) {
        *error = kOutOfMemory;
    } catch (const std::system_error &) {
        *error = kOutOfMemory;
    }
    return false;
}

// Whether an earlier file with the same output (the same file, however
// spelled: the links join only those) wrote it; allocates nothing, so that a
// file once written is never reported as failed for want of memory.
static bool AlreadyWritten(const Batch &batch, size_t i) {
    for (int j = batch.sameOutputBefore[i]; j >= 0; j = batch.sameOutputBefore[j])
        if (batch.written[j]) return true;
    return false;
}

// The messages of the files done, up to the first still running.
static void PrintInOrder(Batch &batch) {
    while (batch.printed < batch.state.size() && batch.state[batch.printed] == FILE_DONE) {
        size_t i = batch.printed++;
        if (batch.outOfMemory[i]) {
            char line[4096];
            snprintf(line, sizeof line, "roundcorners: %s: %s\n", (*batch.files)[i].name.c_str(), kOutOfMemory);
            ProgressMessage(batch.progress, line);
        } else if (!batch.messages[i].empty()) {
            ProgressMessage(batch.progress, batch.messages[i].c_str());
        }
    }
}

// A pipe's copy is read or written by a descriptor's path (/proc/self/fd/N),
// which tells the user nothing: messages name what it stands for. The longer
// path goes first, so that /proc/self/fd/3 is not found inside .../fd/30.
static std::string NamedForUser(std::string message, const BatchFile &file) {
    std::pair<const std::string *, const std::string *> names[] = {{&file.input, &file.name},
                                                                   {&file.output, &file.outputName}};
    if (file.input.size() < file.output.size()) std::swap(names[0], names[1]);
    for (const auto &name : names) {
        const std::string &path = *name.first, &shown = *name.second;
        if (shown.empty() || path == shown) continue;
        for (size_t at = message.find(path); at != std::string::npos; at = message.find(path, at + shown.size()))
            message.replace(at, path.size(), shown);
    }
    return message;
}

// Called with the batch locked, and returns with it locked; unlocks it while
// the file is rounded. True when the file was done.
static bool RoundAndSay(Batch &batch, size_t i, std::unique_lock<std::mutex> &lock) {
    const BatchFile &file = (*batch.files)[i];
    ProgressFileBegun(batch.progress, file.name);
    std::string error, note;
    bool done = false;
    if (!batch.refusal[i].empty()) {
        error = batch.refusal[i];
    } else if (AlreadyWritten(batch, i)) {
        error = "'" + file.output + "' is already the output of an earlier file";
    } else {
        lock.unlock();
        done = RoundOneFile(*batch.base, file, &error, &note);
        lock.lock();
    }
    batch.written[i] = done;
    if (!done) batch.messages[i] = "roundcorners: " + file.name + ": " + NamedForUser(error, file) + "\n";
    if (done && !note.empty())
        batch.messages[i] = "roundcorners: " + file.name + ": " + NamedForUser(note, file) + "\n";
    return done;
}

// Called with the batch locked. Out of memory for the message of a file that
// failed gives it one that needs no memory.
static void RoundNext(Batch &batch, std::unique_lock<std::mutex> &lock) {
    size_t i = batch.next++;
    int before = batch.sameOutputBefore[i];
    batch.fileDone.wait(lock, [&] { return before < 0 || batch.state[before] == FILE_DONE; });
    batch.state[i] = FILE_RUNNING;
    bool done = false;
    try {
        done = RoundAndSay(batch, i, lock);
    } catch (const std::bad_alloc &) {
        // A file written keeps its success; only its note is lost.
        done = batch.written[i];
        if (!done) batch.outOfMemory[i] = true;
    }
    batch.failed += !done;
    batch.state[i] = FILE_DONE;
    ProgressFileDone(batch.progress);
    PrintInOrder(batch);
    batch.fileDone.notify_all();
}

static void Work(Batch &batch) {
    std::unique_lock<std::mutex> lock(batch.lock);
    while (batch.next < batch.files->size()) RoundNext(batch, lock);
}

// The calling thread is one of the workers; when a thread cannot be made
// (nor the room to note it), the batch goes on with those there are.
static void RunWorkers(Batch &batch, int jobs) {
    std::vector<std::thread> workers;
    for (int i = 1; i < jobs; i++) {
        try {
            workers.emplace_back(Work, std::ref(batch));
        } catch (const std::system_error &) {
            break;
        } catch (const std::bad_alloc &) {
            break;
        }
    }
    Work(batch);
    for (std::thread &worker : workers) worker.join();
}

int RoundBatch(const std::vector<BatchFile> &files, const RoundJob &base, int jobs, bool showProgress, FILE *err) {
    Batch batch;
    batch.files = &files;
    batch.base = &base;
    batch.state.assign(files.size(), FILE_WAITING);
    batch.messages.assign(files.size(), "");
    batch.outOfMemory.assign(files.size(), false);
    batch.written.assign(files.size(), false);
    for (const BatchFile &file : files) batch.outputIdentity.push_back(FileIdentity(file.output));
    LinkSameOutputs(batch);
    RefuseOutputsThatAreInputs(batch);
    StartProgress(batch.progress, err, static_cast<int>(files.size()), showProgress && files.size() > 1);
    size_t workers = jobs < 1 ? 1 : static_cast<size_t>(jobs);
    RunWorkers(batch, static_cast<int>(workers < files.size() ? workers : files.size()));
    FinishProgress(batch.progress);
    return batch.failed;
}
