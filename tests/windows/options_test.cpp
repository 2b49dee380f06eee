// The options command of the DLL beside this program (the shipped 32-bit one
// under the 32-bit Wine, or the x86-64 twin under wine64): its dialog template
// read back from the DLL's resources, and the real dialog, driven from a second
// thread the way a user drives it while FilterOption runs the modal loop on
// the host's thread.
#include <gtest/gtest.h>

#include <windows.h>
#include <colordlg.h>
#include <commctrl.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "resources/resource.h"
#include "settings/settings.h"
#include "tests/windows/plugin_dll.h"

namespace {

// ---------------------------------------------------------------------------
// The template

// Predefined control classes are stored as atoms; the reader shows an atom
// as "#" and its number.
const wchar_t kButton[] = L"#128";
const wchar_t kEdit[] = L"#129";
const wchar_t kStatic[] = L"#130";

// One control the template is expected to hold; the template test compares row i with the control
// the reader found at position i, so the table has to keep the template's order.
struct ControlRow {
    int id;  // as the template's WORD; 0xFFFF is -1
    const wchar_t *className;
    const wchar_t *text;
    DWORD style;
    short x, y, cx, cy;
    // Used only as the SCOPED_TRACE label, so a failure names the control it concerns.
    const char *note;
};

// Eight rows, in the order the controls follow one another in the resource; the count of rows is
// also checked against the count the reader found.
const ControlRow kExpectedControls[] = {
    {IDOK, kButton, L"OK", WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON | WS_TABSTOP, 24, 71, 40, 12,
     "OK, the default button"},
    {IDCANCEL, kButton, L"ｷｬﾝｾﾙ", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON | WS_TABSTOP, 69, 71, 40, 12,
     "cancel, in half-width katakana"},
    {IDC_SWATCH, kStatic, L"", WS_CHILD | WS_VISIBLE | SS_BLACKFRAME, 5, 29, 15, 14,
     "colour swatch: a black frame the dialog fills"},
    {IDC_RADIUS, kEdit, L"", WS_CHILD | WS_VISIBLE | ES_RIGHT | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 24, 8,
     25, 12, "radius edit box, right-aligned digits"},
    {IDC_PICKCOLOR, kButton, L"背景色 選択", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON | WS_TABSTOP, 24, 29, 51, 14,
     "colour button; an ordinary space"},
    {0xFFFF, kStatic, L"半径", WS_CHILD | WS_VISIBLE | SS_LEFT | WS_GROUP, 4, 10, 19, 8, "label, ID -1"},
    {IDC_SPIN, L"msctls_updown32", L"Spin1", WS_CHILD | UDS_ARROWKEYS | WS_DISABLED, 54, 9, 7, 11,
     "up-down control, hidden and disabled"},
    {IDC_SMOOTH, kButton, L"境界をぼかす", WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX | WS_TABSTOP, 6, 51, 71, 12,
     "smoothing check box"},
};

// The test checks this flag set and also the same value written as a literal, so a change to
// either one shows up.
const DWORD kDialogStyle =
    WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_CENTER;

// One control as the reader decodes it from the template, field for field in the order the
// resource stores them.
struct TemplateControl {
    DWORD style = 0, exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    WORD id = 0;
    std::wstring className, text;
    // The size word that follows the text; the reader skips that many bytes, and every control
    // here is expected to have none.
    WORD creationBytes = 0;
};

struct DialogTemplate {
    DWORD style = 0, exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    std::wstring menu, className, caption, fontName;
    WORD pointSize = 0;
    std::vector<TemplateControl> controls;
    // Set only by ReadDialogTemplate, and only when a read or a skip went past the resource's
    // size.
    std::string error;  // empty when the whole template was read
};

// Reads a DLGTEMPLATE (not the extended form) word by word.
struct TemplateReader {
    const BYTE *base;
    size_t size;
    size_t at = 0;
    // Sticky: once one Word finds fewer than two bytes left, it stays true and every later Word
    // returns 0 without moving at.
    bool overrun = false;

