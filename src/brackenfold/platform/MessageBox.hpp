#pragma once

// Warning message boxes with no owner window, through SDL. A box that cannot
// be shown (no display, no dialog program) answers Cancel, so a machine
// without a desktop can never loop on Retry.

#include <string>

namespace brackenfold::platform {

enum class WarningAnswer { Retry, Cancel, Ok };

// Retry (the Return key) and Cancel (the Escape key); closing the box is Cancel.
WarningAnswer showRetryCancelWarning(const std::string& caption, const std::string& text);

// A single OK button; returns Ok, or Cancel when the box could not be shown.
WarningAnswer showOkWarning(const std::string& caption, const std::string& text);

} // namespace brackenfold::platform
