#pragma once
// Sound sources: a decoded track streamed from its file, and the adapters that bring a source to
// the output's rate and channel count.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <tl/expected.hpp>

namespace kelvane {

struct AudioFormat {
    unsigned rate = 48000;
    unsigned channels = 2;
    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

// Interleaved 32-bit float frames in [-1, 1]. Not thread-safe: one reader at a time.
class Source {
public:
    virtual ~Source() = default;
    virtual AudioFormat format() const = 0;
    // Reads up to `frames` frames into `out`; 0 means the source has ended.
    virtual std::size_t read(float* out, std::size_t frames) = 0;
    // Frames of the underlying track handed out so far (in the track's own rate).
    virtual std::uint64_t position() const = 0;
    // What the source plays (the track's path), for logs and tests.
    virtual const std::string& label() const = 0;
};

struct TrackError {
    enum class Kind { Open,
        Decode };
    Kind kind;
    std::string message;
};

// Opens the file (8 KiB buffered) and sets up a decoder chosen from the content, not the name:
// WAV, FLAC, Ogg Vorbis, MP3 and whatever else libsndfile reads.
tl::expected<std::unique_ptr<Source>, TrackError> open_track(const std::filesystem::path& path);

// Wraps `source` so that it reads in `target` (sample-rate conversion and channel mapping as
// needed); answers `source` itself when it already matches.
std::unique_ptr<Source> convert_source(std::unique_ptr<Source> source, AudioFormat target);

} // namespace kelvane
