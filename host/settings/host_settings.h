// The filter's settings as the hosts keep them: the plug-in's own settings
// file in a settings directory (by default the user's), values from the
// command line laid over it for one run, and the private directories (a
// run's, a request's) holding the file that the run's FilterProc calls load.
#pragma once

#include <string>

#include "host/corner_radii.h"
#include "settings/settings.h"

// Values given on the command line; each applies only when given.
struct SettingsOverrides {
    RadiusList radii;  // --radius; one number of pixels is the settings' radius
    bool hasBackground = false;
    COLORREF background = 0;  // 0x00BBGGRR
    int smooth = -1;          // -1: as stored, 0: off, 1: on
};

// $XDG_CONFIG_HOME/roundcorners/ or ~/.config/roundcorners/, ending in '/';
// empty when neither variable gives an absolute path.
std::string DefaultSettingsDir(void);
// dir with a '/' at the end, as the plug-in joins it to the file name.
std::string WithTrailingSlash(const std::string &dir);
// Longest directory string whose settings path fits the plug-in's buffer.
int MaxSettingsDirLength(void);

// The stored settings in dir, or the defaults when there is no file there or
// dir is empty.
FilterSettings LoadStoredSettings(const std::string &dir);
void ApplyOverrides(FilterSettings &settings, const SettingsOverrides &overrides);
// Stores settings in dir as the options dialog's OK does: radius kept within
// 5 to 999, smoothing 0 or 1. Creates dir when missing. Returns what it
// stored through *stored.
bool StoreSettings(const std::string &dir, const FilterSettings &settings, FilterSettings *stored,
                   std::string *error);
enum SettingsFileState { SETTINGS_FILE_NONE, SETTINGS_FILE_READABLE, SETTINGS_FILE_UNREADABLE };
// Whether dir holds a settings file the plug-in can read; for one it
// cannot (no permission, a folder, ...), *reason says why.
SettingsFileState CheckSettingsFile(const std::string &dir, std::string *reason);
// mkdir -p: dir and every missing folder on the way to it.
bool MakeDirectories(const std::string &dir);

// A fresh private directory (ending in '/') holding settings as the
// plug-in's file, for runs with per-run values; removed by the second call.
// It is made in RunSettingsRoot(), named prefix and six random characters.
extern const char kRunDirPrefix[];  // "roundcorners-": the command line's
// Where a run folder goes when $TMPDIR is not set. The command's folders
// hold the settings file alone, and go in memory: on a disk, making and
// removing the folder costs a small file's run a tenth of its time. The
// service's stay in /tmp, private to it under its systemd unit.
enum RunFolderPlace { RUN_FOLDER_IN_TMP, RUN_FOLDER_IN_MEMORY };
bool CreateRunSettingsDir(const FilterSettings &settings, std::string *dir, std::string *error,
                          const char *prefix = kRunDirPrefix, RunFolderPlace place = RUN_FOLDER_IN_TMP);
// Where run folders named prefix... are made (ending in '/'): $TMPDIR; else,
// in memory, the user's runtime folder ($XDG_RUNTIME_DIR) or /dev/shm; else
// /tmp. Also /tmp when the folder's path under $TMPDIR would be longer than
// the plug-in's path buffer takes.
std::string RunSettingsRoot(const char *prefix = kRunDirPrefix, RunFolderPlace place = RUN_FOLDER_IN_TMP);
void RemoveRunSettingsDir(const std::string &dir);
