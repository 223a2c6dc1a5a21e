/*
 * Brings a decoded source to an output format by stacking wrappers around it. convert_source wraps
 * a source whose rate differs in a ResampledSource driven by a libsoxr resampler. It then wraps
 * the result in a RemappedSource when the channel count differs, so the remapping sees the new
 * rate. Each wrapper owns its inner source and forwards position and label to it, so position
 * stays counted in the track's own frames. A source that already matches is returned unchanged.
 */
#include "kelvane/audio/source.hpp"
#include <algorithm>
#include <soxr.h>
#include <vector>

namespace kelvane {

namespace {

    // The number of input frames pulled from the inner source on each refill; input_ holds this
    // many interleaved frames.
    constexpr std::size_t kChunkFrames = 1024;

    class ResampledSource final : public Source {
    public:
        // Takes ownership of soxr, which must have been created for inner's rate and channel
        // count; the destructor deletes it.
        ResampledSource(std::unique_ptr<Source> inner, soxr_t soxr, unsigned rate)
            : inner_(std::move(inner))
            , soxr_(soxr)
            , format_ { rate, inner_->format().channels }
            , input_(kChunkFrames * format_.channels)
        {
        }
        ~ResampledSource() override { soxr_delete(soxr_); }

        AudioFormat format() const override { return format_; }
        std::uint64_t position() const override { return inner_->position(); }
        const std::string& label() const override { return inner_->label(); }

        // Alternates between refilling input_ from the inner source and feeding its unused part to
        // soxr_process until frames are produced or the stream is done. Once the inner source
        // returns 0, the object switches to flushing and passes null input so that soxr drains the
        // samples it still holds. The loop ends on the first flushing round that makes nothing, or
        // on any soxr error. A result below frames therefore means the end was reached, and every
        // later call returns 0.
        std::size_t read(float* out, std::size_t frames) override
        {
            std::size_t produced = 0;
            while (produced < frames && !done_) {
                // Refills only after soxr has consumed the whole chunk; leftover input is offered
                // again on the next round.
                if (offset_ == filled_ && !flushing_) {
                    filled_ = inner_->read(input_.data(), kChunkFrames);
                    offset_ = 0;
                    flushing_ = filled_ == 0;
                }
                std::size_t used = 0, made = 0;
                const float* in = flushing_ ? nullptr : input_.data() + offset_ * format_.channels;
                // With the interleaved I/O spec, used and made count frames, not samples, which is
                // why both are scaled by the channel count when they index buffers.
                soxr_error_t error = soxr_process(soxr_, in, flushing_ ? 0 : filled_ - offset_, &used,
                    out + produced * format_.channels, frames - produced, &made);
                if (error) {
                    done_ = true;
                    break;
                }
                offset_ += used;
                produced += made;
                // Once the input ended, an empty round means the filter has nothing left.
                if (flushing_ && made == 0)
                    done_ = true;
            }
            return produced;
        }

    private:
        std::unique_ptr<Source> inner_;
        soxr_t soxr_;
        AudioFormat format_;
        std::vector<float> input_;
        // filled_ holds the frames read in the last refill and offset_ counts how many of them
        // soxr has taken; offset_ equal to filled_ means the chunk is spent.
        std::size_t filled_ = 0;
        std::size_t offset_ = 0;
        bool flushing_ = false;
        bool done_ = false;
    };

    // Mono goes to every output channel; otherwise channels map by position and missing ones are
    // silent.
    class RemappedSource final : public Source {
    public:
        RemappedSource(std::unique_ptr<Source> inner, unsigned channels)
            : inner_(std::move(inner))
            , format_ { inner_->format().rate, channels }
        {
        }
        AudioFormat format() const override { return format_; }
        std::uint64_t position() const override { return inner_->position(); }
        const std::string& label() const override { return inner_->label(); }

        // Reads into scratch_ at the inner channel count, then writes each frame at the target
        // count. Stereo to mono averages (0.4 and 0.2 give 0.3), 2 to 4 copies both channels and
        // zeroes the other two, and 6 to 2 keeps the first two.
        std::size_t read(float* out, std::size_t frames) override
        {
            const unsigned from = inner_->format().channels;
            const unsigned to = format_.channels;
            // scratch_ keeps its capacity across calls, so it grows only for a larger request.
            scratch_.resize(frames * from);
            std::size_t got = inner_->read(scratch_.data(), frames);
            for (std::size_t f = 0; f < got; ++f) {
                const float* in = scratch_.data() + f * from;
                float* o = out + f * to;
                if (from == 1) {
                    std::fill(o, o + to, in[0]);
                } else if (to == 1) {
                    float sum = 0;
                    for (unsigned c = 0; c < from; ++c)
                        sum += in[c];
                    o[0] = sum / static_cast<float>(from);
                } else {
                    for (unsigned c = 0; c < to; ++c)
                        o[c] = c < from ? in[c] : 0.0f;
                }
            }
            return got;
        }

    private:
        std::unique_ptr<Source> inner_;
        AudioFormat format_;
        std::vector<float> scratch_;
    };

} // namespace

std::unique_ptr<Source> convert_source(std::unique_ptr<Source> source, AudioFormat target)
{
    const AudioFormat from = source->format();
    // Rate conversion comes first, so soxr runs at the source's own channel count.
    if (from.rate != target.rate) {
        soxr_error_t error = nullptr;
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        soxr_t soxr = soxr_create(from.rate, target.rate, from.channels, &error, &io, &quality, nullptr);
        // Without a resampler the track plays at the wrong pitch rather than not at all.
        if (!error && soxr)
            source = std::make_unique<ResampledSource>(std::move(source), soxr, target.rate);
    }
    // from.channels still holds after resampling, since ResampledSource keeps its inner source's
    // channel count.
    if (from.channels != target.channels)
        source = std::make_unique<RemappedSource>(std::move(source), target.channels);
    return source;
}

} // namespace kelvane
