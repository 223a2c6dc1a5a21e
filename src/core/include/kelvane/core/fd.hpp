/*
 * Move-only owner of a POSIX descriptor, where -1 means empty. The destructor and reset close it,
 * a move leaves the source at -1 so only one owner closes it, and release hands it out without
 * closing.
 */
#pragma once
// Owns one open descriptor and closes it on every way out.
#include <unistd.h>
#include <utility>

namespace kelvane {

class Fd {
public:
    explicit Fd(int fd = -1)
        : fd_(fd)
    {
    }
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept
        : fd_(std::exchange(o.fd_, -1))
    {
    }
    Fd& operator=(Fd&& o) noexcept
    {
        // Without this check a self-move would close the descriptor it keeps.
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

} // namespace kelvane
