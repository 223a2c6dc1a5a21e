// Taking the client files and music tracks out of the official launcher's SquashFS image.
#include "file_io.hpp"
#include "kelvane/core/text.hpp"
#include "kelvane/game/payload_files.hpp"
#include "kelvane/payload/official_launcher.hpp"

#include <sqfs/compressor.h>
#include <sqfs/data_reader.h>
#include <sqfs/dir_reader.h>
#include <sqfs/error.h>
#include <sqfs/id_table.h>
#include <sqfs/inode.h>
#include <sqfs/io.h>
#include <sqfs/super.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kelvane::payload {

namespace {

    using detail::Fd;
    using detail::write_all;

    // Bounds of the one window that locate_squashfs reads: kSearchLength bytes starting at byte
    // kSearchStart of the AppImage. An image that starts outside this window is not found.
    constexpr std::uint64_t kSearchStart = 900000;
    constexpr size_t kSearchLength = 400000;
    // Size of a SquashFS 4 superblock. It is read whole so that the version and size fields at
    // offsets 28, 30 and 40 are in reach.
    constexpr size_t kSuperblockLength = 96;
    // Size of ImageFile's read buffer. Requests longer than this bypass the buffer.
    constexpr size_t kReadBuffer = 8192;
    // Only regular files under this folder of the image are considered. The path is matched after
    // its leading slashes are removed.
    constexpr std::string_view kPrefix = "usr/lib/kelvane-launcher/";
    constexpr std::string_view kMusicFolder = "music/";
    constexpr std::string_view kTrackEnding = ".mp3";

