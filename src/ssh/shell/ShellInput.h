#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <vector>

namespace tarnwell::ssh {

// What an expect shell reads and types through: the shell's output (standard output and, where
// the session has no terminal, standard error) and its input.
class ShellStreams {
  public:
    virtual ~ShellStreams() = default;
    // Up to buffer.size() bytes, waiting at most `wait` for the first: the count, 0 when the
    // wait ran out, -1 at the end of the output.
    virtual long read(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) = 0;
    virtual void write(std::span<const std::uint8_t> data) = 0;
};

// A blocking source of bytes: at least one byte, or -1 at its end. Failures are thrown.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    virtual long readSome(std::span<std::uint8_t> buffer) = 0;
};

// Whether the caller of a shell operation on this thread has given up on it (a cancelled tool
// call). Reads of a shell's channel look at it between waits of at most 100 ms.
class ShellCancellation {
  public:
    using Probe = std::function<bool()>;

    // Makes `probe` the one this thread's reads ask while the scope lives.
    class Scope {
      public:
        explicit Scope(Probe probe);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        Probe previous_;
    };
    // While one lives, this thread's reads ignore the probe: the interrupt that ends a cancelled
    // command still has to read the command's end.
    class Ignore {
      public:
        Ignore();
        ~Ignore();
        Ignore(const Ignore&) = delete;
        Ignore& operator=(const Ignore&) = delete;
    };

    // True when this thread's probe answers true outside any Ignore.
    static bool requested();
};

// The shell's output as a blocking source, each wait bounded by the deadline in force: a read
// still waiting at the deadline fails with SshIOException carrying SshException reason 21 (a
// deadline already passed still takes what has arrived), and a read on a thread whose call was
// cancelled fails with InterruptedException "The call was cancelled".
class ChannelSource final : public ByteSource {
  public:
    using Clock = std::chrono::steady_clock;
    explicit ChannelSource(std::shared_ptr<ShellStreams> streams) : streams_(std::move(streams)) {}

    long readSome(std::span<std::uint8_t> buffer) override;
    void setDeadline(Clock::time_point deadline) noexcept { deadline_ = deadline; }
    Clock::time_point deadline() const noexcept { return deadline_; }
    ShellStreams& streams() noexcept { return *streams_; }

  private:
    std::shared_ptr<ShellStreams> streams_;
    Clock::time_point deadline_ = Clock::now() + std::chrono::seconds(30);
};

// A buffered byte stream with mark and reset: after mark(limit), reset() returns to the marked
// position as long as no more than `limit` bytes have been read past it when the buffer had to
// be refilled; otherwise the mark is dropped and reset() fails with IOException
// "Resetting to invalid mark". A negative limit drops the mark at the next refill.
class ShellInput final : public ByteSource {
  public:
    static constexpr std::size_t DEFAULT_SIZE = 8192;
    static constexpr int UNLIMITED = std::numeric_limits<int>::max();

    explicit ShellInput(ByteSource& source, std::size_t size = DEFAULT_SIZE);

    // One byte (0..255) or -1 at the end.
    int read();
    long readSome(std::span<std::uint8_t> buffer) override;
    void mark(int readLimit);
    void reset();
    // Bytes buffered and not yet read.
    std::size_t buffered() const noexcept { return count_ - pos_; }
    // Whether reset() would succeed: a mark is set and has not been dropped.
    bool hasMark() const noexcept { return markPos_ >= 0; }

  private:
    bool fill();

    ByteSource& source_;
    std::vector<std::uint8_t> buf_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::size_t count_ = 0;
    long markPos_ = -1;
    int markLimit_ = 0;
};

}  // namespace tarnwell::ssh
