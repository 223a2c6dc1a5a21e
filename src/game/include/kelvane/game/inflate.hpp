#pragma once
// A streaming raw-deflate decoder with a Deflate64 mode (64 KiB window, length code 285 carrying
// 16 extra bits, distance codes 30 and 31), which no library on the system reads. Plain deflate
// entries go through zlib; the plain mode exists so the decoder can be checked against zlib.
//
// Memory is fixed per decoder (about 1.2 MiB) whatever the stream's length.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <tl/expected.hpp>

namespace kelvane::game {

enum class InflateMode { Deflate, Deflate64 };

// Where the decoder pulls compressed bytes from. Runs on the decoder's thread.
class InflateInput {
public:
    virtual ~InflateInput() = default;
    // Bytes placed in `buf` (at most `cap`), 0 at the end of the input, or -1 on a failure whose
    // cause the input keeps for its owner.
    virtual std::ptrdiff_t read(std::uint8_t* buf, std::size_t cap) = 0;
};

struct InflateError {
    // The input reported a failure; its owner knows the cause.
    bool input_failed = false;
    // Otherwise, what is wrong with the data, in zlib's words where zlib has them.
    const char* message = "";
};

class Inflater {
public:
    Inflater(InflateMode mode, InflateInput& input);
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Decoded bytes placed in `out` (at most `n`); 0 once the final block is complete. An error is
    // sticky: every later call answers it again.
    tl::expected<std::size_t, InflateError> read(std::uint8_t* out, std::size_t n);
    bool finished() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

} // namespace kelvane::game