    // Copies with memcpy rather than through a WORD pointer, so an odd offset is never read as an
    // aligned word.
    WORD Word() {
        if (at + 2 > size) {
            overrun = true;
            return 0;
        }
        WORD w;
        memcpy(&w, base + at, 2);
        at += 2;
        return w;
    }
    // Low word first, as the resource stores it: the bytes C0 08 C8 90 give 0x08C0, then 0x90C8
    // shifted up, so 0x90C808C0.
    DWORD Dword() {
        DWORD low = Word();
        return low | (static_cast<DWORD>(Word()) << 16);
    }
    // Reinterprets the word as signed, so a coordinate stored as 0xFFFF reads as -1 rather than
    // 65535.
    short Short() { return static_cast<short>(Word()); }
    std::wstring String() {
        std::wstring s;
        // Stops at the zero terminator, which is consumed; after an overrun Word returns 0, which
        // also ends the loop, so a cut-off string cannot spin forever.
        for (WORD w = Word(); w != 0 && !overrun; w = Word()) s += static_cast<wchar_t>(w);
        return s;
    }
    // A string, or 0xFFFF and an ordinal, shown as "#" and the number.
    std::wstring NameOrOrdinal() {
        // Looks at the next two bytes without consuming them; only the 0xFFFF marker takes the
        // ordinal path. For example, FF FF 80 00 gives L"#128", the form kButton is written in.
        if (at + 2 <= size && base[at] == 0xFF && base[at + 1] == 0xFF) {
            Word();
            return L"#" + std::to_wstring(Word());
        }
        return String();
    }
    // Rounds up to the next multiple of four, counted from the start of the resource: at 6 becomes
    // 8, and at 8 stays 8.
    void AlignDword() { at = (at + 3) & ~static_cast<size_t>(3); }
};

// Walks the header, then each control in turn, through one shared TemplateReader, so every field
// has to be read in the exact order it is stored; a skipped or extra read shifts everything after
// it.
DialogTemplate ReadDialogTemplate(const BYTE *data, size_t size) {
    DialogTemplate t;
    TemplateReader r{data, size};
    t.style = r.Dword();
    t.exStyle = r.Dword();
    // The control count comes before the coordinates in the header; it bounds the control loop
    // below.
    WORD count = r.Word();
    t.x = r.Short(), t.y = r.Short(), t.cx = r.Short(), t.cy = r.Short();
    t.menu = r.NameOrOrdinal();
    t.className = r.NameOrOrdinal();
    t.caption = r.String();
    // The point size and face name are present only when DS_SETFONT is set; reading them otherwise
    // would misplace every control.
    if (t.style & DS_SETFONT) {
        t.pointSize = r.Word();
        t.fontName = r.String();
    }
    // Each control starts on a four-byte boundary. The loop also ends early on an overrun, so a
    // truncated resource yields fewer controls plus the error text.
    for (int i = 0; i < count && !r.overrun; i++) {
        r.AlignDword();
        TemplateControl c;
        c.style = r.Dword();
        c.exStyle = r.Dword();
        c.x = r.Short(), c.y = r.Short(), c.cx = r.Short(), c.cy = r.Short();
        c.id = r.Word();
        c.className = r.NameOrOrdinal();
        c.text = r.NameOrOrdinal();
        c.creationBytes = r.Word();
        // Moves past the creation data directly, without Word; this can carry at beyond size
        // without setting overrun, which is why the end check also compares at with size.
        r.at += c.creationBytes;
        t.controls.push_back(c);
    }
    if (r.overrun || r.at > size) t.error = "the template runs past the end of its resource";
    return t;
}

// Converts to UTF-8 so gtest prints Japanese text readably in failure messages.
std::string Narrow(const std::wstring &text) {
    std::string out;
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    // With -1 as the length the count includes the terminator, so an empty string gives 1 and is
    // returned empty; otherwise the string is sized one smaller and the terminator lands in its
    // spare slot.
    if (bytes > 1) {
        out.resize(bytes - 1);
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &out[0], bytes, nullptr, nullptr);
    }
    return out;
}

// Called once for each language in which the named resource exists; param carries the vector that
// collects them.
BOOL CALLBACK CollectLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR param) {
    reinterpret_cast<std::vector<WORD> *>(param)->push_back(language);
    return TRUE;
}

// Reads the dialog resource (type 5 is RT_DIALOG) out of the loaded DLL and compares the header
// and every control with the constants above.
TEST(OptionsTemplate, IsJapaneseAndMatchesTheTable) {
    HMODULE module = Plugin().module;
    ASSERT_NE(module, nullptr);
    std::vector<WORD> languages;
    EnumResourceLanguagesW(module, MAKEINTRESOURCEW(5), L"SAMPLEDLG", CollectLanguage,
                           reinterpret_cast<LONG_PTR>(&languages));
    // Exactly one language, the Japanese LANGID; a second copy in another language would fail
    // here.
    EXPECT_EQ(languages, std::vector<WORD>{0x0411});

    HRSRC found = FindResourceExW(module, MAKEINTRESOURCEW(5), L"SAMPLEDLG", 0x0411);
    ASSERT_NE(found, nullptr);
    const BYTE *data = static_cast<const BYTE *>(LockResource(LoadResource(module, found)));
    ASSERT_NE(data, nullptr);
    // SizeofResource bounds the reader, so a short or damaged resource reports an error instead of
    // reading past it.
    DialogTemplate t = ReadDialogTemplate(data, SizeofResource(module, found));
    ASSERT_EQ(t.error, "");

    EXPECT_EQ(t.style, kDialogStyle);
    EXPECT_EQ(t.style, 0x90C808C0u);
    EXPECT_EQ(t.exStyle, 0u);
    EXPECT_EQ(t.x, 84);
    EXPECT_EQ(t.y, 36);
    EXPECT_EQ(t.cx, 116);
    EXPECT_EQ(t.cy, 91);
    EXPECT_EQ(t.menu, L"") << "no menu";
    EXPECT_EQ(t.className, L"") << "the default dialog class";
    EXPECT_EQ(Narrow(t.caption), "丸角");
    EXPECT_EQ(t.pointSize, 12);
    EXPECT_EQ(Narrow(t.fontName), "ＭＳ Ｐゴシック");

    // The sizes must match before the loop, because row i is indexed by the count of controls
    // read.
    ASSERT_EQ(t.controls.size(), sizeof kExpectedControls / sizeof kExpectedControls[0]);
    for (size_t i = 0; i < t.controls.size(); i++) {
        const ControlRow &want = kExpectedControls[i];
        const TemplateControl &got = t.controls[i];
        SCOPED_TRACE(std::string("control ") + std::to_string(i) + ": " + want.note);
        EXPECT_EQ(got.id, want.id);
        // Both sides go through Narrow so that a mismatch prints as text; the class names are
        // atoms in the "#" form, as produced by NameOrOrdinal.
        EXPECT_EQ(Narrow(got.className), Narrow(want.className));
        EXPECT_EQ(Narrow(got.text), Narrow(want.text));
        EXPECT_EQ(got.style, want.style);
        EXPECT_EQ(got.exStyle, 0u);
        EXPECT_EQ(got.x, want.x);
        EXPECT_EQ(got.y, want.y);
        EXPECT_EQ(got.cx, want.cx);
        EXPECT_EQ(got.cy, want.cy);
        EXPECT_EQ(got.creationBytes, 0);
    }
}

// ---------------------------------------------------------------------------
// The settings file

