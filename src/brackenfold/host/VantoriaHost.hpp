#pragma once

// The host window: the one object through which the rest of the program uses
// the Vantoria layer. It creates and shuts down the layer's window, keeps its
// presentation settings (render size, swap interval, fullscreen tracking) and
// holds the state of everything the host draws into that window or reads from
// its input. Main thread only.

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "brackenfold/game/FreeCameraInput.hpp"
#include "brackenfold/host/CaptureRing.hpp"
#include "brackenfold/host/CapturedFrame.hpp"
#include "brackenfold/host/NoticeViewer.hpp"
#include "brackenfold/host/OverlayStatus.hpp"
#include "brackenfold/host/TextRender.hpp"

struct _SDL_GameController;

namespace brackenfold::host {

class MovieAudioQueue;

// The window's title; the layer names its log after it ("<title>.log" in the
// working folder, truncated by every start that opens a window).
inline constexpr const char* kWindowTitle = "Brackenfold PC";
inline constexpr const char* kLayerLogName = "Brackenfold PC.log";
// Where a window's picture goes (F12, "--capture-frame", the replay).
inline constexpr const char* kScreenshotName = "SCREENSHOT.BMP";

// Active-low pad word bits (a set bit means released).
namespace padbit {
inline constexpr std::uint16_t kSelect = 0x0001;
inline constexpr std::uint16_t kL3 = 0x0002;
inline constexpr std::uint16_t kR3 = 0x0004;
inline constexpr std::uint16_t kStart = 0x0008;
inline constexpr std::uint16_t kUp = 0x0010;
inline constexpr std::uint16_t kRight = 0x0020;
inline constexpr std::uint16_t kDown = 0x0040;
inline constexpr std::uint16_t kLeft = 0x0080;
inline constexpr std::uint16_t kL2 = 0x0100;
inline constexpr std::uint16_t kR2 = 0x0200;
inline constexpr std::uint16_t kL1 = 0x0400;
inline constexpr std::uint16_t kR1 = 0x0800;
inline constexpr std::uint16_t kTriangle = 0x1000;
inline constexpr std::uint16_t kCircle = 0x2000;
inline constexpr std::uint16_t kCross = 0x4000;
inline constexpr std::uint16_t kSquare = 0x8000;
} // namespace padbit

// A controller code read through the host's own controller handle: an axis
// value (inverted axes negated without overflow) or 32,767 for a pressed
// button; 0 without a controller or for an unbound or unknown code.
std::int32_t readControllerCode(_SDL_GameController* controller, std::uint32_t code);

// A trigger reading scaled to 0..32,767 past a dead zone of 2,048.
std::int32_t triggerLevel(std::int32_t value);

// Stick dead zone of 18 % of full travel, rescaled so that its edge reads 0
// and full deflection 32,767. x in bits 0-15, y in bits 16-31.
std::uint32_t applyRadialDeadZone(std::int32_t x, std::int32_t y);

// The masking step of a pad read: releases a pad button whose keyboard
// binding is one of the host keys held now.
struct HotkeyBitMask {
    std::span<const std::int32_t> heldHostKeys;
    std::uint16_t& word;

    void apply(std::uint32_t scancode, std::uint16_t padBit) const;
};

// One run of a published frame's packets with the VRAM image it samples.
struct PresentSegment {
    std::span<const std::vector<std::uint32_t>> packets;
    std::span<const std::uint16_t> vram;
};

// Where a 4:3 movie frame lands inside a render target of the given size.
struct MovieFit {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const MovieFit&) const = default;
};
MovieFit fitMovieFrame(std::uint32_t renderWidth, std::uint32_t renderHeight);

// Whether a swap's read-back (of `readBackBytes` in a buffer, taken at the
// size the swap reported) is a picture of a window of this size: taken at
// exactly its width and height, into a buffer of exactly its size.
bool readBackFitsWindow(std::int32_t readBackWidth, std::int32_t readBackHeight, std::size_t readBackBytes,
                        std::int32_t windowWidth, std::int32_t windowHeight);

