#pragma once

#include "brackenfold/session/ToastCode.hpp"
#include "brackenfold/game/FreeCameraInput.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

namespace brackenfold::app {

struct RenderSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend bool operator==(const RenderSize&, const RenderSize&) = default;
};

// Display values the main thread writes back to the launcher settings file.
struct SettingsChange {
    std::uint32_t renderWidth = 0;
    std::uint32_t renderHeight = 0;
    bool sixtyHz = false;     // high rate requested
    bool widescreen = false;  // widescreen culling active

    friend bool operator==(const SettingsChange&, const SettingsChange&) = default;
};

// A render size as one word: (width << 32) | height; 0 means none.
std::uint64_t packRenderSize(RenderSize size);
RenderSize unpackRenderSize(std::uint64_t word);

// A settings change as one word, so the main thread can never combine the
// width of one change with the height of another: width in bits 36..63,
// height in bits 8..35 (each masked to 28 bits), bit 2 always set so that a
// change is never 0, bit 1 widescreen, bit 0 high rate.
std::uint64_t packSettingsChange(const SettingsChange& change);
std::optional<SettingsChange> unpackSettingsChange(std::uint64_t word);

// The single-writer atomic words between the main thread and the guest
// thread. Each word is written by one side only. Requests are consumed by
// exchange so none is lost or served twice; levels are plain stores and
// loads. Stores release, loads acquire, exchanges and fetch operations are
// sequentially consistent.
class RequestAtomics {
public:
    static constexpr std::uint8_t kQuickSave = 1;
    static constexpr std::uint8_t kQuickLoad = 2;
    static constexpr std::uint8_t kTimestampedSave = 4;

    static constexpr std::uint8_t kMenuWidescreenOff = 1;
    static constexpr std::uint8_t kMenuWidescreenOn = 2;

    RequestAtomics(bool widescreenActiveAtStart = false, std::uint32_t guestRateAtStart = 30);

    // Main thread writes, guest thread consumes.
    void requestQuickSave(std::uint8_t bits) { quickSaveRequests_.fetch_or(bits); }
    std::uint8_t takeQuickSaveRequests() { return quickSaveRequests_.exchange(0); }
    void requestRateToggle() { rateToggleRequest_.store(true, std::memory_order_release); }
    bool takeRateToggle() { return rateToggleRequest_.exchange(false); }
    void requestWidescreenToggle() { widescreenToggleRequest_.store(true, std::memory_order_release); }
    bool takeWidescreenToggle() { return widescreenToggleRequest_.exchange(false); }
    void requestPhotoToggle() { photoToggleRequest_.store(true, std::memory_order_release); }
    bool takePhotoToggle() { return photoToggleRequest_.exchange(false); }
    void requestPhotoFreeze() { photoFreezeRequest_.store(true, std::memory_order_release); }
    bool takePhotoFreeze() { return photoFreezeRequest_.exchange(false); }
    void setPadWord(std::uint16_t word) { padWord_.store(word, std::memory_order_release); }
    std::uint16_t padWord() const { return padWord_.load(std::memory_order_acquire); }

    // Free camera: keys and sticks are levels, mouse motion accumulates
    // until the guest takes it.
    void setFreeCameraKeys(std::uint8_t keys) { freeCameraKeys_.store(keys, std::memory_order_release); }
    void addFreeCameraMouse(std::int32_t dx, std::int32_t dy);
    void setFreeCameraAxes(const game::FreeCameraInput& sticks);
    game::FreeCameraInput takeFreeCameraInput();

