// One request's image through the same road as one file of the command line
// (host/round_file.h): the uploaded body is held in memory, the request's
// own private folder, made by its worker, holds its settings file and the
// result, and each goes away when the request no longer needs it.
#pragma once

#include <string>

#include "host/image_codec.h"
#include "host/serve/round_parameters.h"

// A file descriptor closed when its holder goes away, unless handed on.
class OwnedFd {
  public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(const OwnedFd &) = delete;
    OwnedFd &operator=(const OwnedFd &) = delete;
    OwnedFd(OwnedFd &&other) noexcept : fd_(other.Release()) {}
    OwnedFd &operator=(OwnedFd &&other) noexcept;
    ~OwnedFd();
    int get() const { return fd_; }
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_ = -1;
};

// The uploaded body: an unnamed file in memory, which the road reads by its
// descriptor's path (/proc/self/fd/N), as it reads a file under the root. A
// body is written once and read at once: a file in $TMPDIR would be made,
// written back by its file system and removed for nothing. Where /proc is
// not mounted, the body is the file "body" in the request's folder.
class RequestFolder;
class RequestBody {
  public:
    RequestBody() = default;
    RequestBody(const RequestBody &) = delete;
    RequestBody &operator=(const RequestBody &) = delete;
    ~RequestBody();
    bool Open(const RequestFolder &folder, std::string *error);
    // Lets go of what was received (a body refused as it arrives).
    void Drop() { file_ = OwnedFd(); }
    int fd() const { return file_.get(); }  // -1 when there is none
    // What the road opens; messages that name it say "body" to the client.
    const std::string &path() const { return path_; }

  private:
    OwnedFd file_;
    std::string path_;
    bool named_ = false;  // a file in the request's folder, removed with this
};

// The request's private folder: made with the settings file of its run (two
// folders for transparent corners, the second with a white background, as the
// command line makes them), removed with whatever is in it. A request whose
// runs only read the settings file takes instead the service's kept folder
// for its settings (kKeptFolderPrefix), which stays until the service stops
// (RemoveKeptRequestFolders).
//
// A folder is named kRequestFolderPrefix and holds an exclusive flock on
// itself for as long as it lives, which the kernel lets go whatever ends the
// process: a folder whose lock is free belongs to no running service, and the
// next service to start removes it (RemoveAbandonedRequestFolders).
extern const char kRequestFolderPrefix[];  // "roundcorners-serve-"
extern const char kKeptFolderPrefix[];     // "roundcorners-serve-kept-"
void RemoveKeptRequestFolders(void);

class RequestFolder {
  public:
    RequestFolder() = default;
    RequestFolder(const RequestFolder &) = delete;
    RequestFolder &operator=(const RequestFolder &) = delete;
    ~RequestFolder();
    bool Create(const RoundParameters &parameters, std::string *error);
    const std::string &dir() const { return dir_; }
    const std::string &whiteDir() const { return whiteDir_; }
    // Whether the settings files are still there.
    bool HoldsSettings() const;
    // Removes the folders now, with what is in them (a run abandoned while
    // the process ends).
    void RemoveFiles() const;

  private:
    std::string dir_, whiteDir_;
    OwnedFd dirLock_, whiteDirLock_;
    bool kept_ = false;  // the service's kept folders: not this request's to remove
};

// Removes the request folders in RunSettingsRoot() whose lock is free: those
// of services killed before they could remove them. Another running
// service's folders hold their locks and are left alone. Returns how many
// were removed.
int RemoveAbandonedRequestFolders(void);

// Whether request folders can be made: a folder is made, written and removed.
// 0, or the errno of what failed, *where the folder it was tried in.
int ProbeRequestFolders(std::string *where);

struct RoundOutcome {
    int status = 500;
    std::string message;      // one line, for an error
    ImageKind kind = IMAGE_PNG;
    OwnedFd result;           // the rounded image, in an unnamed file in memory
    size_t bytes = 0;
};

// The kind the answer is written in: format's, else for auto WebP when
// accept takes it and otherwise JPEG for a JPEG and PNG for the rest, else the
// input's. A HEIC (path, read only) is answered as JPEG, or as PNG when it
// has an alpha channel. For auto, an animation is answered as animated WebP
// when accept takes it, else in its own kind.
ImageKind ChooseAnswerKind(const RoundParameters &parameters, const std::string &path, ImageKind input,
                           const std::string &accept);

const char *MediaType(ImageKind kind);

// Rounds input (the body, or a file under the root) into the folder: 415 for
// what is no image read here, else the command line's road, its messages with
// 422 (the image: more than maxPixels, damaged, or a radius the plug-in
// refuses) or 500 (the machine).
RoundOutcome RoundRequestImage(const RequestFolder &folder, const std::string &input,
                               const RoundParameters &parameters, ImageKind answerKind, long long maxPixels);