class VantoriaHost {
public:
    static constexpr std::size_t kCaptureRingLength = CaptureRing::kCapacity;
    static constexpr std::int64_t kToastNanoseconds = 2'500'000'000;

    // Throws std::runtime_error for a zero or negative window or render size
    // (before anything is created), when the layer cannot create its window,
    // and for a malformed bindings file.
    VantoriaHost(const std::filesystem::path& inputConfig, std::int32_t windowWidth, std::int32_t windowHeight,
                 std::int32_t renderWidth, std::int32_t renderHeight, bool captureRing, bool headless,
                 bool fullscreen);
    ~VantoriaHost();
    VantoriaHost(const VantoriaHost&) = delete;
    VantoriaHost& operator=(const VantoriaHost&) = delete;
    VantoriaHost(VantoriaHost&&) = delete;
    VantoriaHost& operator=(VantoriaHost&&) = delete;

    // Request latches: each returns its latch and clears it.
    bool takeQuickSaveRequest() { return take(quickSaveRequested_); }
    bool takeQuickLoadRequest() { return take(quickLoadRequested_); }
    bool takeTimestampedSaveRequest() { return take(timestampedSaveRequested_); }
    bool takeRateToggleRequest() { return take(rateToggleRequested_); }
    bool takeWidescreenToggleRequest() { return take(widescreenToggleRequested_); }
    bool takePhotoToggleRequest() { return take(photoToggleRequested_); }
    bool takePhotoFreezeRequest() { return take(photoFreezeRequested_); }
    // A copy of the free-camera input; the accumulated mouse motion restarts.
    game::FreeCameraInput takeFreeCameraInput();

    void setPhotoAvailable(bool available) { photoAvailable_ = available; }
    void setFreeCamera(bool on);

    std::uint32_t displayRefreshRate() const { return displayRefreshHz_; }
    std::int32_t swapInterval() const { return wantedSwapInterval_; }
    bool vsyncActive() const;
    // Chooses vertical sync when the presentation rate is the display's.
    void setVsyncForRate(std::uint32_t rate);

    void setFullscreenCallback(std::function<void(bool)> callback) { fullscreenCallback_ = std::move(callback); }
    bool isFullscreen() const;
    std::int32_t windowedWidth() const { return windowedWidth_; }
    std::int32_t windowedHeight() const { return windowedHeight_; }

    void setRenderSize(std::int32_t width, std::int32_t height);
    std::int32_t renderWidth() const { return renderWidth_; }
    std::int32_t renderHeight() const { return renderHeight_; }

    void showToast(std::string text);
    const std::string& toastText() const { return toastText_; }
    std::int64_t toastExpiry() const { return toastExpiry_; }

    void setNoticeDocuments(std::vector<NoticeDocument> documents) { noticeViewer_.setDocuments(std::move(documents)); }
    void openNoticeViewer();
    bool noticeViewerOpen() const { return viewerOpen_; }

    // The first valid status sets the overlay's visibility from its request;
    // after that the "0" key owns it.
    void setOverlayStatus(const OverlayStatus& status) {
        if (overlayStatus_.valid == 0 && status.valid != 0) overlayVisible_ = status.debugOverlayRequested != 0;
        overlayStatus_ = status;
    }
    const OverlayStatus& overlayStatus() const { return overlayStatus_; }
    bool overlayShown() const { return overlayVisible_; }
    const NoticeViewer& noticeViewer() const { return noticeViewer_; }

    // Text drawn into the window's back buffer after the picture: the debug
    // overlay (then the toast), the toast alone, the notices viewer.
    void drawDebugOverlay();
    void drawToast();
    void drawNoticeViewer();

    // Starts a rumble of `milliseconds` (strengths 0..255); zeros stop it.
    void rumble(std::uint8_t low, std::uint8_t high, std::uint32_t milliseconds);
    bool rumbling() const { return rumbleActive_; }
    // The controller the host reads its keys from and rumbles, opened on
    // demand; null when none is attached.
    _SDL_GameController* controller();