    // Little-endian decoders for superblock fields, independent of host byte order. le64 folds
    // from the last byte down, so p[0] lands in the lowest eight bits: bytes 01 00 00 00 00 00 00
    // 00 give 1.
    std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
    std::uint64_t le64(const unsigned char* p)
    {
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i)
            v = (v << 8) | p[i];
        return v;
    }

    // Reads up to `size` bytes at `offset`; answers the count or -1 with errno set.
    ssize_t pread_full(int fd, void* buffer, size_t size, std::uint64_t offset)
    {
        // Loops because pread may return fewer bytes than asked, and EINTR retries at the same
        // position. A zero return is end of file, so the answer can be short: asking 96 bytes when
        // 50 remain answers 50, and callers compare the count with what they need.
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pread(fd, static_cast<char*>(buffer) + done, size - done, static_cast<off_t>(offset + done));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return -1;
            }
            if (n == 0)
                break;
            done += static_cast<size_t>(n);
        }
        return static_cast<ssize_t>(done);
    }

    // The image as libsquashfs sees it: the AppImage shifted by the image's offset, read through
    // a small buffer because the table readers ask for a few bytes at a time. Read-only and not
    // copyable; owned by the extraction, which also outlives every reader that uses it.
    struct ImageFile {
        sqfs_file_t base; // first member: libsquashfs passes this struct around as sqfs_file_t
        int fd;
        // Where the image starts inside the AppImage. Every read adds it, so libsquashfs addresses
        // the image from 0.
        std::uint64_t offset;
        // Bytes from offset to the AppImage's end. read_at refuses anything beyond this.
        std::uint64_t size;
        std::unique_ptr<unsigned char[]> buffer;
        // The buffer holds the image range [buffer_start, buffer_start + buffer_length). It starts
        // empty, so the first read always loads.
        std::uint64_t buffer_start = 0;
        size_t buffer_length = 0;
        // errno of the last failed read, or 0 when the failure was a short read. describe uses it
        // to word SQFS_ERROR_IO.
        int last_errno = 0;

        ImageFile(int fd_, std::uint64_t offset_, std::uint64_t size_)
            : fd(fd_)
            , offset(offset_)
            , size(size_)
            , buffer(std::make_unique<unsigned char[]>(kReadBuffer))
        {
            // Zeroes every field, so members not set below are null for libsquashfs.
            std::memset(&base, 0, sizeof base);
            // destroy does nothing and copy is absent, so the ImageFile's lifetime stays with the
            // unique_ptr in Image.
            base.base.destroy = [](sqfs_object_t*) {};
            base.base.copy = nullptr;
            base.read_at = &ImageFile::read_at;
            // Writes and truncation fail with an I/O error, which keeps the image read-only.
            base.write_at = [](sqfs_file_t*, sqfs_u64, const void*, size_t) -> int { return SQFS_ERROR_IO; };
            // Reports the image's size, not the AppImage's, matching the range read_at accepts.
            base.get_size = [](const sqfs_file_t* f) -> sqfs_u64 { return reinterpret_cast<const ImageFile*>(f)->size; };
            base.truncate = [](sqfs_file_t*, sqfs_u64) -> int { return SQFS_ERROR_IO; };
        }

        static int read_at(sqfs_file_t* f, sqfs_u64 at, void* out, size_t length)
        {
            auto* self = reinterpret_cast<ImageFile*>(f);
            // at is tested before size - at is formed, so the subtraction cannot wrap. With size
            // 1000, at 990 and length 20, the answer is out of bounds.
            if (at > self->size || length > self->size - at)
                return SQFS_ERROR_OUT_OF_BOUNDS;
            // A request larger than the buffer could never fit in it, so it is read straight into
            // out.
            if (length > kReadBuffer)
                return self->direct(at, out, length);
            // Refills only when the request does not lie wholly inside the buffered range. With
            // 8192 bytes buffered from 0, a 10-byte read at 8190 misses and reloads the buffer
            // from 8190.
            if (at < self->buffer_start || at + length > self->buffer_start + self->buffer_length) {
                // The reload starts at the requested position and stops at the image's end, so
                // near the end fewer than kReadBuffer bytes are loaded.
                const size_t want = static_cast<size_t>(std::min<std::uint64_t>(kReadBuffer, self->size - at));
                const ssize_t n = pread_full(self->fd, self->buffer.get(), want, self->offset + at);
                if (n < 0) {
                    self->last_errno = errno;
                    // A failed read empties the buffer, so stale bytes are never served as the new
                    // range.
                    self->buffer_length = 0;
                    return SQFS_ERROR_IO;
                }
                self->buffer_start = at;
                self->buffer_length = static_cast<size_t>(n);
                // The length already passed the bounds check, so fewer bytes here mean the file
                // ended before its recorded size. This is reported as out of bounds with no errno.
                if (self->buffer_length < length) {
                    self->last_errno = 0;
                    return SQFS_ERROR_OUT_OF_BOUNDS;
                }
            }
            std::memcpy(out, self->buffer.get() + (at - self->buffer_start), length);
            return 0;
        }

        // Unbuffered path for long reads; it leaves the buffer untouched. A short count is out of
        // bounds, as in read_at.
        int direct(std::uint64_t at, void* out, size_t length)
        {
            const ssize_t n = pread_full(fd, out, length, offset + at);
            if (n < 0) {
                last_errno = errno;
                return SQFS_ERROR_IO;
            }
            if (static_cast<size_t>(n) < length) {
                last_errno = 0;
                return SQFS_ERROR_OUT_OF_BOUNDS;
            }
            return 0;
        }

        // The pointer handed to libsquashfs. read_at and get_size cast it back to the ImageFile,
        // which relies on base being the first member.
        sqfs_file_t* get() { return &base; }
    };

    // Turns a libsquashfs code into a lower-case phrase for the messages of open_image,
    // copy_file_data and the extraction loop. Unknown codes show their number.
    std::string describe(int code, const ImageFile& file)
    {
        switch (code) {
        case SQFS_ERROR_ALLOC:
            return "out of memory";
        case SQFS_ERROR_IO:
            // When a read set errno, the system's text is shown. A short read left last_errno at 0
            // and gets the generic phrase.
            return file.last_errno != 0 ? os_error_text(file.last_errno) : "read error";
        case SQFS_ERROR_COMPRESSOR:
            return "a compressed block does not unpack";
        case SQFS_ERROR_CORRUPTED:
            return "the image is damaged";
        case SQFS_ERROR_UNSUPPORTED:
            return "the image uses a feature we do not support";
        case SQFS_ERROR_OVERFLOW:
            return "a table is larger than memory allows";
        case SQFS_ERROR_OUT_OF_BOUNDS:
            return "a reference points outside the image";
        case SFQS_ERROR_SUPER_MAGIC:
            return "no SquashFS superblock";
        case SFQS_ERROR_SUPER_VERSION:
            return "unsupported SquashFS version";
        case SQFS_ERROR_SUPER_BLOCK_SIZE:
            return "invalid block size";
        case SQFS_ERROR_NOT_DIR:
            return "a directory entry is not a directory";
        case SQFS_ERROR_NO_ENTRY:
            return "an entry is missing";
        case SQFS_ERROR_LINK_LOOP:
            return "the directory tree loops";
        case SQFS_ERROR_NOT_FILE:
            return "an entry is not a regular file";
        default:
            return fmt::format("error {}", code);
        }
    }

    // Releases libsquashfs objects through sqfs_destroy when their unique_ptr lets go. Each early
    // return in open_image therefore frees whatever was built so far.
    template <class T>
    struct SqfsDeleter {
        void operator()(T* p) const { sqfs_destroy(p); }
    };
    template <class T>
    using SqfsPtr = std::unique_ptr<T, SqfsDeleter<T>>;

    // The directory tree and the buffers libsquashfs hands out each need their own release call.
    struct TreeDeleter {
        void operator()(sqfs_tree_node_t* p) const { sqfs_dir_tree_destroy(p); }
    };
    struct FreeDeleter {
        void operator()(void* p) const { sqfs_free(p); }
    };

    // An open image: superblock, decompressor, tables and the readers over them.
    struct Image {
        // Members are destroyed in reverse order: root first, then the readers, the tables and the
        // compressor, and the file last. So nothing is freed while an object built on it remains.
        // The file lives on the heap, so its address stays fixed when the Image is moved out of
        // open_image.
        std::unique_ptr<ImageFile> file;
        sqfs_super_t super {};
        SqfsPtr<sqfs_compressor_t> compressor;
        SqfsPtr<sqfs_id_table_t> ids;
        SqfsPtr<sqfs_dir_reader_t> dirs;
        SqfsPtr<sqfs_data_reader_t> data;
        std::unique_ptr<sqfs_tree_node_t, TreeDeleter> root;
    };

    // Opens the image in dependency order. The superblock names the compressor and block size, the
    // compressor unpacks the id, directory and fragment tables, and the full tree needs the
    // directory reader and the id table. Any failure returns at once.
    tl::expected<Image, std::string> open_image(int fd, std::uint64_t offset, std::uint64_t file_length)
    {
        Image image;
        image.file = std::make_unique<ImageFile>(fd, offset, file_length - offset);
        sqfs_file_t* file = image.file->get();
        // Each failure names its step and the decoded code, e.g. "could not read the official
        // launcher: superblock: no SquashFS superblock".
        const auto failed = [&](std::string_view what, int code) {
            return tl::unexpected(fmt::format("could not read the official launcher: {}: {}", what, describe(code, *image.file)));
        };

        if (int rc = sqfs_super_read(&image.super, file); rc != 0)
            return failed("superblock", rc);

        sqfs_compressor_config_t config;
        if (int rc = sqfs_compressor_config_init(&config, static_cast<SQFS_COMPRESSOR>(image.super.compression_id),
                image.super.block_size, SQFS_COMP_FLAG_UNCOMPRESS);
            rc != 0)
            return failed("compressor", rc);
        sqfs_compressor_t* compressor = nullptr;
        if (int rc = sqfs_compressor_create(&config, &compressor); rc != 0) {
            const char* name = sqfs_compressor_name_from_id(static_cast<SQFS_COMPRESSOR>(image.super.compression_id));
            // An unsupported compressor gets a message naming it, which describe's generic phrase
            // would not do.
            if (rc == SQFS_ERROR_UNSUPPORTED)
                return tl::unexpected(fmt::format("could not read the official launcher: its compressor ({}) is not supported",
                    name ? name : "unknown"));
            return failed("compressor", rc);
        }
        image.compressor.reset(compressor);
        // Compressor options stored after the superblock are read only when the superblock's flag
        // says they exist.
        if (image.super.flags & SQFS_FLAG_COMPRESSOR_OPTIONS) {
            if (int rc = compressor->read_options(compressor, file); rc != 0)
                return failed("compressor options", rc);
        }

        image.ids.reset(sqfs_id_table_create(0));
        // A null result from create is treated as an allocation failure.
        if (!image.ids)
            return failed("id table", SQFS_ERROR_ALLOC);
        if (int rc = sqfs_id_table_read(image.ids.get(), file, &image.super, compressor); rc != 0)
            return failed("id table", rc);

        image.dirs.reset(sqfs_dir_reader_create(&image.super, compressor, file, 0));
        if (!image.dirs)
            return failed("directory table", SQFS_ERROR_ALLOC);

        image.data.reset(sqfs_data_reader_create(file, image.super.block_size, compressor, 0));
        if (!image.data)
            return failed("fragment table", SQFS_ERROR_ALLOC);
        if (int rc = sqfs_data_reader_load_fragment_table(image.data.get(), &image.super); rc != 0)
            return failed("fragment table", rc);

        sqfs_tree_node_t* root = nullptr;
        // Loads the whole tree from the root in one call, with no path given. The extraction then
        // walks it in memory.
        if (int rc = sqfs_dir_reader_get_full_hierarchy(image.dirs.get(), image.ids.get(), nullptr, 0, &root); rc != 0)
            return failed("directory tree", rc);
        image.root.reset(root);
        return image;
    }

    bool is_regular_file(const sqfs_tree_node_t* node)
    {
        const auto type = node->inode->base.type;
        // Plain and extended file inodes both count. Directories, links and other node kinds are
        // skipped by the extraction.
        return type == SQFS_INODE_FILE || type == SQFS_INODE_EXT_FILE;
    }

    // Pre-order, children in listing order, without recursion.
    const sqfs_tree_node_t* next_node(const sqfs_tree_node_t* node)
    {
        // Descends first, otherwise climbs until some ancestor has a next sibling. For a root
        // holding A (with child A1) and B, the order is root, A, A1, B, and then nullptr once the
        // climb passes the root.
        if (node->children)
            return node->children;
        while (node) {
            if (node->next)
                return node->next;
            node = node->parent;
        }
        return nullptr;
    }

    // Streams one file's data, block by block, into `out`. Answers the failure's text.
    std::optional<std::string> copy_file_data(Image& image, const sqfs_inode_generic_t* inode, int out)
    {
        // Full blocks are written first, in order, then the fragment holding the file's tail,
        // which together give the file's bytes.
        const size_t blocks = sqfs_inode_get_file_block_count(inode);
        for (size_t i = 0; i < blocks; ++i) {
            size_t size = 0;
            sqfs_u8* chunk = nullptr;
            if (int rc = sqfs_data_reader_get_block(image.data.get(), inode, i, &size, &chunk); rc != 0)
                return describe(rc, *image.file);
            // Each block buffer is freed at the end of its iteration, including when the write
            // fails.
            std::unique_ptr<sqfs_u8, FreeDeleter> owned(chunk);
            if (!write_all(out, chunk, size))
                return os_error_text(errno);
        }
        size_t size = 0;
        sqfs_u8* tail = nullptr;
        if (int rc = sqfs_data_reader_get_fragment(image.data.get(), inode, &size, &tail); rc != 0)
            return describe(rc, *image.file);
        std::unique_ptr<sqfs_u8, FreeDeleter> owned(tail);
        // A zero-sized tail writes nothing.
        if (size > 0 && !write_all(out, tail, size))
            return os_error_text(errno);
        // nullopt means success; any text is the failure.
        return std::nullopt;
    }

    tl::expected<Fd, std::string> open_folder(const std::filesystem::path& folder)
    {
        std::error_code ec;
        // Creates the folder and its parents. An existing folder is not an error.
        std::filesystem::create_directories(folder, ec);
        if (ec)
            return tl::unexpected(os_error_text(ec.value()));
        // This descriptor anchors the later openat, unlinkat and renameat calls, so every name is
        // resolved inside this folder.
        Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.get() < 0)
            return tl::unexpected(os_error_text(errno));
        return fd;
    }

} // namespace

