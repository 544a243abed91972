/*
 * Plays a movie held in memory as raw sectors, handing out decoded pictures and sound in stream
 * order. Creation first runs the whole source through the demultiplexer to check its structure and
 * derive timing, then rewinds. After that, each nextPacket call reads sectors until one yields an
 * audio chunk or completes a video frame. The demultiplexer tracks which chunk must come next, so
 * sectors must reach it in order, with a reset before starting over. Codec failures come back as
 * status texts and leave here as core::Error exceptions.
 */
#include "brackenfold/media/StrMovieDecoder.hpp"

#include "brackenfold/core/Error.hpp"

#include <algorithm>
#include <new>

#include "brackenfold/core/Bytes.hpp"

namespace brackenfold::media {

namespace {

constexpr const char* kTruncatedSector = "#brackenfold_psx: truncated STR sector";
constexpr const char* kBadSector = "#brackenfold_psx: bad STR sector";
constexpr const char* kUnsupportedSector = "#brackenfold_psx: unsupported STR sector";
constexpr const char* kBadSequence = "#brackenfold_psx: bad STR sequence";

constexpr uint32_t kChunkPayload = 2016;
// Byte 24 follows the sync pattern, the sector header and both subheader copies. Video data starts
// 32 bytes later, behind the chunk header.
constexpr uint32_t kVideoPayloadOffset = 56;
constexpr uint32_t kAudioPayloadOffset = 24;
constexpr uint32_t kAudioPayloadSize = 2304;
// Both durations correspond to 2,016 stereo frames: 2,016 / 37,800 is 0.0533 seconds, and half the
// rate takes twice as long.
constexpr double kSecondsPerAudioSector37800 = 0.05333333333333334;
constexpr double kSecondsPerAudioSector18900 = 0.10666666666666667;



uint16_t rateForCoding(uint8_t coding) {
    return coding == 5 ? 18900 : 37800;
}

// Stops at the maximum, since wrapping to 0 would make a counted stream look empty.
void saturatingIncrement(uint64_t& counter) {
    if (counter != UINT64_MAX) {
        ++counter;
    }
}

// Turns an allocation failure into core::Error, so creation reports it like its other failures.
template <typename T>
std::unique_ptr<T> allocate(const char* name) {
    try {
        return std::make_unique<T>();
    } catch (const std::bad_alloc&) {
        throw core::Error(std::string("Cannot allocate ") + name);
    }
}

} // namespace

// Never returns. The tagged status for a short sector becomes, for example, "Cannot inspect STR
// sector 3: truncated STR sector"; a status without the tag is kept whole.
void throwCodecError(std::string_view what, std::string_view status) {
    // The codec's statuses carry a tag of their own; the player reads only
    // what went wrong.
    constexpr std::string_view kTag = "#brackenfold_psx: ";
    if (status.substr(0, kTag.size()) == kTag) status.remove_prefix(kTag.size());
    std::string message(what);
    message += ": ";
    message += status;
    throw core::Error(message);
}

void checkCodecStatus(std::string_view what, std::string_view status) {
    if (!status.empty()) {
        throwCodecError(what, status);
    }
}

// ---------------------------------------------------------------------------
// Demultiplexer

void StrDemuxer::reset() {
    *this = StrDemuxer{};
}

// Meant for the end of the stream: a frame still waiting for chunks is an error there, though
// normal between sectors.
std::string StrDemuxer::status() const {
    return frameOpen_ ? kBadSequence : "";
}

// Classifies one sector and advances the frame sequence. Errors are returned before any sequence
// field changes, so a rejected sector leaves the expected next chunk as it was. The result is
// cleared first and therefore never describes an earlier sector.
std::string StrDemuxer::demuxSector(std::span<const uint8_t> sector) {
    result_ = StrSectorResult{};
    if (sector.size() < kStrSectorSize) {
        return kTruncatedSector;
    }
    if (sector.size() != kStrSectorSize) {
        return kBadSector;
    }
    static constexpr uint8_t kSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    // Requires mode 2 and two identical copies of the 4-byte subheader, because channel, submode
    // and coding are then read from the first copy alone.
    if (!std::equal(std::begin(kSync), std::end(kSync), sector.begin()) || sector[15] != 2 ||
        !std::equal(sector.begin() + 16, sector.begin() + 20, sector.begin() + 20)) {
        return kBadSector;
    }
    const uint8_t channel = sector[17];
    const uint8_t submode = sector[18];
    const uint8_t coding = sector[19];

    // An empty submode on channel 0 is accepted with the default result, and the frame sequence is
    // not disturbed.
    if (submode == 0) {
        return channel == 0 ? "" : kUnsupportedSector;
    }
    // Drops the end-of-file bit, which may accompany either kind. What remains is real-time form 2
    // audio (0x64) or real-time data (0x48).
    const uint8_t kind = submode & 0x7F;
    if (kind == 0x64) {
        if (channel != 1 || (coding != 1 && coding != 5)) {
            return kUnsupportedSector;
        }
        result_.kind = StrSectorKind::Audio;
        result_.payloadOffset = kAudioPayloadOffset;
        result_.payloadSize = kAudioPayloadSize;
        result_.audioCoding = coding;
        saturatingIncrement(audioSectors_);
        return {};
    }
    if (kind != 0x48 || channel != 1) {
        return kUnsupportedSector;
    }
    if (sector[24] != 0x60 || sector[25] != 0x01 || sector[26] != 0x01 || sector[27] != 0x80) {
        return kBadSector;
    }
    const uint16_t index = core::loadLe16(sector, 28);
    const uint16_t count = core::loadLe16(sector, 30);
    const uint32_t number = core::loadLe32(sector, 32);
    const uint32_t size = core::loadLe32(sector, 36);
    // The frame size must fit its chunks: 10 chunks carry at most 20,160 bytes. The highest frame
    // number is refused because the next expected number would wrap to 0.
    if (count < 6 || count > 11 || index >= count || size == 0 || size > uint32_t{count} * kChunkPayload ||
        core::loadLe16(sector, 40) != 320 || core::loadLe16(sector, 42) != 240 || number == 0xFFFFFFFFu) {
        return kUnsupportedSector;
    }
    // Only chunk 0 carries the quantiser, so later chunks report the stored one.
    uint16_t quantiser = quantiser_;
    if (index > 0) {
        // A later chunk must belong to the open frame, repeat its header values and be exactly the
        // next in line; gaps and duplicates fail.
        if (!frameOpen_ || number != frameNumber_ || count != chunkCount_ || size != frameSize_ ||
            index != nextChunk_) {
            return kBadSequence;
        }
    } else {
        // Frame numbers start at 1 and rise by one, and a new frame may not begin while another is
        // open.
        const uint32_t expected = frameSeen_ ? frameNumber_ + 1 : 1;
        if (frameOpen_ || number != expected) {
            return kBadSequence;
        }
        // The bitstream header is checked before the frame is opened. The quantiser limit of 7 is
        // tighter than the 63 that MdecDecoder accepts.
        quantiser = core::loadLe16(sector, 60);
        if (core::loadLe16(sector, 58) != 0x3800 || core::loadLe16(sector, 62) != 2 || quantiser < 1 || quantiser > 7) {
            return kUnsupportedSector;
        }
        frameOpen_ = true;
        frameSeen_ = true;
        frameNumber_ = number;
        chunkCount_ = count;
        frameSize_ = size;
        quantiser_ = quantiser;
        nextChunk_ = 0;
    }

    result_.kind = StrSectorKind::VideoChunk;
    result_.payloadOffset = kVideoPayloadOffset;
    const uint64_t start = uint64_t{index} * kChunkPayload;
    // The last chunks may be partly or wholly unused: with 13,000 bytes in 8 chunks, chunk 6
    // starts at 12,096 and carries 904 bytes, and chunk 7 carries none.
    result_.payloadSize = start >= size ? 0 : static_cast<uint32_t>(std::min<uint64_t>(size - start, kChunkPayload));
    result_.frameNumber = number;
    result_.chunkIndex = index;
    result_.chunkCount = count;
    result_.frameSize = size;
    result_.quantiser = quantiser;
    nextChunk_ = static_cast<uint16_t>(index + 1);
    if (nextChunk_ == chunkCount_) {
        result_.frameComplete = true;
        frameOpen_ = false;
        saturatingIncrement(framesCompleted_);
    }
    return {};
}

// ---------------------------------------------------------------------------
// Movie decoder

std::unique_ptr<StrMovieDecoder> StrMovieDecoder::create(std::vector<uint8_t>&& source) {
    // Takes over the source bytes and returns a decoder only after inspect has accepted them;
    // otherwise the exception destroys it.
    std::unique_ptr<StrMovieDecoder> decoder(new StrMovieDecoder());
    decoder->source_ = std::move(source);
    decoder->demuxer_ = allocate<StrDemuxer>("STR demuxer");
    decoder->audio_ = allocate<XaDecoder>("XA decoder");
    decoder->video_ = allocate<MdecDecoder>("MDEC decoder");
    decoder->inspect();
    return decoder;
}

// Checks structure and sequence over the whole source without decoding any picture or sound, so
// damaged frame data still surfaces later, in nextPacket.
void StrMovieDecoder::inspect() {
    if (source_.empty()) {
        throw core::Error("STR source is empty");
    }
    // nextPacket relies on this: it cuts full sectors without checking how many bytes remain.
    if (source_.size() % kStrSectorSize != 0) {
        throw core::Error("STR source is not a whole number of raw sectors");
    }
    std::span<const uint8_t> all(source_);
    uint16_t rate = 0;
    for (size_t offset = 0; offset < all.size(); offset += kStrSectorSize) {
        const std::string status = demuxer_->demuxSector(all.subspan(offset, kStrSectorSize));
        const std::string sector = std::to_string(offset / kStrSectorSize);
        checkCodecStatus("Cannot inspect STR sector " + sector, status);
        const StrSectorResult& result = demuxer_->result();
        if (result.kind == StrSectorKind::Audio) {
            const uint16_t sectorRate = rateForCoding(result.audioCoding);
            // The first audio sector fixes the rate for the whole stream, since one sector
            // duration is used for all timestamps.
            if (rate == 0) {
                rate = sectorRate;
            } else if (sectorRate != rate) {
                throw core::Error("STR audio format changes within stream at sector " + sector);
            }
        }
    }
    checkCodecStatus("Cannot finish STR inspection", demuxer_->status());
    videoFrameTotal_ = demuxer_->videoFramesCompleted();
    audioSectorTotal_ = demuxer_->audioSectorsSeen();
    audioRate_ = rate;
    if (videoFrameTotal_ == 0) {
        throw core::Error("STR stream has no supported video");
    }
    // Audio length sets the video speed: 150 frames over 200 sectors at 37,800 Hz last 10.67
    // seconds, giving 14.0625 frames per second and a time scale of 1.0667. Without audio, both
    // values keep their defaults.
    if (audioSectorTotal_ > 0 && audioRate_ != 0) {
        secondsPerAudioSector_ = audioRate_ == 37800 ? kSecondsPerAudioSector37800 : kSecondsPerAudioSector18900;
        fps_ = static_cast<double>(videoFrameTotal_) /
               (static_cast<double>(audioSectorTotal_) * secondsPerAudioSector_);
        timeScale_ = 15.0 / fps_;
    }
    // Without this reset, the demultiplexer would expect the number after the last frame and
    // reject frame 1 on playback.
    demuxer_->reset();
    audio_->reset();
    readOffset_ = 0;
}

// Returns the next chunk or frame, or an empty packet at the end of the stream. Sectors that only
// add to a frame are consumed silently.
StrPacket StrMovieDecoder::nextPacket() {
    while (readOffset_ < source_.size()) {
        const std::span<const uint8_t> sector =
            std::span<const uint8_t>(source_).subspan(static_cast<size_t>(readOffset_), kStrSectorSize);
        checkCodecStatus("Cannot demux STR sector " + std::to_string(readOffset_ / kStrSectorSize),
                         demuxer_->demuxSector(sector));
        // Moves on only after the sector was accepted, so a rejected one is met again on the next
        // call. Decoding comes later, so a picture or sound that fails to decode is not retried.
        readOffset_ += kStrSectorSize;
        const StrSectorResult result = demuxer_->result();
        if (result.kind == StrSectorKind::Nothing) {
            continue;
        }
        if (result.payloadOffset > kStrSectorSize ||
            uint64_t{result.payloadOffset} + result.payloadSize > kStrSectorSize) {
            throw core::Error("STR payload is out of bounds");
        }
        if (result.kind == StrSectorKind::Audio) {
            return StrPacket(std::in_place, decodeAudioSector(sector, result));
        }
        // Also discards the bytes of an earlier frame that failed to decode, which
        // decodeVideoFrame leaves behind.
        if (result.chunkIndex == 0) {
            frameBuffer_.clear();
            frameBuffer_.reserve(result.frameSize);
        }
        frameBuffer_.insert(frameBuffer_.end(), sector.begin() + result.payloadOffset,
                            sector.begin() + result.payloadOffset + result.payloadSize);
        if (result.frameComplete) {
            if (frameBuffer_.size() != result.frameSize) {
                throw core::Error("STR video frame size is inconsistent at sector " + std::to_string(lastSector()));
            }
            return StrPacket(std::in_place, decodeVideoFrame());
        }
    }
    // The check for an unfinished frame runs until it has passed once; later calls just return
    // empty.
    if (!finished_) {
        checkCodecStatus("Cannot finish STR stream", demuxer_->status());
        finished_ = true;
    }
    return std::nullopt;
}

StrVideoFrame StrMovieDecoder::decodeVideoFrame() {
    StrVideoFrame frame;
    frame.width = MdecDecoder::kWidth;
    frame.height = MdecDecoder::kHeight;
    // Equals the frame index divided by the real frame rate: with a time scale of 1.0667, frame 75
    // is due at 5.33 seconds.
    frame.seconds = static_cast<double>(videoFramesDecoded_) * (1.0 / 15.0) * timeScale_;
    frame.rgba.resize(MdecDecoder::kOutputSize);
    // Named by the sector that completed the frame.
    checkCodecStatus("Cannot decode STR video frame at sector " + std::to_string(lastSector()),
                     video_->decodeFrame(frame.rgba, frameBuffer_));
    // Reached only on success, so a failed frame takes no place in the timing of those after it.
    ++videoFramesDecoded_;
    frameBuffer_.clear();
    return frame;
}

StrAudioChunk StrMovieDecoder::decodeAudioSector(std::span<const uint8_t> sector, const StrSectorResult& result) {
    // Testing the offset first keeps the unsigned subtraction from wrapping.
    if (sector.size() < result.payloadOffset || sector.size() - result.payloadOffset < result.payloadSize) {
        throw core::Error("STR audio payload is out of bounds");
    }
    StrAudioChunk chunk;
    chunk.sampleRate = rateForCoding(result.audioCoding);
    // The start time is the length of the audio sectors decoded so far, so the first chunk starts
    // at 0.
    chunk.seconds = static_cast<double>(audioSectorsDecoded_) * secondsPerAudioSector_;
    std::vector<uint8_t> bytes(XaDecoder::kOutputSize);
    checkCodecStatus(
        "Cannot decode STR audio sector " + std::to_string(lastSector()),
        audio_->decodeSector(bytes, sector.subspan(result.payloadOffset, result.payloadSize), result.audioCoding));
    chunk.samples.resize(XaDecoder::kFramesPerSector * 2);
    for (size_t i = 0; i < chunk.samples.size(); ++i) {
        // Joins low and high byte explicitly, independent of the host's byte order: 0x34, 0x12
        // become 0x1234.
        chunk.samples[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    ++audioSectorsDecoded_;
    return chunk;
}

// Leaves the caller's pointer null, so a second call does nothing.
void destroyStrMovieDecoder(std::unique_ptr<StrMovieDecoder>& decoder) {
    decoder.reset();
}

} // namespace brackenfold::media
