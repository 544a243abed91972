#pragma once

// Stop points for run: addresses at which a run returns before executing.
// Word-aligned RAM addresses live in a bitmap indexed by bits 2..20, so every
// mirror and segment of an address is the same entry and the test is a shift
// and a mask; any other address is kept in a sorted vector.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

namespace brackenfold::psx {

class GuestAddressSet {
public:
    static constexpr std::uint32_t kBitmapWords = 8192;

    GuestAddressSet() : bits_(kBitmapWords, 0), version_(nextVersion()) {}

    void insert(std::uint32_t address) {
        version_ = nextVersion();
        if (inBitmap(address)) {
            bits_[(address >> 8) & 0x1FFF] |= std::uint64_t{1} << ((address >> 2) & 63);
            return;
        }
        auto it = std::lower_bound(others_.begin(), others_.end(), address);
        if (it == others_.end() || *it != address) others_.insert(it, address);
    }
    void insertAll(std::span<const std::uint32_t> addresses) {
        for (std::uint32_t a : addresses) insert(a);
    }
    bool contains(std::uint32_t address) const {
        if (inBitmap(address)) [[likely]]
            return (bits_[(address >> 8) & 0x1FFF] >> ((address >> 2) & 63)) & 1;
        if (others_.empty()) return false;
        return std::binary_search(others_.begin(), others_.end(), address);
    }

    const std::vector<std::uint32_t>& others() const { return others_; }
    // The RAM bitmap, indexed by bits 8..20 (word) and 2..7 (bit) of an
    // address; the run loop tests it with the RAM offset it fetches from.
    const std::uint64_t* bitmap() const { return bits_.data(); }
    // Never 0, and new for every set made and every insert (a copy shares
    // its source's contents and so its version): the run loop remembers
    // which code it already found free of stop points under which version.
    std::uint32_t version() const { return version_; }

private:
    static bool inBitmap(std::uint32_t address) {
        if ((address & 3) != 0) return false;
        const std::uint32_t stripped =
            (address >= 0x80000000u && address < 0xC0000000u) ? (address & 0x1FFFFFFFu) : address;
        return stripped < 0x800000u;
    }

    static std::uint32_t nextVersion() {
        static std::atomic<std::uint32_t> counter{0};
        std::uint32_t v = counter.fetch_add(1, std::memory_order_relaxed) + 1;
        while (v == 0) v = counter.fetch_add(1, std::memory_order_relaxed) + 1;
        return v;
    }

    std::vector<std::uint64_t> bits_;
    std::vector<std::uint32_t> others_;
    std::uint32_t version_;
};

} // namespace brackenfold::psx
