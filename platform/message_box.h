// The plug-in's message box as a native host sees it. There is no screen to
// show it on: the native MessageBoxA keeps the text of the last box instead,
// for the host to report in its own way (roundcorners prints it on stderr).
// Native build only.
#pragma once

#include <cstddef>

// Forgets the text kept, before a run of the plug-in.
void ForgetLastMessageBox(void);
// The bytes of the last box shown since ForgetLastMessageBox, as passed (the
// plug-in's Shift-JIS), cut to size - 1 bytes and ended with a NUL; false when
// none was shown. Allocates nothing, as the box itself keeps nothing.
bool LastMessageBoxText(char *text, size_t size);
