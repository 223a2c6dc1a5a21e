// The settings store loading "storage.json" of arbitrary bytes. Whatever the file holds, the store
// opens as a JSON object: the file's own object when it is one, else an empty one with the damaged
// file kept beside it. What it loaded survives a save and a second load unchanged.
#include "kelvane/core/log.hpp"
#include "kelvane/core/settings.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kelvane;

namespace {

fs::path folder;

void check(bool holds)
{
    if (!holds)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    log::set_stdout(false);
    // Every run writes and syncs the store: memory-backed when the machine has /dev/shm.
    std::string base
        = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    std::string tmpl = base + "/kelvane-storage-fuzz-XXXXXX";
    check(::mkdtemp(tmpl.data()) != nullptr);
    folder = tmpl;
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(folder, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string content(reinterpret_cast<const char*>(data), size);
    const fs::path file = folder / kStoreFile;
    // The damaged copy of the last run would stand for this one's.
    std::error_code ec;
    fs::remove(folder / "storage.json.bad", ec);
    check(write_file_atomic(file, content).has_value());

    const json parsed = json::parse(content, nullptr, false);
    const bool object = !parsed.is_discarded() && parsed.is_object();
    json loaded;
    {
        SettingsStore store(file, std::nullopt);
        loaded = store.snapshot();
        check(loaded.is_object());
        if (object) {
            check(loaded == parsed);
        } else {
            check(loaded.empty());
            check(read_whole_file(folder / "storage.json.bad") == content);
        }
        check(store.save().has_value());
    }
    SettingsStore again(file, std::nullopt);
    check(again.snapshot() == loaded);
    return 0;
}
