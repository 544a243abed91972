/*
 * Hands a movie to ffmpeg through a temporary folder and reads back what it decoded. A test first
 * asks ffmpegPath for the program and skips itself when there is none, then calls
 * decodeWithFfmpeg, which writes the input, runs the child process to its end and loads the raw
 * output files. Failure comes back as an empty optional, so the caller has to check it before
 * using the planes or samples.
 */
#pragma once

// Runs ffmpeg's STR demuxer with its MDEC and XA decoders on a movie and
// returns the decoded planes and samples: an independent reference decoder.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/TestFiles.hpp"

// POSIX leaves this declaration to the program; it passes our environment on to the child.
extern char** environ;

namespace brackenfold::media::test {

struct ReferenceDecode {
    std::vector<uint8_t> yuv;       // 320 x 240 full-range 4:2:0 frames, one after another
    std::vector<int16_t> samples;   // interleaved stereo
};

// The path is fixed at build time; without the macro, or when the file is gone, the result is
// empty.
inline std::optional<std::string> ffmpegPath() {
#ifdef BRACKENFOLD_FFMPEG
    if (std::filesystem::exists(BRACKENFOLD_FFMPEG)) {
        return std::string(BRACKENFOLD_FFMPEG);
    }
#endif
    return std::nullopt;
}

// A file that cannot be opened gives an empty vector, not an error.
inline std::vector<uint8_t> readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns the exit code, or -1 when the child cannot be started or waited for, or is ended by a
// signal. args[0] must be a path, as posix_spawn does not search PATH.
inline int runProgram(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) {
        // The pointers borrow from args, which outlives the spawn call; the list must end in a
        // null pointer.
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Decodes the movie with ffmpeg (bit-exact settings: no CPU-specific code, the
// simple integer IDCT). Returns nothing when ffmpeg fails.
inline std::optional<ReferenceDecode> decodeWithFfmpeg(const std::string& ffmpeg, const std::vector<uint8_t>& movie,
                                                       bool withAudio) {
    brackenfold::test::TempDir folder;
    const auto input = folder.path() / "movie.str";
    {
        // The inner scope closes the stream, so the whole movie is on disk before ffmpeg opens it.
        std::ofstream out(input, std::ios::binary);
        out.write(reinterpret_cast<const char*>(movie.data()), static_cast<std::streamsize>(movie.size()));
    }
    const auto video = folder.path() / "video.yuv";
    const auto audio = folder.path() / "audio.raw";
    // ffmpeg applies options to the next file named: those before -i describe the input, and each
    // output's options must precede its path.
    std::vector<std::string> args = {ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "fatal",
                                     "-cpuflags", "0", "-idct", "simple", "-f", "psxstr", "-i", input.string(),
                                     "-map", "0:v", "-fps_mode", "passthrough", "-f", "rawvideo",
                                     // The decoder's own full-range planes, unconverted.
                                     "-pix_fmt", "yuvj420p", video.string()};
    if (withAudio) {
        for (const char* a : {"-map", "0:a", "-f", "s16le"}) {
            args.emplace_back(a);
        }
        args.push_back(audio.string());
    }
    if (runProgram(args) != 0) {
        return std::nullopt;
    }
    ReferenceDecode result;
    result.yuv = readWholeFile(video);
    if (withAudio) {
        const std::vector<uint8_t> bytes = readWholeFile(audio);
        result.samples.resize(bytes.size() / 2);
        for (size_t i = 0; i < result.samples.size(); ++i) {
            // Samples are little-endian: bytes 0x00 0x80 give -32768.
            result.samples[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        }
    }
    return result;
}

} // namespace brackenfold::media::test
