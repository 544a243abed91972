#pragma once

#include "brackenfold/media/MdecDecoder.hpp"
#include "brackenfold/media/XaDecoder.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brackenfold::media {

inline constexpr size_t kStrSectorSize = 2352;

struct StrVideoFrame {
    uint32_t width = 0;
    uint32_t height = 0;
    double seconds = 0.0;
    std::vector<uint8_t> rgba;
};

struct StrAudioChunk {
    uint32_t sampleRate = 0;
    double seconds = 0.0;
    std::vector<int16_t> samples; // interleaved stereo, left first
};

// Empty once the stream has ended.
using StrPacket = std::optional<std::variant<StrVideoFrame, StrAudioChunk>>;

enum class StrSectorKind : uint8_t { Nothing = 0, VideoChunk = 1, Audio = 2 };

// What the last demultiplexed sector held.
struct StrSectorResult {
    StrSectorKind kind = StrSectorKind::Nothing;
    uint32_t payloadOffset = 0;
    uint32_t payloadSize = 0;
    uint32_t frameNumber = 0;
    uint16_t chunkIndex = 0;
    uint16_t chunkCount = 0;
    uint32_t frameSize = 0;
    uint16_t quantiser = 0;
    uint8_t audioCoding = 0;
    bool frameComplete = false;
};

// Classifies raw 2,352-byte sectors and checks the video frame sequence.
class StrDemuxer {
public:
    std::string demuxSector(std::span<const uint8_t> sector);
    // A non-empty status while a video frame is still open.
    std::string status() const;
    void reset();

    const StrSectorResult& result() const { return result_; }
    uint64_t videoFramesCompleted() const { return framesCompleted_; }
    uint64_t audioSectorsSeen() const { return audioSectors_; }

private:
    bool frameOpen_ = false;
    bool frameSeen_ = false;
    uint32_t frameNumber_ = 0;
    uint16_t chunkCount_ = 0;
    uint32_t frameSize_ = 0;
    uint16_t quantiser_ = 0;
    uint16_t nextChunk_ = 0;
    uint64_t framesCompleted_ = 0;
    uint64_t audioSectors_ = 0;
    StrSectorResult result_{};
};

// Decodes a whole STR movie held in memory, packet by packet, in stream order.
class StrMovieDecoder {
public:
    // Takes the movie as raw 2,352-byte sectors and inspects it; throws
    // brackenfold::core::Error when the stream is not one this decoder plays.
    static std::unique_ptr<StrMovieDecoder> create(std::vector<uint8_t>&& source);

    // The next picture or audio sector; empty at the end. Throws
    // brackenfold::core::Error on a malformed stream.
    StrPacket nextPacket();

    double fps() const { return fps_; }
    uint16_t audioRate() const { return audioRate_; }
    double timeScale() const { return timeScale_; }
    double secondsPerAudioSector() const { return secondsPerAudioSector_; }
    uint64_t videoFrameTotal() const { return videoFrameTotal_; }
    uint64_t audioSectorTotal() const { return audioSectorTotal_; }
    bool finished() const { return finished_; }

    // The video decoder, whose planes hold the last decoded picture.
    const MdecDecoder& videoDecoder() const { return *video_; }

private:
    StrMovieDecoder() = default;
    void inspect();
    StrVideoFrame decodeVideoFrame();
    StrAudioChunk decodeAudioSector(std::span<const uint8_t> sector, const StrSectorResult& result);
    // The movie's sector (counted from 0) that nextPacket took last.
    uint64_t lastSector() const { return readOffset_ / kStrSectorSize - 1; }

    std::vector<uint8_t> source_;
    std::unique_ptr<StrDemuxer> demuxer_;
    std::unique_ptr<XaDecoder> audio_;
    std::unique_ptr<MdecDecoder> video_;
    std::vector<uint8_t> frameBuffer_;
    uint64_t readOffset_ = 0;
    uint64_t videoFrameTotal_ = 0;
    uint64_t audioSectorTotal_ = 0;
    uint64_t videoFramesDecoded_ = 0;
    uint64_t audioSectorsDecoded_ = 0;
    uint16_t audioRate_ = 0;
    double fps_ = 15.0;
    double timeScale_ = 1.0;
    double secondsPerAudioSector_ = 0.0;
    bool finished_ = false;
};

// Releases a movie decoder and everything it holds.
void destroyStrMovieDecoder(std::unique_ptr<StrMovieDecoder>& decoder);

// Turn a codec status into an exception: what failed, ": " and the status.
[[noreturn]] void throwCodecError(std::string_view what, std::string_view status);
void checkCodecStatus(std::string_view what, std::string_view status);

} // namespace brackenfold::media