    // One input tick: pumps events, updates the pads and the hotkey latches,
    // and returns port 1's active-low pad word as the game should see it.
    std::uint16_t readPad();
    std::uint32_t captureEvents() const { return captureEventCount_; }
    // The frame-capture ring, oldest first (empty unless it is enabled).
    const std::deque<CapturedFrame>& capturedFrames() const { return captureRing_.entries(); }
    std::span<const std::uint8_t, 34> padBuffer(int port) const { return padBuffers_[port & 1]; }

    // Frame presenter (VantoriaHostPresent.cpp). `present` draws one published
    // picture and caches it; it throws std::runtime_error for a VRAM image or
    // segment that is not 1024 x 512 and for a display size outside 1..1024 x
    // 1..512, before drawing anything.
    void present(std::span<const std::uint16_t> vram, std::span<const std::vector<std::uint32_t>> packets,
                 std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                 std::span<const PresentSegment> segments);
    void presentFrame(std::span<const std::uint16_t> vram, std::span<const std::vector<std::uint32_t>> packets,
                      std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height);
    // As presentFrame, and the window's picture goes to "SCREENSHOT.BMP".
    void presentWithScreenshot(std::span<const std::uint16_t> vram,
                               std::span<const std::vector<std::uint32_t>> packets, std::int32_t x, std::int32_t y,
                               std::int32_t width, std::int32_t height);
    // The cached picture again; a black one (the cache is kept).
    void presentRepeat();
    void presentBlank();
    // The movie texture fitted to 4:3 into the render target, then shown.
    void drawMovieFrame();
    void finishMovieFrame();
    // Plays one STR movie (raw 2,352-byte sectors) in the window: decoded
    // ahead, each frame fitted 4:3 at its time stamp, its sound through a
    // source of its own (when `audio`), START skips. The pad is read while it
    // plays (hotkeys latch, the notices viewer works) and `progress` gets the
    // time since the start in ns; `soundStream`, when set, is told the
    // movie's sound stream while it exists (null before it goes), for a
    // thread that keeps it fed and sees when it has played out (which may
    // come before its last picture has had its time). True when skipped. Throws core::Error for a
    // damaged stream, a bad frame rate and a failing sound stream.
    bool playMovie(const std::string& name, std::vector<std::uint8_t>&& sectors, bool audio,
                   std::function<void(std::int64_t)> progress, std::function<void(MovieAudioQueue*)> soundStream = {});
    // One decoded movie frame (RGBA, top row first) uploaded into the movie
    // texture and shown; a frame smaller than its size says is not shown.
    void showMovieFrame(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba);
    // The last read-back of the window as a 32-bit BMP.
    void writeWindowBmp(const std::filesystem::path& path);
    // The next present also writes the window's picture to `path`.
    void setPendingScreenshotPath(std::filesystem::path path) { pendingScreenshotPath_ = std::move(path); }
    // The picture the last present swapped in (read back at the swap), with
    // the frame's VRAM snapshot, packets and display area, as the newest ring
    // entry; the oldest goes past 48.
    void pushCapturedFrame(std::span<const std::uint16_t> vram, std::span<const std::vector<std::uint32_t>> packets,
                           std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height);

private:
    void presentationTail();
    void clearRenderTargetToBlack();
    static bool take(bool& latch) {
        const bool was = latch;
        latch = false;
        return was;
    }
    bool keyHeld(std::int32_t scancode) const;
    bool keyPressedSinceLastRead(std::int32_t scancode) const;
    void takeKeyPresses();
    void trackWindowState();
    void applyWantedSwapInterval();
    void handleViewerInput(std::uint16_t padWord);
    void dumpCaptureRing();
    std::array<std::int32_t, 2> textWindowSize() const;
    std::uint32_t textScale() const;
    void blitTextImage(const TextImage& image, std::uint32_t& texture, std::uint32_t& framebuffer, std::int32_t x0,
                       std::int32_t y0, std::int32_t x1, std::int32_t y1, std::int32_t sourceWidth);
    void releaseTextObjects();
    void releaseMovieObjects();

