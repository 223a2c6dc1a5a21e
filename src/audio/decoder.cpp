/*
 * Opens a track file and decodes it with libsndfile through virtual I/O callbacks over a stdio
 * FILE. open_track allocates an 8 KiB buffer, opens the file, installs the buffer with setvbuf,
 * and hands the FILE to sf_open_virtual, which calls the vio functions for length, seek, read and
 * tell. The resulting SndfileSource owns the buffer, the FILE and the SNDFILE handle, reads float
 * frames, and counts them in position_. A failure before that point answers a TrackError of kind
 * Open or Decode.
 */
#include "kelvane/audio/source.hpp"
#include "kelvane/core/text.hpp"
#include <cerrno>
#include <cstdio>
#include <sndfile.h>
#include <sys/stat.h>

namespace kelvane {

namespace {

    constexpr std::size_t kReadBuffer = 8 * 1024;

    struct FileCloser {
        // Lets FilePtr close the FILE on every early return of open_track as well as when the
        // source is destroyed.
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

    // libsndfile reads through these, so the file is streamed through our 8 KiB stdio buffer.
    sf_count_t vio_length(void* user)
    {
        struct stat st { };
        // The length is the descriptor's size, or -1 when fstat fails.
        if (::fstat(fileno(static_cast<std::FILE*>(user)), &st) != 0)
            return -1;
        return st.st_size;
    }
    sf_count_t vio_seek(sf_count_t offset, int whence, void* user)
    {
        auto* f = static_cast<std::FILE*>(user);
        if (::fseeko(f, offset, whence) != 0)
            return -1;
        // Answers the new offset after a successful seek, and -1 on failure.
        return ::ftello(f);
    }
    sf_count_t vio_read(void* ptr, sf_count_t count, void* user)
    {
        return static_cast<sf_count_t>(std::fread(ptr, 1, static_cast<std::size_t>(count), static_cast<std::FILE*>(user)));
    }
    // Writes are refused by reporting 0 bytes; the file is opened for reading only.
    sf_count_t vio_write(const void*, sf_count_t, void*) { return 0; }
    sf_count_t vio_tell(void* user) { return ::ftello(static_cast<std::FILE*>(user)); }

    SF_VIRTUAL_IO virtual_io { vio_length, vio_seek, vio_read, vio_write, vio_tell };

    class SndfileSource final : public Source {
    public:
        SndfileSource(FilePtr file, std::unique_ptr<char[]> buffer, SNDFILE* sf, const SF_INFO& info, std::string label)
            : buffer_(std::move(buffer))
            , file_(std::move(file))
            , sf_(sf)
            , format_ { static_cast<unsigned>(info.samplerate), static_cast<unsigned>(info.channels) }
            , label_(std::move(label))
        {
        }
        ~SndfileSource() override { sf_close(sf_); }

        AudioFormat format() const override { return format_; }
        std::size_t read(float* out, std::size_t frames) override
        {
            if (ended_)
                return 0;
            // sf_readf_float counts frames, so out must hold frames times channels floats.
            sf_count_t got = sf_readf_float(sf_, out, static_cast<sf_count_t>(frames));
            // Damaged data inside a track ends the track.
            if (got <= 0) {
                // ended_ keeps later calls at 0 without calling the decoder again.
                ended_ = true;
                return 0;
            }
            position_ += static_cast<std::uint64_t>(got);
            return static_cast<std::size_t>(got);
        }
        std::uint64_t position() const override { return position_; }
        const std::string& label() const override { return label_; }

    private:
        // Destroyed in reverse: the file closes before its stdio buffer goes.
        std::unique_ptr<char[]> buffer_;
        FilePtr file_;
        SNDFILE* sf_;
        AudioFormat format_;
        std::string label_;
        std::uint64_t position_ = 0;
        bool ended_ = false;
    };

} // namespace

tl::expected<std::unique_ptr<Source>, TrackError> open_track(const std::filesystem::path& path)
{
    // Declared before file, so on the early return paths file is destroyed first and closes before
    // the buffer it uses is freed.
    auto buffer = std::make_unique<char[]>(kReadBuffer);
    FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return tl::unexpected(TrackError { TrackError::Kind::Open, os_error_text(errno) });
    // setvbuf must run before any other operation on the stream, so it follows fopen directly.
    std::setvbuf(file.get(), buffer.get(), _IOFBF, kReadBuffer);

    SF_INFO info {};
    SNDFILE* sf = sf_open_virtual(&virtual_io, SFM_READ, &info, file.get());
    if (!sf)
        return tl::unexpected(TrackError { TrackError::Kind::Decode, sf_strerror(nullptr) });
    // Zero or negative counts are refused because AudioFormat stores them as unsigned. sf is
    // closed by hand on this path because no SndfileSource owns it yet.
    if (info.channels <= 0 || info.samplerate <= 0) {
        sf_close(sf);
        return tl::unexpected(TrackError { TrackError::Kind::Decode, "the stream has no channels or no sample rate" });
    }
    // Ownership of file, buffer and sf moves into the source, and path.string() becomes its label.
    return std::make_unique<SndfileSource>(std::move(file), std::move(buffer), sf, info, path.string());
}

} // namespace kelvane
