#include "host/settings/host_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "host/plugin_host.h"
#include "host/temporary_files.h"

static bool IsAbsolute(const char *path) { return path != nullptr && path[0] == '/'; }

std::string DefaultSettingsDir(void) {
    const char *config = getenv("XDG_CONFIG_HOME");
    if (IsAbsolute(config)) return WithTrailingSlash(config) + "roundcorners/";
    const char *home = getenv("HOME");
    if (IsAbsolute(home)) return WithTrailingSlash(home) + ".config/roundcorners/";
    return "";
}

std::string WithTrailingSlash(const std::string &dir) {
    if (!dir.empty() && dir.back() == '/') return dir;
    return dir + "/";
}

// The plug-in builds the path in 256 bytes, NUL included.
int MaxSettingsDirLength(void) { return 256 - static_cast<int>(sizeof(SETTINGS_FILE_NAME)); }

FilterSettings LoadStoredSettings(const std::string &dir) {
    // The plug-in's loader works on g_settings, which a run on another
    // thread (the service's) may be using: the session takes turns. A folder
    // in the file's place opens but reads nothing, which would leave
    // g_settings as it was: no path gives the defaults.
    std::string reason;
    bool readable = CheckSettingsFile(dir, &reason) != SETTINGS_FILE_UNREADABLE;
    return PluginSession::Get().LoadFrom(dir.empty() || !readable ? nullptr : dir.c_str());
}

void ApplyOverrides(FilterSettings &settings, const SettingsOverrides &overrides) {
    if (IsOneRadiusInPixels(overrides.radii)) settings.radius = overrides.radii.values[0].value;
    if (overrides.hasBackground) settings.background = overrides.background;
    if (overrides.smooth >= 0) settings.smooth = overrides.smooth;
}

bool MakeDirectories(const std::string &dir) {
    std::string path = WithTrailingSlash(dir);
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
    struct stat status;
    return stat(dir.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool StoreSettings(const std::string &dir, const FilterSettings &settings, FilterSettings *stored,
                   std::string *error) {
    if (dir.empty()) {
        *error = "no settings folder: set HOME or give --settings-dir";
        return false;
    }
    *stored = settings;
    if (stored->radius > 999) stored->radius = 999;
    if (stored->radius < 5) stored->radius = 5;
    stored->smooth = stored->smooth != 0;
    if (!MakeDirectories(dir) || !PluginSession::Get().SaveTo(dir, *stored)) {
        *error = "cannot store the settings in " + dir + SETTINGS_FILE_NAME + ": " + strerror(errno);
        return false;
    }
    return true;
}

// The plug-in's loader takes a file it cannot open, or cannot read whole, for
// no file at all; the defaults it then gives are only right when there is none.
SettingsFileState CheckSettingsFile(const std::string &dir, std::string *reason) {
    if (dir.empty()) return SETTINGS_FILE_NONE;
    std::string path = dir + SETTINGS_FILE_NAME;
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) return SETTINGS_FILE_NONE;
        *reason = strerror(errno);
        return SETTINGS_FILE_UNREADABLE;
    }
    if (S_ISDIR(status.st_mode)) {
        *reason = strerror(EISDIR);
        return SETTINGS_FILE_UNREADABLE;
    }
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        *reason = strerror(errno);
        return SETTINGS_FILE_UNREADABLE;
    }
    close(fd);
    if (S_ISREG(status.st_mode)) return SETTINGS_FILE_READABLE;
    *reason = "not a regular file";
    return SETTINGS_FILE_UNREADABLE;
}

const char kRunDirPrefix[] = "roundcorners-";

// A folder in memory to make run folders in, ending in '/': the user's
// runtime folder, else /dev/shm; empty when neither is a folder this user
// can make folders in.
static std::string MemoryRoot(size_t longest) {
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    for (const char *root : {IsAbsolute(runtime) ? runtime : "", "/dev/shm"}) {
        struct stat status;
        if (root[0] == '\0' || strlen(root) + 1 > longest || stat(root, &status) != 0 || !S_ISDIR(status.st_mode) ||
            access(root, W_OK | X_OK) != 0)
            continue;
        return WithTrailingSlash(root);
    }
    return "";
}

std::string RunSettingsRoot(const char *prefix, RunFolderPlace place) {
    // The folder's name: the prefix, six random characters and a '/'.
    size_t longest = static_cast<size_t>(MaxSettingsDirLength()) - strlen(prefix) - 7;
    const char *tmp = getenv("TMPDIR");
    if (!IsAbsolute(tmp) && place == RUN_FOLDER_IN_MEMORY) {
        std::string root = MemoryRoot(longest);
        if (!root.empty()) return root;
    }
    if (!IsAbsolute(tmp)) return "/tmp/";
    std::string root = WithTrailingSlash(tmp);
    if (root.size() > longest) return "/tmp/";
    return root;
}

// Removes a run's settings folder (path ending in '/') and its file;
// allocates nothing, so that it may run while out of memory.
static void RemoveSettingsFolder(const char *dir) {
    char file[4096];
    if (snprintf(file, sizeof file, "%s%s", dir, SETTINGS_FILE_NAME) < static_cast<int>(sizeof file)) unlink(file);
    rmdir(dir);
    ForgetTemporarySettings(dir);
}

// The folder being made, removed unless it is kept: whatever fails after
// mkdtemp, out of memory included, leaves nothing in $TMPDIR.
struct FolderBeingMade {
    std::vector<char> &dir;  // ending in '/'
    bool kept = false;
    ~FolderBeingMade() {
        if (!kept) RemoveSettingsFolder(dir.data());
    }
};

// The settings file is the plug-in's record byte for byte (settings/settings.h),
// written as its SaveSettings writes it. A new run folder's file is private
// to its run, so it is written here, without waiting for the session's turn:
// on the service, a request's folder is made while other requests' filters
// run, and nothing else of the session is needed.
static bool WriteSettingsFile(const std::string &dir, const FilterSettings &settings) {
    std::string path = dir + SETTINGS_FILE_NAME;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool written = write(fd, &settings, sizeof settings) == static_cast<ssize_t>(sizeof settings);
    if (close(fd) != 0) written = false;
    return written;
}

bool CreateRunSettingsDir(const FilterSettings &settings, std::string *dir, std::string *error, const char *prefix,
                          RunFolderPlace place) {
    std::string root = RunSettingsRoot(prefix, place);
    std::string pattern = root + prefix + "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.reserve(name.size() + 2);
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        if (errno == ENOMEM) throw std::bad_alloc();
        *error = "cannot make a temporary folder in " + root + ": " + strerror(errno);
        return false;
    }
    name.back() = '/';  // room reserved above: no allocation between mkdtemp and the guard
    name.push_back('\0');
    FolderBeingMade made{name};
    std::string madeDir = name.data();
    std::string file = madeDir + SETTINGS_FILE_NAME;
    // Only memory for another slot can be wanting (both paths are short).
    if (!NoteTemporarySettings(madeDir.c_str(), file.c_str())) throw std::bad_alloc();
    errno = 0;
    bool saved = static_cast<int>(madeDir.size()) <= MaxSettingsDirLength() && WriteSettingsFile(madeDir, settings);
    if (!saved && errno == ENOMEM) throw std::bad_alloc();
    if (!saved) {
        *error = "cannot write the run's settings in " + madeDir;
        return false;
    }
    dir->swap(madeDir);
    made.kept = true;
    return true;
}

void RemoveRunSettingsDir(const std::string &dir) {
    if (!dir.empty()) RemoveSettingsFolder(dir.c_str());
}