FilterSettings SampleSettings(int radius, int smooth) {
    // A record whose fields the tests can tell apart: for example, customColors run from
    // 0x00010203 for entry 0 to 0x00102030 for entry 15.
    FilterSettings s = {};
    s.radius = radius;
    s.smooth = smooth;
    s.background = 0x00123456;
    for (int i = 0; i < 16; i++) s.customColors[i] = 0x00010203u * (i + 1);
    return s;
}

// Joins by plain concatenation, with no separator added.
std::string SettingsPath(const std::string &dir) { return dir + SETTINGS_FILE_NAME; }

void WriteBytes(const std::string &path, const std::string &bytes) {
    FILE *file = fopen(path.c_str(), "wb");
    // ASSERT in a void helper returns only from this helper; the calling test goes on.
    ASSERT_NE(file, nullptr) << path;
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
}

// The file's bytes; "<none>" when there is no file.
std::string ReadBytes(const std::string &path) {
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr) return "<none>";
    std::string bytes;
    char buffer[256];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.append(buffer, n);
    fclose(file);
    return bytes;
}

// The raw bytes of the record, the same form WriteSettings puts on disk, so comparisons cover
// every byte, not just the named fields.
std::string Bytes(const FilterSettings &s) { return std::string(reinterpret_cast<const char *>(&s), sizeof s); }

void WriteSettings(const std::string &dir, const FilterSettings &s) { WriteBytes(SettingsPath(dir), Bytes(s)); }

// The stored record; radius -1 marks a file that is missing or not 76 bytes.
FilterSettings ReadSettings(const std::string &dir) {
    FilterSettings s = {};
    // -1 is the marker, since a record read from the file replaces it whole.
    s.radius = -1;
    std::string bytes = ReadBytes(SettingsPath(dir));
    // Only an exact-size file is copied in; a longer or shorter one leaves the marker.
    if (bytes.size() == sizeof s) memcpy(&s, bytes.data(), sizeof s);
    return s;
}

// ---------------------------------------------------------------------------
// Driving the dialog

// The host's main window, owner of the dialog.
HWND HostWindow() {
    // Created once, on the first call, by the thread that makes it; that is the test's main
    // thread, which is also the one RunOptions uses as the host's thread.
    static HWND window = CreateWindowW(L"STATIC", L"host", WS_OVERLAPPEDWINDOW, 0, 0, 200, 200, nullptr, nullptr,
                                       GetModuleHandleW(nullptr), nullptr);
    return window;
}

// What a colour chooser was opened with: for a colour dialog, the lParam of
// WM_INITDIALOG is its CHOOSECOLOR record.
struct ChooserOpening {
    DWORD flags;
    HWND owner;
    COLORREF initial;
    COLORREF customColors[16];
};

// An up-down control as its creator asked for it, before the control
// adjusts its own style and place.
struct CreatedUpDown {
    DWORD style;
    int x, y, cx, cy;
    int id;
    HWND parent;
};

// What went by on the host's thread while FilterOption ran, caught with
// window hooks.
struct HostThreadLog {
    std::vector<ChooserOpening> chooserOpenings;
    std::vector<CreatedUpDown> upDowns;
    // Copied from HostSetup at the start of each run and read by WatchCreations.
    bool refuseDialogs = false;  // make the creation of every dialog window fail
};
// Global because the hook procedures get no user pointer; RunOptions resets it at the start of
// every run, so each test sees only its own run.
HostThreadLog g_log;

std::wstring ClassOf(HWND window) {
    wchar_t name[32] = {};
    // 32 characters suffice for the names compared here, "#32770" and the up-down class; a longer
    // name is truncated.
    GetClassNameW(window, name, 32);
    return name;
}