    // Guest thread writes, main thread reads or consumes.
    void setFreeCameraActive(bool on) { freeCameraActive_.store(on, std::memory_order_release); }
    bool freeCameraActive() const { return freeCameraActive_.load(std::memory_order_acquire); }
    void setPhotoAvailable(bool on) { photoAvailable_.store(on, std::memory_order_release); }
    bool photoAvailable() const { return photoAvailable_.load(std::memory_order_acquire); }
    void setRumbleWord(std::uint32_t word) { rumbleWord_.store(word, std::memory_order_release); }
    std::uint32_t rumbleWord() const { return rumbleWord_.load(std::memory_order_acquire); }
    void setToast(ToastCode code) { toastCode_.store(static_cast<std::uint8_t>(code), std::memory_order_release); }
    std::uint8_t takeToast() { return toastCode_.exchange(0); }
    void publishRenderSize(RenderSize size) { appliedRenderSize_.store(packRenderSize(size), std::memory_order_release); }
    std::optional<RenderSize> takeRenderSize();
    void publishSettingsChange(const SettingsChange& change) {
        settingsChange_.store(packSettingsChange(change), std::memory_order_release);
    }
    std::optional<SettingsChange> takeSettingsChange() { return unpackSettingsChange(settingsChange_.exchange(0)); }
    void requestNoticeViewer() { noticeViewerRequest_.store(true, std::memory_order_release); }
    bool takeNoticeViewerRequest() { return noticeViewerRequest_.exchange(false); }
    void setWidescreenActive(bool on) { widescreenActive_.store(on, std::memory_order_release); }
    bool widescreenActive() const { return widescreenActive_.load(std::memory_order_acquire); }
    void setCurrentGuestRate(std::uint32_t rate) { currentGuestRate_.store(rate, std::memory_order_release); }
    std::uint32_t currentGuestRate() const { return currentGuestRate_.load(std::memory_order_acquire); }
    void markGuestStopped() { guestStopped_.store(true, std::memory_order_release); }
    bool guestStopped() const { return guestStopped_.load(std::memory_order_acquire); }

    // Whoever restores a snapshot bumps this; the main thread watches it.
    void bumpRestoreGeneration() { restoreGeneration_.fetch_add(1); }
    std::uint64_t restoreGeneration() const { return restoreGeneration_.load(std::memory_order_acquire); }

    // Display-menu choices, posted and taken on the guest thread.
    void postMenuRate(std::uint32_t rate) { menuRateRequest_.store(rate, std::memory_order_release); }
    std::uint32_t takeMenuRate() { return menuRateRequest_.exchange(0); }
    void postMenuWidescreen(bool on) {
        menuWidescreenRequest_.store(on ? kMenuWidescreenOn : kMenuWidescreenOff, std::memory_order_release);
    }
    std::uint8_t takeMenuWidescreen() { return menuWidescreenRequest_.exchange(0); }
    void postMenuResolution(RenderSize size) {
        menuResolutionRequest_.store(packRenderSize(size), std::memory_order_release);
    }
    std::optional<RenderSize> takeMenuResolution();

private:
    std::atomic<std::uint8_t> quickSaveRequests_{0};
    std::atomic<bool> rateToggleRequest_{false};
    std::atomic<bool> widescreenToggleRequest_{false};
    std::atomic<bool> photoToggleRequest_{false};
    std::atomic<bool> photoFreezeRequest_{false};
    std::atomic<std::uint16_t> padWord_{0xFFFF};
    std::atomic<std::uint8_t> freeCameraKeys_{0};
    std::atomic<std::int32_t> freeCameraMouseX_{0};
    std::atomic<std::int32_t> freeCameraMouseY_{0};
    std::array<std::atomic<std::uint16_t>, 5> freeCameraAxes_{};
    std::atomic<bool> freeCameraActive_{false};
    std::atomic<bool> photoAvailable_{false};
    std::atomic<std::uint32_t> rumbleWord_{0};
    std::atomic<std::uint8_t> toastCode_{0};
    std::atomic<std::uint64_t> appliedRenderSize_{0};
    std::atomic<std::uint64_t> settingsChange_{0};
    std::atomic<bool> noticeViewerRequest_{false};
    std::atomic<std::uint32_t> menuRateRequest_{0};
    std::atomic<std::uint8_t> menuWidescreenRequest_{0};
    std::atomic<std::uint64_t> menuResolutionRequest_{0};
    std::atomic<bool> widescreenActive_;
    std::atomic<std::uint32_t> currentGuestRate_;
    std::atomic<std::uint64_t> restoreGeneration_{0};
    std::atomic<bool> guestStopped_{false};
};

} // namespace brackenfold::app
