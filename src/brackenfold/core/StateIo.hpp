#pragma once

// State sections: raw little-endian fields in member order, vectors as a u64
// count followed by the elements. Writers append to a byte vector; readers go
// through StateReader, a bounded cursor that fails once and stays failed.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace brackenfold::core {

using StateBytes = std::vector<std::uint8_t>;

inline void writeU8(StateBytes& out, std::uint8_t v) { out.push_back(v); }
inline void writeU16(StateBytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void writeU32(StateBytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void writeU64(StateBytes& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void writeBytes(StateBytes& out, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), p, p + size);
}
// A u64 count followed by the words.
// Little-endian hosts append the elements in one copy: VRAM and sound RAM run
// to a MiB, and a byte at a time made every quick save pay for it.
inline void writeVectorU32(StateBytes& out, const std::vector<std::uint32_t>& v) {
    writeU64(out, v.size());
    if constexpr (std::endian::native == std::endian::little) {
        writeBytes(out, v.data(), v.size() * sizeof(std::uint32_t));
    } else {
        for (std::uint32_t w : v) writeU32(out, w);
    }
}
inline void writeVectorU16(StateBytes& out, const std::vector<std::uint16_t>& v) {
    writeU64(out, v.size());
    if constexpr (std::endian::native == std::endian::little) {
        writeBytes(out, v.data(), v.size() * sizeof(std::uint16_t));
    } else {
        for (std::uint16_t w : v) writeU16(out, w);
    }
}

class StateReader {
public:
    StateReader(const std::uint8_t* data, std::uint64_t size) : data_(data), size_(size) {}
    explicit StateReader(std::span<const std::uint8_t> bytes) : data_(bytes.data()), size_(bytes.size()) {}

    bool ok() const { return ok_; }
    std::uint64_t position() const { return position_; }
    std::uint64_t size() const { return size_; }
    std::uint64_t remaining() const { return ok_ ? size_ - position_ : 0; }
    // Marks the reader failed; used by sections that find a value out of range.
    void fail() { ok_ = false; }

    bool readU8(std::uint8_t& v) { return readLe(v); }
    bool readU16(std::uint16_t& v) { return readLe(v); }
    bool readU32(std::uint32_t& v) { return readLe(v); }
    bool readU64(std::uint64_t& v) { return readLe(v); }

    // Moves past size bytes without reading them.
    bool skip(std::uint64_t size) {
        if (!ok_ || size_ - position_ < size) {
            ok_ = false;
            return false;
        }
        position_ += size;
        return true;
    }

    // Copies size raw bytes.
    bool readBytes(void* out, std::uint64_t size) {
        if (!ok_ || size_ - position_ < size) { ok_ = false; return false; }
        std::memcpy(out, data_ + position_, static_cast<std::size_t>(size));
        position_ += size;
        return true;
    }

    // A u64 count (at most maxCount, below 2^62) then that many u32 words.
    bool readVectorU32(std::vector<std::uint32_t>& v, std::uint64_t maxCount) {
        std::uint64_t count = 0;
        if (!readU64(count)) return false;
        if (count > maxCount || count >= (1ull << 62) || size_ - position_ < count * 4) {
            ok_ = false;
            return false;
        }
        v.resize(static_cast<std::size_t>(count));
        readElements(v.data(), v.size());
        return ok_;
    }
    bool readVectorU16(std::vector<std::uint16_t>& v, std::uint64_t maxCount) {
        std::uint64_t count = 0;
        if (!readU64(count)) return false;
        if (count > maxCount || count >= (1ull << 62) || size_ - position_ < count * 2) {
            ok_ = false;
            return false;
        }
        v.resize(static_cast<std::size_t>(count));
        readElements(v.data(), v.size());
        return ok_;
    }

    bool consumedAll() const { return ok_ && position_ == size_; }

private:
    // The caller has checked that count elements remain.
    template <typename T>
    void readElements(T* out, std::size_t count) {
        if constexpr (std::endian::native == std::endian::little) {
            if (count != 0) std::memcpy(out, data_ + position_, count * sizeof(T));
            position_ += count * sizeof(T);
        } else {
            for (std::size_t i = 0; i < count; ++i) readLe(out[i]);
        }
    }

    template <typename T>
    bool readLe(T& v) {
        if (!ok_ || size_ - position_ < sizeof(T)) { ok_ = false; return false; }
        T r = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            r = static_cast<T>(r | (static_cast<T>(data_[position_ + i]) << (8 * i)));
        v = r;
        position_ += sizeof(T);
        return true;
    }

    const std::uint8_t* data_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
    bool ok_ = true;
};

} // namespace brackenfold::core