std::vector<std::string> missing_payload_names(const std::vector<std::string>& written)
{
    // Keeps the fixed order of kPayloadFileNames, and duplicates in written do not matter. If
    // written holds every name but one, the answer is that one name.
    std::vector<std::string> missing;
    for (const auto name : game::kPayloadFileNames) {
        if (std::find(written.begin(), written.end(), name) == written.end())
            missing.emplace_back(name);
    }
    return missing;
}

std::string track_file_name(std::string_view name)
{
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        // A match consumes both bytes of the U+00DF sequence (hence the extra ++i) and emits a
        // single colon. Every other byte is copied unchanged.
        if (name.compare(i, 2, "\xC3\x9F") == 0) {
            out += ':';
            ++i;
        } else {
            out += name[i];
        }
    }
    return out;
}

// Scans the window for the four-byte SquashFS magic and returns the first candidate whose
// superblock reads whole, says version 4.0, and has a bytes-used count below the file's length.
// Other matches of the magic are passed over.
tl::expected<std::uint64_t, std::string> locate_squashfs(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return tl::unexpected(os_error_text(errno));
    const auto file_length = static_cast<std::uint64_t>(st.st_size);

    // One read of the window, as the AppImage runtime is never read from its start.
    std::vector<unsigned char> window(kSearchLength, 0);
    ssize_t got;
    // A single pread, retried only on EINTR. A short read just shrinks the scanned length.
    do {
        got = ::pread(fd, window.data(), window.size(), static_cast<off_t>(kSearchStart));
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return tl::unexpected(os_error_text(errno));
    const auto length = static_cast<size_t>(got);

    // i + 4 <= length keeps the four-byte compare inside the bytes actually read.
    for (size_t i = 0; i + 4 <= length; ++i) {
        if (std::memcmp(window.data() + i, "hsqs", 4) != 0)
            continue;
        const std::uint64_t offset = kSearchStart + i;
        unsigned char super[kSuperblockLength];
        if (pread_full(fd, super, sizeof super, offset) != static_cast<ssize_t>(sizeof super))
            continue;
        // Offsets 28 and 30 hold the major and minor version, and offset 40 holds the image's byte
        // count.
        if (le16(super + 28) == 4 && le64(super + 40) < file_length && le16(super + 30) == 0)
            return offset;
    }
    return tl::unexpected(std::string("the official launcher is not an AppImage we can read"));
}

tl::expected<std::uint64_t, std::string> extract_official_payload(const VerifiedAppImage& appimage,
    const std::filesystem::path& payload_dir, const std::filesystem::path& music_dir, ExtractedNames* names)
{
    // Checks first that the file is unchanged, then finds and opens the image and walks its tree
    // once, writing each wanted regular file through a temporary name. Any failure returns at
    // once; files already renamed stay in place.
    if (auto unchanged = appimage.unchanged(); !unchanged)
        return tl::unexpected(unchanged.error());
    const int fd = appimage.fd();
    const auto offset = locate_squashfs(fd);
    if (!offset)
        return tl::unexpected(offset.error());
    struct stat st;
    // The size is taken again from the same verified descriptor, and the image runs from the found
    // offset to this end.
    if (::fstat(fd, &st) != 0)
        return tl::unexpected(os_error_text(errno));

    auto image = open_image(fd, *offset, static_cast<std::uint64_t>(st.st_size));
    if (!image)
        return tl::unexpected(image.error());

    auto payload_fd = open_folder(payload_dir);
    if (!payload_fd)
        return tl::unexpected(payload_fd.error());
    auto music_fd = open_folder(music_dir);
    if (!music_fd)
        return tl::unexpected(music_fd.error());

    std::vector<std::string> written_names;
    std::vector<std::string> track_names;
    std::uint64_t written = 0;
    // Increments per file, so each temporary name in a run differs; the pid separates concurrent
    // processes.
    unsigned temp_serial = 0;

    for (const sqfs_tree_node_t* node = image->root.get(); node; node = next_node(node)) {
        if (!is_regular_file(node))
            continue;

        char* raw_path = nullptr;
        if (int rc = sqfs_tree_node_get_path(node, &raw_path); rc != 0)
            return tl::unexpected(fmt::format("could not read the official launcher: directory tree: {}", describe(rc, *image->file)));
        const std::string path = replace_invalid_utf8(raw_path);
        sqfs_free(raw_path);

        std::string_view rest = path;
        // Leading slashes are stripped so the prefix match works however libsquashfs roots the
        // path.
        while (rest.starts_with('/'))
            rest.remove_prefix(1);
        if (!rest.starts_with(kPrefix))
            continue;
        rest.remove_prefix(kPrefix.size());
        // name is the last path component. Client files must sit directly under the prefix, but
        // tracks may sit anywhere under music/. So music/a/x.mp3 and music/b/x.mp3 both land as
        // x.mp3, and the later one replaces the earlier.
        const size_t slash = rest.rfind('/');
        const std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);

        int folder;
        std::string destination;
        bool client = false;
        if (slash == std::string_view::npos
            && std::find(game::kPayloadFileNames.begin(), game::kPayloadFileNames.end(), rest) != game::kPayloadFileNames.end()) {
            folder = payload_fd->get();
            destination = std::string(rest);
            client = true;
        } else if (rest.starts_with(kMusicFolder) && name.size() >= kTrackEnding.size() && name.ends_with(kTrackEnding)) {
            folder = music_fd->get();
            destination = track_file_name(name);
        } else {
            continue;
        }

        // Written beside its destination and renamed over it, so a destination never holds a
        // partial file. The temporary name cannot clash with a client file or a track.
        const std::string temp = fmt::format(".extract-{}-{}.part", ::getpid(), temp_serial++);
        // O_NOFOLLOW refuses a symbolic link at the temporary name instead of writing through it.
        // O_TRUNC empties a leftover file of that name, and the mode is narrowed by the umask.
        Fd out(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (out.get() < 0)
            return tl::unexpected(os_error_text(errno));
        // The temporary is removed on every failure from here on, so a failed step leaves no .part
        // file.
        if (auto failure = copy_file_data(*image, node->inode, out.get())) {
            ::unlinkat(folder, temp.c_str(), 0);
            return tl::unexpected(fmt::format("could not write {}: {}", name, *failure));
        }
        // On disk before it takes its name: the version marker written after the staging vouches
        // for these bytes.
        if (::fsync(out.get()) != 0 || ::close(out.release()) != 0) {
            // release() hands the descriptor to close, so the Fd destructor does not close it a
            // second time. errno is saved before unlinkat can change it.
            const int err = errno;
            ::unlinkat(folder, temp.c_str(), 0);
            return tl::unexpected(fmt::format("could not write {}: {}", name, os_error_text(err)));
        }
        // Unchanged now means the bytes just read were the verified ones.
        if (auto unchanged = appimage.unchanged(); !unchanged) {
            ::unlinkat(folder, temp.c_str(), 0);
            return tl::unexpected(unchanged.error());
        }
        // Replaces any existing destination in one step within the same folder.
        if (::renameat(folder, temp.c_str(), folder, destination.c_str()) != 0) {
            const int err = errno;
            ::unlinkat(folder, temp.c_str(), 0);
            return tl::unexpected(os_error_text(err));
        }
        // Counts every rename, so a track replaced by a later one of the same name is counted
        // twice.
        ++written;
        if (client)
            written_names.push_back(destination);
        else
            track_names.push_back(destination);
    }

    // Success requires the full set of client files; tracks are optional.
    const auto missing = missing_payload_names(written_names);
    if (!missing.empty())
        return tl::unexpected(fmt::format("the official launcher did not contain {}", fmt::join(missing, ", ")));
    if (names) {
        // Every client name was written, so the fixed list is the answer. Tracks are sorted and
        // deduplicated because a repeated name was pushed once per write.
        names->payload.assign(game::kPayloadFileNames.begin(), game::kPayloadFileNames.end());
        std::sort(track_names.begin(), track_names.end());
        track_names.erase(std::unique(track_names.begin(), track_names.end()), track_names.end());
        names->music = std::move(track_names);
    }
    return written;
}

} // namespace kelvane::payload
