/*
 * Shows one- and two-button SDL warning boxes and turns the pressed button's id into an answer:
 * the expected id gives Retry or Ok, and anything else, a failed call included, gives Cancel.
 */
#include "brackenfold/platform/MessageBox.hpp"

#include <SDL.h>

namespace brackenfold::platform {

namespace {

constexpr int kRetryButton = 1;
constexpr int kCancelButton = 2;
constexpr int kOkButton = 3;

// Returns the pressed button's id, or -1 when SDL reports an error or sets no id. The button ids
// start at 1, so none can be mistaken for that -1.
int showWarning(const std::string& caption, const std::string& text, const SDL_MessageBoxButtonData* buttons,
                int count) {
    const SDL_MessageBoxData data{SDL_MESSAGEBOX_WARNING, nullptr, caption.c_str(), text.c_str(), count,
                                  buttons, nullptr};
    // Preset to -1 so that a box closed without a button cannot look like an answer.
    int pressed = -1;
    if (SDL_ShowMessageBox(&data, &pressed) != 0) return -1;
    return pressed;
}

} // namespace

WarningAnswer showRetryCancelWarning(const std::string& caption, const std::string& text) {
    const SDL_MessageBoxButtonData buttons[2] = {
        {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, kRetryButton, "Retry"},
        {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, kCancelButton, "Cancel"},
    };
    return showWarning(caption, text, buttons, 2) == kRetryButton ? WarningAnswer::Retry : WarningAnswer::Cancel;
}

WarningAnswer showOkWarning(const std::string& caption, const std::string& text) {
    const SDL_MessageBoxButtonData buttons[1] = {
        {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT | SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, kOkButton, "OK"},
    };
    return showWarning(caption, text, buttons, 1) == kOkButton ? WarningAnswer::Ok : WarningAnswer::Cancel;
}

} // namespace brackenfold::platform