    bool initialised_ = false;
    bool captureRingEnabled_ = false;
    std::filesystem::path pendingScreenshotPath_;
    std::vector<std::uint8_t> screenshotPixels_;
    // The size the last capturing present read back at its swap (0 x 0: none).
    std::int32_t readBackWidth_ = 0;
    std::int32_t readBackHeight_ = 0;
    bool movieFrameShown_ = false;
    std::uint32_t movieWidth_ = 0;
    std::uint32_t movieHeight_ = 0;
    std::uint32_t movieTexture_ = 0;
    std::uint32_t movieFramebuffer_ = 0;
    std::uint32_t overlayTexture_ = 0;
    std::uint32_t overlayFramebuffer_ = 0;
    std::uint32_t toastTexture_ = 0;
    std::uint32_t toastFramebuffer_ = 0;
    std::uint32_t viewerTexture_ = 0;
    std::uint32_t viewerFramebuffer_ = 0;
    NoticeViewer noticeViewer_;
    bool viewerOpen_ = false;
    std::int32_t viewerToggleKey_ = 0;
    bool viewerToggleHeld_ = false;
    // Page up, page down, previous document, next document, close.
    std::array<bool, 5> viewerKeysHeld_{};
    std::int32_t scrollRepeatDirection_ = 0;
    std::int64_t nextScrollRepeat_ = 0;
    OverlayStatus overlayStatus_;
    bool overlayToggleHeld_ = false;
    bool overlayVisible_ = false;
    // "0", F5, F9, F6, F7, F8, F11, P, then W, S, A, D, Q, E, Left Shift.
    std::array<std::int32_t, 15> hotkeyScancodes_{};
    // F5, F9, F6, F7, F8, F11, controller Select, P, controller R3.
    std::array<bool, 9> hotkeysHeld_{};
    // The layer's key-press counts as this read and the one before saw them:
    // a key pressed in between counts once, even when it was released again.
    static constexpr std::size_t kScancodes = 512;
    std::array<std::uint32_t, kScancodes> keyPressesSeen_{};
    std::array<std::uint32_t, kScancodes> keyPressesBefore_{};
    // Pad buttons held when the notices viewer closed: the game gets them
    // only after they are released and pressed again.
    std::uint16_t heldWhenViewerClosed_ = 0;
    bool quickSaveRequested_ = false;
    bool quickLoadRequested_ = false;
    bool timestampedSaveRequested_ = false;
    bool rateToggleRequested_ = false;
    bool widescreenToggleRequested_ = false;
    bool photoToggleRequested_ = false;
    bool photoFreezeRequested_ = false;
    bool freeCameraActive_ = false;
    bool photoAvailable_ = false;
    game::FreeCameraInput freeCameraInput_;
    std::string toastText_;
    std::int64_t toastExpiry_ = 0;
    std::int32_t windowWidth_ = 0;
    std::int32_t windowHeight_ = 0;
    std::uint32_t displayRefreshHz_ = 60;
    std::int32_t renderWidth_ = 0;
    std::int32_t renderHeight_ = 0;
    std::uint16_t previousPadWord_ = 0xFFFF;
    std::uint32_t captureEventCount_ = 0;
    CaptureRing captureRing_;
    std::int32_t windowedWidth_ = 0;
    std::int32_t windowedHeight_ = 0;
    std::int32_t wantedSwapInterval_ = 0;
    bool vsyncAllowed_ = false;
    bool lastFullscreen_ = false;
    std::function<void(bool)> fullscreenCallback_;
    std::array<std::array<std::uint8_t, 34>, 2> padBuffers_{};
    _SDL_GameController* gameController_ = nullptr;
    bool rumbleActive_ = false;
};

} // namespace brackenfold::host
