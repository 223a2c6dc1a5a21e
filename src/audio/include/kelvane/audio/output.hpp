#pragma once
// Audio outputs. The music thread opens one through a factory, so tests can hand it an output
// whose sink they drain themselves.
#include "kelvane/audio/sink.hpp"
#include "kelvane/core/result.hpp"
#include <functional>
#include <memory>
#include <optional>

namespace kelvane {

class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    // Attaches the sink this output plays from until it is destroyed (one per output).
    virtual Result<std::shared_ptr<Sink>> attach_sink() = 0;
};

using OutputFactory = std::function<Result<std::unique_ptr<AudioOutput>>()>;

// The PCM device "default", else the first other playback device among ALSA's hints (not
// "null") that gives a running stream. Fails when none does.
Result<std::unique_ptr<AudioOutput>> open_alsa_output();

// The sample layout an ALSA output settled on (for tests that read what it wrote).
struct AlsaStreamInfo {
    AudioFormat format;
    unsigned bytes_per_sample = 2;
    bool floating = false;
};
// The layout of an output made by `open_alsa_output`; nullopt for any other output.
std::optional<AlsaStreamInfo> alsa_stream_info(const AudioOutput& output);

} // namespace kelvane
