#pragma once

// An Xvfb server of a test's own (the server picks a free number), with the
// Xlib helpers the window tests use: find the program's window, close it as a
// window manager would, read its pixels back.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

// Xlib last: its macros would collide with the test framework's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef None
#undef Bool
#undef Status

namespace runtest {

// An Xvfb server of this test's own, numbered by the server itself.
class PrivateDisplay {
public:
    PrivateDisplay() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            const std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x720x24", "-nolisten", "tcp",
                     "-noreset", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (number.empty()) return;
        name_ = ":" + number;
        display_ = XOpenDisplay(name_.c_str());
        // The program under test creates and destroys windows while the test
        // walks the tree or reads a window back: a window gone in between is
        // an X error that Xlib's default handler would end the test process
        // for. The calls that meet one return failure instead.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~PrivateDisplay() {
        if (display_ != nullptr) XCloseDisplay(display_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    Display* x() const { return display_; }
    const std::string& name() const { return name_; }
    // The server's process (SIGSTOP holds up every client that waits on it).
    pid_t pid() const { return pid_; }

    // The program's window (by its title), once it is mapped.
    std::optional<Window> findWindow(const std::string& title) const {
        return findIn(DefaultRootWindow(display_), title);
    }

    // What a window manager does when the user closes the window.
    void closeWindow(Window window) const {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, window, False, NoEventMask, &event);
        XFlush(display_);
    }

    struct Rgb {
        int red = 0, green = 0, blue = 0;
    };
    // The window's pixels as the X server holds them after the last swap.
    std::vector<Rgb> grab(Window window, int& width, int& height) const {
        XWindowAttributes attributes{};
        width = height = 0;
        if (XGetWindowAttributes(display_, window, &attributes) == 0 || attributes.width <= 0 || attributes.height <= 0)
            return {};
        width = attributes.width;
        height = attributes.height;
        return grabArea(window, 0, 0, width, height);
    }
    // The pixels of a width x height rectangle of the window at (left, top),
    // rows top first; empty when the window does not hold it. Much quicker
    // than the whole window where a test polls for a small change.
    std::vector<Rgb> grabArea(Window window, int left, int top, int width, int height) const {
        std::vector<Rgb> pixels;
        if (width <= 0 || height <= 0) return pixels;
        XImage* image = XGetImage(display_, window, left, top, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), AllPlanes, ZPixmap);
        if (image == nullptr) return pixels;
        pixels.reserve(static_cast<std::size_t>(width) * height);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const unsigned long p = XGetPixel(image, x, y);
                pixels.push_back({static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF),
                                  static_cast<int>(p & 0xFF)});
            }
        }
        XDestroyImage(image);
        return pixels;
    }

private:
    std::optional<Window> findIn(Window window, const std::string& title) const {
        char* name = nullptr;
        if (XFetchName(display_, window, &name) != 0 && name != nullptr) {
            const bool match = title == name;
            XFree(name);
            XWindowAttributes attributes{};
            if (match && XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable)
                return window;
        }
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(display_, window, &root, &parent, &children, &count) == 0) return std::nullopt;
        std::optional<Window> found;
        for (unsigned i = 0; i < count && !found; ++i) found = findIn(children[i], title);
        if (children != nullptr) XFree(children);
        return found;
    }

    pid_t pid_ = -1;
    std::string name_;
    Display* display_ = nullptr;
};

} // namespace runtest