// Sees each message sent to a window procedure on the host's thread, just before the procedure
// runs.
LRESULT CALLBACK WatchDialogInits(int code, WPARAM wParam, LPARAM lParam) {
    const CWPSTRUCT *message = reinterpret_cast<const CWPSTRUCT *>(lParam);
    // Only the colour dialog has a red-component edit box.
    if (code == HC_ACTION && message->message == WM_INITDIALOG && GetDlgItem(message->hwnd, COLOR_RED)) {
        // For the colour dialog, WM_INITDIALOG's lParam points to the CHOOSECOLORW passed to
        // ChooseColor, still alive while the dialog starts.
        const CHOOSECOLORW *choose = reinterpret_cast<const CHOOSECOLORW *>(message->lParam);
        ChooserOpening seen = {choose->Flags, choose->hwndOwner, choose->rgbResult, {}};
        // The custom colours stay zero when the record has no array.
        if (choose->lpCustColors) memcpy(seen.customColors, choose->lpCustColors, sizeof seen.customColors);
        g_log.chooserOpenings.push_back(seen);
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

LRESULT CALLBACK WatchCreations(int code, WPARAM wParam, LPARAM lParam) {
    // Fires before each window on the host's thread is created; wParam is the new window's handle,
    // so its class can already be read.
    if (code == HCBT_CREATEWND) {
        HWND window = reinterpret_cast<HWND>(wParam);
        const CREATESTRUCTW *create = reinterpret_cast<const CBT_CREATEWNDW *>(lParam)->lpcs;
        std::wstring className = ClassOf(window);
        // A nonzero result from HCBT_CREATEWND makes the creation fail, so every dialog window on
        // the host's thread is refused.
        if (g_log.refuseDialogs && className == L"#32770") return 1;
        // Class names compare without regard to case, so this match does not depend on how the
        // creator spelled the class.
        if (_wcsicmp(className.c_str(), UPDOWN_CLASSW) == 0)
            g_log.upDowns.push_back({static_cast<DWORD>(create->style), create->x, create->y, create->cx, create->cy,
                                     static_cast<int>(reinterpret_cast<INT_PTR>(create->hMenu)),
                                     create->hwndParent});
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

// A dialog of the given thread, other than `except`, that is up and visible.
struct FindDialogSearch {
    HWND except;
    HWND found;
};

// Returning FALSE stops the enumeration at the first match; other windows and hidden dialogs are
// passed over.
BOOL CALLBACK MatchDialog(HWND window, LPARAM param) {
    FindDialogSearch *search = reinterpret_cast<FindDialogSearch *>(param);
    if (window != search->except && ClassOf(window) == L"#32770" && IsWindowVisible(window)) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

// Gives up after five seconds, or as soon as *stop is set.
HWND WaitForDialog(DWORD thread, HWND except = nullptr, const std::atomic<bool> *stop = nullptr) {
    // 500 tries of 10 ms each give the five seconds; the stop flag lets the watcher give up as
    // soon as FilterOption has returned without showing anything.
    for (int tries = 0; tries < 500 && !(stop && *stop); tries++) {
        FindDialogSearch search = {except, nullptr};
        EnumThreadWindows(thread, MatchDialog, reinterpret_cast<LPARAM>(&search));
        if (search.found != nullptr) return search.found;
        Sleep(10);
    }
    return nullptr;
}

// The same five-second bound; the result is false when the window is still there at the end.
bool WaitUntilGone(HWND window) {
    for (int tries = 0; tries < 500 && IsWindow(window); tries++) Sleep(10);
    return !IsWindow(window);
}

// The user's actions. Sent messages are handled before the sender goes on;
// a button that opens a modal window is clicked by posting, so the user's
// thread is free to work that window.
void Type(HWND dialog, int id, const wchar_t *text) {
    // Sent, so the text is in the control before the next action; sent across threads, it waits
    // until the host's thread handles it.
    SendMessageW(GetDlgItem(dialog, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
}
// Sent, so this thread waits until the host's thread has handled the click; when that closes the
// dialog, the dialog is going away by the time this returns.
void Click(HWND dialog, int id) { SendMessageW(GetDlgItem(dialog, id), BM_CLICK, 0, 0); }
void ClickLater(HWND dialog, int id) { PostMessageW(GetDlgItem(dialog, id), BM_CLICK, 0, 0); }
// Reads at most 63 characters plus the terminator; longer text comes back truncated.
std::wstring TextOf(HWND window) {
    wchar_t buffer[64] = {};
    SendMessageW(window, WM_GETTEXT, 64, reinterpret_cast<LPARAM>(buffer));
    return buffer;
}

// The swatch's pixels: just inside the frame at the top left and the bottom
// right, and the frame's own top-left pixel.
struct SwatchPixels {
    COLORREF topLeft, bottomRight, frame;
};

// Reads the swatch through a screen DC, so the colours are those last painted, not those the
// dialog stores.
SwatchPixels ReadSwatch(HWND dialog) {
    HWND swatch = GetDlgItem(dialog, IDC_SWATCH);
    RECT client = {};
    GetClientRect(swatch, &client);
    HDC dc = GetDC(swatch);
    // client.right and client.bottom are one past the last pixel; the last pixel belongs to the
    // frame, so -2 is the last one inside it.
    SwatchPixels pixels = {GetPixel(dc, 1, 1), GetPixel(dc, client.right - 2, client.bottom - 2), GetPixel(dc, 0, 0)};
    ReleaseDC(swatch, dc);
    return pixels;
}

// Filled partly by the watcher thread, which writes only before join, and partly by the host's
// thread.
struct OptionRun {
    int result = 0;
    HWND dialog = nullptr;
    std::wstring caption;
    // False when the dialog was still there five seconds after the user's actions ended.
    bool closedByUser = false;  // the dialog went away after the user's actions
};

// Calls FilterOption on this (the host's) thread while `user` works the
// dialog from a second thread. A dialog the user leaves open is cancelled,
// so a failing test never hangs.
struct HostSetup {
    // The owner handed to FilterOption; a test may replace it with a window that no longer exists.
    HWND owner = HostWindow();
    bool refuseDialogs = false;  // the system fails to create dialog windows
};

// Hooks are installed for the host's thread only before FilterOption is called, and removed only
// after the watcher has been joined, so they cover the whole modal run and every dialog the
// watcher works.
OptionRun RunOptions(const std::string &dir, const std::function<void(HWND dialog, DWORD hostThread)> &user,
                     HostSetup host = HostSetup()) {
    OptionRun run;
    DWORD hostThread = GetCurrentThreadId();
    // Clears what a previous run logged before the hooks can add to it.
    g_log = HostThreadLog();
    g_log.refuseDialogs = host.refuseDialogs;
    // A module handle of null with a thread ID restricts the hook to a thread of this process.
    HHOOK inits = SetWindowsHookExW(WH_CALLWNDPROC, WatchDialogInits, nullptr, hostThread);
    HHOOK creations = SetWindowsHookExW(WH_CBT, WatchCreations, nullptr, hostThread);
    std::atomic<bool> returned(false);
    // The watcher waits for the options dialog, runs the user's actions against it, then cancels
    // whatever is still open.
    std::thread watcher([&] {
        HWND dialog = WaitForDialog(hostThread, nullptr, &returned);
        // No dialog within five seconds, or FilterOption already returned: the user's actions are
        // skipped and run.dialog stays null.
        if (dialog == nullptr) return;
        run.dialog = dialog;
        wchar_t caption[16] = {};
        // Up to 15 characters of the caption, enough for the two expected.
        GetWindowTextW(dialog, caption, 16);
        run.caption = caption;
        user(dialog, hostThread);
        run.closedByUser = WaitUntilGone(dialog);
        // Whatever the user left open is cancelled, topmost (a colour
        // chooser) first: threads' windows are listed in z-order.
        for (int i = 0; i < 4 && IsWindow(dialog); i++) {
            // Only while the options dialog itself is still alive, and at most four times; each
            // pass takes the first visible dialog, which is the topmost.
            HWND open = WaitForDialog(hostThread);
            if (open == nullptr) break;
            PostMessageW(open, WM_COMMAND, IDCANCEL, 0);
            WaitUntilGone(open);
        }
    });
    // Blocks here in the modal loop until the dialog ends; the hooks and the watcher act while
    // this call runs.
    run.result = Plugin().option(host.owner, dir.c_str());
    // Lets a watcher still waiting for a dialog give up at once, so join does not wait out the
    // full five seconds.
    returned = true;
    watcher.join();
    UnhookWindowsHookEx(creations);
    UnhookWindowsHookEx(inits);
    return run;
}

class OptionsTest : public ::testing::Test {
  protected:
    // Fails the test early when the DLL exports no options function or the host window could not
    // be made.
    void SetUp() override {
        ASSERT_NE(Plugin().option, nullptr);
        ASSERT_NE(HostWindow(), nullptr);
        dir = MakeSettingsDir();
    }
    std::string dir;
};

// ---------------------------------------------------------------------------
// Opening

struct SpinControl {
    HWND window;
    DWORD style;
};

// Gathers every child with the up-down ID along with the style it has now, visible or not.
BOOL CALLBACK CollectSpin(HWND window, LPARAM param) {
    if (GetDlgCtrlID(window) == IDC_SPIN)
        reinterpret_cast<std::vector<SpinControl> *>(param)->push_back(
            {window, static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE))});
    return TRUE;
}

// What the user sees when the dialog has opened.
struct OpenedDialog {
    std::wstring radiusText;
    // A value BM_GETCHECK never returns, so an unread state cannot pass for unchecked.
    UINT smoothState = 99;
    SwatchPixels swatch = {};
    std::vector<SpinControl> spins;  // every control with the up-down ID, in z-order
    int low = 0, high = 0, position = 0;
    HWND buddy = nullptr, radiusEdit = nullptr;
};

OpenedDialog ReadOpenedDialog(HWND dialog) {
    OpenedDialog seen;
    seen.radiusEdit = GetDlgItem(dialog, IDC_RADIUS);
    seen.radiusText = TextOf(seen.radiusEdit);
    seen.smoothState = static_cast<UINT>(SendMessageW(GetDlgItem(dialog, IDC_SMOOTH), BM_GETCHECK, 0, 0));
    // On a busy machine this thread can get here before the dialog's first
    // WM_PAINT: have the dialog's thread paint what is pending first.
    RedrawWindow(dialog, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
    seen.swatch = ReadSwatch(dialog);
    EnumChildWindows(dialog, CollectSpin, reinterpret_cast<LPARAM>(&seen.spins));
    for (const SpinControl &spin : seen.spins) {
        // Only the visible up-down control is queried for its range, position and buddy; the
        // hidden one is skipped.
        if (!(spin.style & WS_VISIBLE)) continue;
        SendMessageW(spin.window, UDM_GETRANGE32, reinterpret_cast<WPARAM>(&seen.low),
                     reinterpret_cast<LPARAM>(&seen.high));
        seen.position = static_cast<int>(SendMessageW(spin.window, UDM_GETPOS32, 0, 0));
        seen.buddy = reinterpret_cast<HWND>(SendMessageW(spin.window, UDM_GETBUDDY, 0, 0));
    }
    return seen;
}

TEST_F(OptionsTest, OpensWithTheStoredSettingsAndAWorkingUpDownControl) {
    // Each case writes a settings file, opens the dialog, reads what it shows and cancels.
    static const struct {
        int radius, smooth;
        COLORREF background;
        const wchar_t *text;
        UINT state;
        const char *note;
    } cases[] = {
        {20, 1, 0x00FFFFFF, L"20", BST_CHECKED, "the defaults"},
        {999, 0, 0x00123456, L"999", BST_UNCHECKED, "largest radius, no smoothing"},
        {5, 7, 0x00000000, L"5", BST_CHECKED, "smallest radius; any non-zero flag checks the box"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.note);
        FilterSettings file = SampleSettings(c.radius, c.smooth);
        file.background = c.background;
        WriteSettings(dir, file);
        OpenedDialog seen;
        OptionRun run = RunOptions(dir, [&](HWND dialog, DWORD) {
            seen = ReadOpenedDialog(dialog);
            Click(dialog, IDCANCEL);
        });
        ASSERT_NE(run.dialog, nullptr) << "no dialog appeared";
        EXPECT_EQ(Narrow(run.caption), "丸角");
        EXPECT_EQ(Narrow(seen.radiusText), Narrow(c.text));
        EXPECT_EQ(seen.smoothState, c.state);
        EXPECT_EQ(seen.swatch.topLeft, c.background);
        EXPECT_EQ(seen.swatch.bottomRight, c.background);

        ASSERT_EQ(seen.spins.size(), 2u) << "the template's up-down control and the created one";
        int visible = 0;
        for (const SpinControl &spin : seen.spins) {
            bool shown = (spin.style & WS_VISIBLE) != 0;
            visible += shown;
            // The template's one stays hidden and disabled; the created one is enabled.
            EXPECT_EQ((spin.style & WS_DISABLED) != 0, !shown);
        }
        EXPECT_EQ(visible, 1);
        ASSERT_EQ(g_log.upDowns.size(), 2u);
        // Index 1 is the second up-down created on the host's thread; the first is the template's.
        const CreatedUpDown &created = g_log.upDowns[1];
        // The exact style word the dialog passes when it creates its own up-down control.
        EXPECT_EQ(created.style, 0x50800086u);
        EXPECT_EQ(created.x, 100);
        EXPECT_EQ(created.y, 2);
        EXPECT_EQ(created.cx, 8);
        EXPECT_EQ(created.cy, 12);
        EXPECT_EQ(created.id, IDC_SPIN);
        EXPECT_EQ(created.parent, run.dialog);
        // The created control's range is 5 to 999, and it starts at the stored radius with the
        // radius edit box as its buddy.
        EXPECT_EQ(seen.low, 5);
        EXPECT_EQ(seen.high, 999);
        EXPECT_EQ(seen.position, c.radius);
        EXPECT_EQ(seen.buddy, seen.radiusEdit);
        EXPECT_TRUE(run.closedByUser);
        EXPECT_EQ(run.result, 1);
    }
}

// A click on one of the up-down control's arrows, in the middle of the upper
// or the lower half.
void ClickArrow(HWND dialog, bool up) {
    HWND spin = nullptr;
    // Takes the last visible child with the up-down ID in z-order, skipping the hidden one from
    // the template.
    for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        if (GetDlgCtrlID(child) == IDC_SPIN && IsWindowVisible(child)) spin = child;
    RECT client = {};
    GetClientRect(spin, &client);
    // With a client area 12 pixels high, for example, the up arrow is clicked at y 3 and the down
    // arrow at y 9.
    LPARAM at = MAKELPARAM(client.right / 2, up ? client.bottom / 4 : client.bottom * 3 / 4);
    SendMessageW(spin, WM_LBUTTONDOWN, MK_LBUTTON, at);
    SendMessageW(spin, WM_LBUTTONUP, 0, at);
}

TEST_F(OptionsTest, UpDownArrowsStepTheRadiusWithin5Through999) {
    static const struct {
        int radius;
        bool up;
        const char *afterOne, *afterTwo;
    } cases[] = {
        {998, true, "999", "999"},
        {6, false, "5", "5"},
        {20, true, "21", "22"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.radius) + (c.up ? " up" : " down"));
        WriteSettings(dir, SampleSettings(c.radius, 1));
        std::wstring afterOne, afterTwo;
        RunOptions(dir, [&](HWND dialog, DWORD) {
            HWND edit = GetDlgItem(dialog, IDC_RADIUS);
            ClickArrow(dialog, c.up);
            afterOne = TextOf(edit);
            ClickArrow(dialog, c.up);
            afterTwo = TextOf(edit);
            Click(dialog, IDOK);
        });
        EXPECT_EQ(Narrow(afterOne), c.afterOne);
        EXPECT_EQ(Narrow(afterTwo), c.afterTwo);
        // OK stores what the edit box showed after the second click.
        EXPECT_EQ(ReadSettings(dir).radius, atoi(c.afterTwo));
    }
}

// ---------------------------------------------------------------------------
// OK

TEST_F(OptionsTest, OkStoresTheTypedRadiusClampedTo5Through999) {
    static const struct {
        const wchar_t *typed;
        int stored;
    } cases[] = {
        {L"2000", 999}, {L"4", 5}, {L"-7", 5}, {L"abc", 5}, {L"999", 999}, {L"5", 5}, {L"321", 321},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(Narrow(c.typed));
        FilterSettings before = SampleSettings(20, 1);
        WriteSettings(dir, before);
        OptionRun run = RunOptions(dir, [&](HWND dialog, DWORD) {
            Type(dialog, IDC_RADIUS, c.typed);
            Click(dialog, IDOK);
        });
        EXPECT_TRUE(run.closedByUser);
        EXPECT_EQ(run.result, 1);
        FilterSettings want = before;
        want.radius = c.stored;
        // Comparing the whole records checks that only the radius was changed.
        EXPECT_EQ(Bytes(ReadSettings(dir)), Bytes(want)) << "only the radius changes";
    }
}

TEST_F(OptionsTest, OkStoresTheCheckBoxAsZeroOrOne) {
    static const struct {
        int fileFlag;
        bool click;
        int stored;
    } cases[] = {
        {1, false, 1}, {1, true, 0}, {0, true, 1}, {0, false, 0}, {7, false, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("flag " + std::to_string(c.fileFlag) + (c.click ? ", clicked" : ", untouched"));
        WriteSettings(dir, SampleSettings(20, c.fileFlag));
        RunOptions(dir, [&](HWND dialog, DWORD) {
            if (c.click) Click(dialog, IDC_SMOOTH);
            Click(dialog, IDOK);
        });
        EXPECT_EQ(ReadSettings(dir).smooth, c.stored);
    }
}

// OK as the button, the Enter key, and WM_COMMAND with notification codes
// other than a click (the procedure looks at the control ID only).
TEST_F(OptionsTest, EveryWayOfPressingOkStores) {
    static const struct {
        const char *name;
        void (*press)(HWND dialog);
    } ways[] = {
        {"button", [](HWND dialog) { Click(dialog, IDOK); }},
        {"Enter key", [](HWND dialog) { PostMessageW(GetDlgItem(dialog, IDC_RADIUS), WM_KEYDOWN, VK_RETURN, 0); }},
        {"accelerator code", [](HWND dialog) { PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, 1), 0); }},
    };
    for (const auto &way : ways) {
        SCOPED_TRACE(way.name);
        WriteSettings(dir, SampleSettings(20, 1));
        OptionRun run = RunOptions(dir, [&](HWND dialog, DWORD) {
            Type(dialog, IDC_RADIUS, L"77");
            way.press(dialog);
        });
        EXPECT_TRUE(run.closedByUser);
        EXPECT_EQ(ReadSettings(dir).radius, 77);
    }
}

// ---------------------------------------------------------------------------
// Cancel

const struct {
    const char *name;
    void (*press)(HWND dialog);
} kWaysOfCancelling[] = {
    {"Cancel button", [](HWND dialog) { Click(dialog, IDCANCEL); }},
    {"Escape key", [](HWND dialog) { PostMessageW(GetDlgItem(dialog, IDC_RADIUS), WM_KEYDOWN, VK_ESCAPE, 0); }},
    {"close box", [](HWND dialog) { PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0); }},
};

// A store would show in either file: it would create the missing one, and
// rewrite the other as 76 bytes.
TEST_F(OptionsTest, CancelEscapeAndTheCloseBoxStoreNothing) {
    // Four bytes longer than a record, so a rewrite of the file would make it shorter.
    const std::string longerFile = Bytes(SampleSettings(20, 1)) + "tail";
    for (const auto &way : kWaysOfCancelling) {
        // The null pointer stands for no file, in which case the path is deleted and nothing is
        // written.
        for (const std::string *file : {static_cast<const std::string *>(nullptr), &longerFile}) {
            SCOPED_TRACE(std::string(way.name) + (file ? ", 80-byte file" : ", no file"));
            std::string path = SettingsPath(dir);
            DeleteFileA(path.c_str());
            if (file) WriteBytes(path, *file);
            OptionRun run = RunOptions(dir, [&](HWND dialog, DWORD) {
                Type(dialog, IDC_RADIUS, L"321");
                Click(dialog, IDC_SMOOTH);
                way.press(dialog);
            });
            EXPECT_TRUE(run.closedByUser);
            EXPECT_EQ(run.result, 1);
            // The file must be byte for byte as it was, or still missing.
            EXPECT_EQ(ReadBytes(path), file ? *file : "<none>");
        }
    }
}

// ---------------------------------------------------------------------------
// The colour chooser

const COLORREF kChosen = RGB(10, 200, 30);

struct ChooserFields {
    std::wstring red, green, blue;
};

// Opens the chooser from the dialog and waits for it.
HWND OpenChooser(HWND dialog, DWORD hostThread) {
    // Posted, because a sent click would block this thread until the chooser's own modal loop
    // ended.
    ClickLater(dialog, IDC_PICKCOLOR);
    // Looks for a visible dialog on the host's thread other than the options dialog itself.
    return WaitForDialog(hostThread, dialog);
}

ChooserFields ReadChooser(HWND chooser) {
    return {TextOf(GetDlgItem(chooser, COLOR_RED)), TextOf(GetDlgItem(chooser, COLOR_GREEN)),
            TextOf(GetDlgItem(chooser, COLOR_BLUE))};
}

// Types the colour into the chooser's red, green and blue fields.
void TypeColour(HWND chooser, COLORREF colour) {
    // Writes each component as decimal text, as a user would type it.
    Type(chooser, COLOR_RED, std::to_wstring(GetRValue(colour)).c_str());
    Type(chooser, COLOR_GREEN, std::to_wstring(GetGValue(colour)).c_str());
    Type(chooser, COLOR_BLUE, std::to_wstring(GetBValue(colour)).c_str());
}

// Closes the chooser with one of its buttons and waits until the options
// dialog has dealt with the result (a message sent to it is handled only
// once the host's thread reads messages again).
void CloseChooser(HWND chooser, int button) {
    // The chooser's owner is the options dialog, which is where the result is handled.
    HWND dialog = GetWindow(chooser, GW_OWNER);
    PostMessageW(chooser, WM_COMMAND, button, reinterpret_cast<LPARAM>(GetDlgItem(chooser, button)));
    WaitUntilGone(chooser);
    // Sent to the options dialog, and it returns only after the host's thread has taken it, by
    // which time the earlier result has been handled.
    SendMessageW(dialog, WM_NULL, 0, 0);
}

// Opens the chooser and cancels it, then checks what it was opened with against the stored
// background and custom colours.
TEST_F(OptionsTest, ColourButtonOpensTheChooserWithTheBackgroundAndCustomColours) {
    FilterSettings file = SampleSettings(20, 1);
    WriteSettings(dir, file);
    HWND chooserOwner = nullptr, dialogSeen = nullptr;
    ChooserFields fields;
    RunOptions(dir, [&](HWND dialog, DWORD hostThread) {
        dialogSeen = dialog;
        HWND chooser = OpenChooser(dialog, hostThread);
        if (chooser == nullptr) return;
        chooserOwner = GetWindow(chooser, GW_OWNER);
        fields = ReadChooser(chooser);
        CloseChooser(chooser, IDCANCEL);
        Click(dialog, IDCANCEL);
    });
    EXPECT_EQ(chooserOwner, dialogSeen);
    ASSERT_EQ(g_log.chooserOpenings.size(), 1u);
    const ChooserOpening &opening = g_log.chooserOpenings[0];
    EXPECT_EQ(opening.owner, dialogSeen);
    EXPECT_EQ(opening.flags, static_cast<DWORD>(CC_RGBINIT | CC_FULLOPEN));
    EXPECT_EQ(opening.initial, file.background);
    EXPECT_EQ(memcmp(opening.customColors, file.customColors, sizeof file.customColors), 0);
    // 0x00123456: red 0x56, green 0x34, blue 0x12.
    EXPECT_EQ(Narrow(fields.red), "86");
    EXPECT_EQ(Narrow(fields.green), "52");
    EXPECT_EQ(Narrow(fields.blue), "18");
}

// Accepts a colour, reads the swatch, reopens the chooser to see its starting colour, cancels that
// one, then presses OK.
TEST_F(OptionsTest, AcceptedColourTakesEffectAtOnceAndOkStoresIt) {
    FilterSettings file = SampleSettings(20, 1);
    WriteSettings(dir, file);
    ChooserFields reopened;
    SwatchPixels swatch = {};
    RunOptions(dir, [&](HWND dialog, DWORD hostThread) {
        HWND chooser = OpenChooser(dialog, hostThread);
        if (chooser == nullptr) return;
        TypeColour(chooser, kChosen);
        CloseChooser(chooser, IDOK);
        swatch = ReadSwatch(dialog);
        // Opened again, the chooser starts from the colour just accepted;
        // cancelling it changes nothing.
        chooser = OpenChooser(dialog, hostThread);
        if (chooser == nullptr) return;
        reopened = ReadChooser(chooser);
        TypeColour(chooser, RGB(1, 2, 3));
        CloseChooser(chooser, IDCANCEL);
        Click(dialog, IDOK);
    });
    EXPECT_EQ(swatch.topLeft, kChosen) << "repainted at once";
    EXPECT_EQ(swatch.bottomRight, kChosen);
    // Pixel (0, 0) belongs to the black frame, which the fill must not cover.
    EXPECT_NE(swatch.frame, kChosen) << "the frame stays";
    ASSERT_EQ(g_log.chooserOpenings.size(), 2u);
    EXPECT_EQ(g_log.chooserOpenings[1].initial, kChosen);
    EXPECT_EQ(Narrow(reopened.red), "10");
    EXPECT_EQ(Narrow(reopened.green), "200");
    EXPECT_EQ(Narrow(reopened.blue), "30");
    FilterSettings want = file;
    want.background = kChosen;
    EXPECT_EQ(Bytes(ReadSettings(dir)), Bytes(want));
}

// Adds the typed colour as a custom colour, then cancels the chooser, so only the custom colours
// should change.
TEST_F(OptionsTest, CustomColoursAddedInTheChooserAreStoredWithOk) {
    FilterSettings file = SampleSettings(20, 1);
    WriteSettings(dir, file);
    RunOptions(dir, [&](HWND dialog, DWORD hostThread) {
        HWND chooser = OpenChooser(dialog, hostThread);
        if (chooser == nullptr) return;
        TypeColour(chooser, kChosen);
        Click(chooser, COLOR_ADD);
        CloseChooser(chooser, IDCANCEL);
        Click(dialog, IDOK);
    });
    FilterSettings stored = ReadSettings(dir);
    EXPECT_EQ(stored.background, file.background) << "the chooser was cancelled";
    int changed = 0, added = 0;
    // Exactly one entry should differ and hold kChosen; every other one must stay as stored.
    for (int i = 0; i < 16; i++) {
        changed += stored.customColors[i] != file.customColors[i];
        added += stored.customColors[i] == kChosen;
    }
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(added, 1);
}

// Accepts a colour in the chooser, cancels the options dialog, then runs the filter to check that
// it still uses the file's background.
TEST_F(OptionsTest, ColourChosenThenCancelledNeverReachesTheFileOrTheFilter) {
    FilterSettings file = SampleSettings(5, 0);
    file.background = RGB(0, 0, 0);
    WriteSettings(dir, file);
    OptionRun run = RunOptions(dir, [&](HWND dialog, DWORD hostThread) {
        HWND chooser = OpenChooser(dialog, hostThread);
        if (chooser == nullptr) return;
        TypeColour(chooser, kChosen);
        CloseChooser(chooser, IDOK);
        Click(dialog, IDCANCEL);
    });
    ASSERT_EQ(g_log.chooserOpenings.size(), 1u);
    EXPECT_TRUE(run.closedByUser);
    EXPECT_EQ(ReadBytes(SettingsPath(dir)), Bytes(file));

    MemoryHost host;
    host.image = BlankImage(12, 12);
    // The image is all white, so a black corner can come only from the stored background.
    for (unsigned char &byte : host.image.bgr) byte = 0xFF;
    EXPECT_EQ(RunFilterOn(Plugin().proc, host, HostWindow(), dir), 1);
    const unsigned char *corner = host.image.Pixel(0, 0);
    // The three corner bytes are put together with the first byte lowest.
    EXPECT_EQ(corner[0] | corner[1] << 8 | corner[2] << 16, 0) << "the file's black, not the chosen colour";
}

// ---------------------------------------------------------------------------
// A dialog that cannot appear

TEST_F(OptionsTest, DialogThatCannotBeCreatedStoresTheSettingsAsLoaded) {
    // The record expected when there is no file: radius 20, smoothing on, white background and
    // grey custom colours.
    FilterSettings defaults = {};
    defaults.radius = 20;
    defaults.smooth = 1;
    defaults.background = 0x00FFFFFF;
    for (COLORREF &colour : defaults.customColors) colour = 0x00808080;
    // Four bytes longer than a record; the case below expects only its first record-sized bytes to
    // remain.
    const std::string longerFile = Bytes(SampleSettings(33, 0)) + "tail";
    const struct {
        const char *name;
        const std::string *file;
        std::string stored;
    } cases[] = {
        {"no file: the defaults", nullptr, Bytes(defaults)},
        {"80-byte file: its record", &longerFile, longerFile.substr(0, sizeof(FilterSettings))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = SettingsPath(dir);
        DeleteFileA(path.c_str());
        if (c.file) WriteBytes(path, *c.file);
        HostSetup host;
        host.refuseDialogs = true;  // DialogBoxParamA gives -1
        OptionRun run = RunOptions(dir, [](HWND dialog, DWORD) { Click(dialog, IDCANCEL); }, host);
        EXPECT_EQ(run.dialog, nullptr) << "a dialog appeared";
        EXPECT_EQ(run.result, 1);
        EXPECT_EQ(ReadBytes(path), c.stored);
    }
}

// An owner that is no window is refused before any dialog is made, and
// DialogBoxParamA gives 0 for it (not -1): as after Cancel, nothing is stored.
TEST_F(OptionsTest, ClosedOwnerWindowStoresNothing) {
    // A window created and destroyed at once, so its handle no longer names a window.
    HWND closed = CreateWindowW(L"STATIC", L"gone", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    DestroyWindow(closed);
    ASSERT_FALSE(IsWindow(closed));
    HostSetup host;
    host.owner = closed;
    OptionRun run = RunOptions(dir, [](HWND dialog, DWORD) { Click(dialog, IDCANCEL); }, host);
    EXPECT_EQ(run.dialog, nullptr) << "a dialog appeared";
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(ReadBytes(SettingsPath(dir)), "<none>");
}

}  // namespace
