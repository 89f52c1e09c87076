#include "mcp/StdioServerTransport.h"

#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "mcp/ElasticTaskQueue.h"
#include "mcp/FreedMemoryBound.h"
#include "mcp/JsonRpc.h"
#include "mcp/McpError.h"
#include "mcp/ServerProtocol.h"
#include "ssh/common/ThreadNames.h"

namespace tarnwell::mcp {

namespace {

// Each poll() wakes at least this often, so no wait depends on a wake-up alone.
constexpr int POLL_SLICE_MS = 500;
constexpr std::size_t READ_CHUNK = 65536;
// At the end of input, calls still running get this long to answer (a client that pipes a
// request and closes its end still reads the answer); later ones are cancelled.
constexpr auto END_OF_INPUT_GRACE = std::chrono::seconds(1);
// A worker that writes its own answer also writes up to this many of what others queued
// meanwhile, then leaves the rest to the writer thread.
constexpr int MAX_WRITES_PER_ANSWER = 8;
// Lines up to this size may wait for a worker once handed over (see waitingRoom).
constexpr std::size_t MAX_WAITING_LINE = 65536;

void nameThread(const char* name) {
    ssh::ThreadNames::setCurrent(name);
}

// A vanished reader of the output must give EPIPE, not a process-killing SIGPIPE.
void blockSigpipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

// Finds the "id" member of a message too large to keep, from the bytes as they pass, so that the
// refusal reaches the request's caller (clients write the id first or last). Only the top level
// of an object counts; an id that is not a string or an integer, or longer than any real one, is
// not reported.
class TopLevelIdScanner {
  public:
    // False once the id has been found or cannot be any more: nothing more need be fed.
    bool wanted() const { return state_ != State::Done; }
    const Json& id() const { return id_; }

    void feed(std::string_view bytes) {
        for (std::size_t i = 0; i < bytes.size() && wanted(); ++i)
            step(bytes[i]);
    }

  private:
    enum class State { Start, Scanning, Done };
    static constexpr std::size_t MAX_ID_TEXT = 1024;

    void step(char c) {
        if (state_ == State::Start) {
            if (c == '{') {
                state_ = State::Scanning;
                depth_ = 1;
                expectKey_ = true;
            } else if (c != ' ' && c != '\t' && c != '\r') {
                state_ = State::Done;  // a batch, or not JSON at all
            }
            return;
        }
        if (capturing_)
            capture(c);
        if (inString_) {
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                inString_ = false;
                if (inKey_) {
                    inKey_ = false;
                    keyIsId_ = key_ == "id";
                }
            } else if (inKey_ && key_.size() < 3) {
                key_ += c;
            } else if (inKey_) {
                key_ = "not";
            }
            return;
        }
        switch (c) {
            case '"':
                inString_ = true;
                if (depth_ == 1 && expectKey_) {
                    inKey_ = true;
                    expectKey_ = false;
                    key_.clear();
                }
                break;
            case ':':
                if (depth_ == 1 && keyIsId_) {
                    keyIsId_ = false;
                    capturing_ = true;
                    text_.clear();
                }
                break;
            case '{':
            case '[':
                ++depth_;
                break;
            case '}':
            case ']':
                if (--depth_ == 0)
                    endValue();
                break;
            case ',':
                if (depth_ == 1) {
                    endValue();
                    expectKey_ = true;
                }
                break;
            default:
                break;
        }
    }

    void capture(char c) {
        if (text_.size() == MAX_ID_TEXT) {
            state_ = State::Done;
            return;
        }
        text_ += c;
    }

    // A value at the top level has ended (at its ',' or the closing '}').
    void endValue() {
        if (depth_ == 0)
            state_ = State::Done;
        if (!capturing_)
            return;
        capturing_ = false;
        state_ = State::Done;
        text_.pop_back();  // the ',' or '}' that ended it
        const Json value = Json::parse(text_, nullptr, false);
        if (value.is_string() || value.is_number_integer())
            id_ = value;
    }

    State state_ = State::Start;
    int depth_ = 0;
    bool inString_ = false;
    bool escaped_ = false;
    bool expectKey_ = false;
    bool inKey_ = false;
    bool keyIsId_ = false;
    bool capturing_ = false;
    std::string key_;
    std::string text_;
    Json id_ = nullptr;
};

}  // namespace

struct StdioServerTransport::State : std::enable_shared_from_this<State> {
    explicit State(StdioTransportOptions o) : options(std::move(o)) {}

    ~State() {
        if (wakeFd >= 0)
            ::close(wakeFd);
        if (abortFd >= 0)
            ::close(abortFd);
    }

    StdioTransportOptions options;
    std::shared_ptr<const ServerProtocol> protocol;
    std::shared_ptr<McpSession> session;
    int wakeFd = -1;   // readable once the reader must stop
    int abortFd = -1;  // readable once queued output is to be abandoned

    std::mutex threadsMutex;  // guards joining and detaching reader and writer
    std::thread reader;
    std::thread writer;

    mutable std::mutex mutex;             // guards the queue and the flags below
    std::condition_variable changed;      // lifecycle, room for the reader, the last calls ending
    std::condition_variable outputReady;  // the writer thread has something to do
    std::deque<std::string> queue;
    std::size_t queuedBytes = 0;  // output queued or being written
    std::size_t inFlight = 0;     // requests handed to the workers and not yet answered
    bool writing = false;         // one thread writes; everyone else queues behind it
    bool outputFailed = false;    // a write failed or was abandoned: nothing more goes out
    bool readerWaiting = false;   // the reader waits on `changed` for room or for the last calls
    std::size_t resumeBelow =
        0;  // while the reader waits for room: the count it waits to fall below
    std::unique_ptr<ElasticTaskQueue> workers;
    bool started = false;
    bool threadsStarted = false;
    std::thread::id readerId;
    bool stopping = false;    // no more input is read
    bool writerStop = false;  // the writer ends once the queue is empty
    bool readerDone = false;
    bool writerDone = false;
    bool ended = false;
    std::atomic<bool> closedNotified{false};

    bool outputClosedLocked() const { return writerDone || writerStop || outputFailed; }

    // Queues one message for the writer thread; false once output has stopped. Never blocks on
    // the output, so any thread may send.
    bool enqueue(std::string text) {
        bool wakeWriter;
        {
            std::lock_guard lock(mutex);
            if (outputClosedLocked())
                return false;
            queuedBytes += text.size();
            queue.push_back(std::move(text));
            wakeWriter = !writing;
        }
        if (wakeWriter)
            outputReady.notify_one();
        return true;
    }

    // A worker's answer to its request, which also ends the request's count. With nothing queued
    // or being written, the worker writes it itself (and what others queue meanwhile, up to a
    // few), which spares the hand-off to the writer thread; otherwise it is queued in order.
    void answer(std::optional<std::string> text) {
        std::unique_lock lock(mutex);
        --inFlight;
        bool wakeReader = readerToWakeLocked();
        if (!text || outputClosedLocked()) {
            lock.unlock();
            if (wakeReader)
                changed.notify_all();
            return;
        }
        queuedBytes += text->size();
        if (writing || !queue.empty() || hardClose.load()) {
            queue.push_back(std::move(*text));
            const bool wakeWriter = !writing;
            lock.unlock();
            if (wakeWriter)
                outputReady.notify_one();
            if (wakeReader)
                changed.notify_all();
            return;
        }
        writing = true;
        std::string next = std::move(*text);
        for (int written = 1;; ++written) {
            lock.unlock();
            const bool ok = writeLine(next);
            lock.lock();
            queuedBytes -= next.size();
            if (!ok) {
                outputFailed = true;
                break;
            }
            if (queue.empty() || hardClose.load() || written == MAX_WRITES_PER_ANSWER)
                break;
            next = std::move(queue.front());
            queue.pop_front();
        }
        writing = false;
        // The writer thread takes over what is left, or ends the output after a failure.
        const bool wakeWriter = !queue.empty() || outputFailed || writerStop || hardClose.load();
        wakeReader = readerToWakeLocked();
        lock.unlock();
        if (wakeWriter)
            outputReady.notify_one();
        if (wakeReader)
            changed.notify_all();
    }

    static void signal(int fd) {
        const std::uint64_t one = 1;
        // An eventfd write fails only when the counter would overflow, which leaves it readable.
        [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    }

    void wake() { signal(wakeFd); }

    void abortOutput() {
        hardClose.store(true);
        signal(abortFd);
        changed.notify_all();
        outputReady.notify_all();
    }

    // Ends the session and tells the owner, once. The transport counts as closed only
    // once the owner has been told; a close nested in the callback returns at once.
    void finish() {
        if (session)
            session->close();
        if (closedNotified.exchange(true))
            return;
        if (options.onClosed) {
            try {
                options.onClosed();
            } catch (...) {
                // The owner's failure must not take the transport thread down.
            }
        }
        {
            std::lock_guard lock(mutex);
            ended = true;
        }
        changed.notify_all();
    }

    // Calls that may wait, parsed, for a worker on top of those that run: a worker that ends its
    // call takes the next at once instead of sleeping until the reader hands one over. Only
    // short lines wait so; a longer one is handed over when a worker is free.
    std::size_t waitingRoom() const { return options.maxRequestsInFlight / 4; }
    std::size_t handOverLimit(bool shortLine) const {
        return options.maxRequestsInFlight + (shortLine ? waitingRoom() : 0);
    }
    // Reading pauses while the calls handed over reach the limit or this much output waits.
    bool roomFor(std::size_t limit) const {
        return inFlight < limit && queuedBytes < options.maxQueuedOutputBytes;
    }
    // Whether an answer or a write that just ended has to wake the reader.
    bool readerToWakeLocked() const {
        return readerWaiting && (roomFor(resumeBelow) || inFlight == 0);
    }

    // Waits (the reader) until there is room; false once the transport stops. Once paused,
    // reading goes on only when an eighth of the calls have ended, so that one wake of the
    // reader starts several calls instead of one per answer (and, for short lines, some are still
    // waiting then: answers come in bursts, one per channel the socket's batch ended).
    bool waitForRoom(bool shortLine) {
        std::unique_lock lock(mutex);
        const std::size_t limit = handOverLimit(shortLine);
        if (roomFor(limit))
            return !stopping;
        resumeBelow = limit - options.maxRequestsInFlight / 8;
        while (!stopping && !roomFor(resumeBelow)) {
            readerWaiting = true;
            changed.wait_for(lock, std::chrono::milliseconds(POLL_SLICE_MS));
            readerWaiting = false;
        }
        return !stopping;
    }

    // Messages whose order matters to what follows them (initialize, notifications, answers
    // to our own requests) and refusals are handled on the reader; every other request runs
    // on a worker, so a long call holds up neither the reader nor other calls.
    static bool runsOnReader(const JsonRpcInput& input) {
        if (input.isBatch || input.entries.empty())
            return input.entries.empty();
        const auto& entry = input.entries.front();
        return entry.errorResponse || entry.message->kind != JsonRpcMessage::Kind::Request ||
               entry.message->method == "initialize";
    }

    void handleLine(std::string_view line) {
        while (!line.empty() &&
               (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
            line.remove_suffix(1);
        }
        if (line.find_first_not_of(" \t") == std::string_view::npos)
            return;
        if (!waitForRoom(line.size() <= MAX_WAITING_LINE))
            return;
        auto input = std::make_shared<JsonRpcInput>(parseJsonRpc(line));
        if (runsOnReader(*input)) {
            if (auto reply = protocol->handleToText(session, *input))
                enqueue(std::move(*reply));
            return;
        }
        {
            std::lock_guard lock(mutex);
            ++inFlight;
        }
        auto self = shared_from_this();
        const bool queued = workers->enqueue([self, input] {
            FreedMemoryBound::Call call(self->freedMemory);
            std::optional<std::string> text;
            try {
                text = self->protocol->handleToText(self->session, *input);
            } catch (...) {
                // handle() answers every failure itself; nothing may end the worker.
            }
            self->answer(std::move(text));
        });
        if (!queued) {
            std::lock_guard lock(mutex);
            --inFlight;
        }
    }

    // The rest of a line over the limit passes here unkept, until its id is known or the line
    // ends; the refusal goes out once, with the id when there is one.
    struct Oversized {
        TopLevelIdScanner scanner;
        bool answered = false;
    };

    void passOversized(Oversized& line, std::string_view bytes, bool lineEnds) {
        if (line.answered)
            return;
        line.scanner.feed(bytes);
        if (line.scanner.wanted() && !lineEnds)
            return;
        line.answered = true;
        enqueue(toJsonText(jsonRpcError(line.scanner.id(), error_code::INVALID_REQUEST,
                                        "Invalid Request: message exceeds " +
                                            std::to_string(options.maxMessageBytes) + " bytes")));
    }

    void readLoop() {
        nameThread("mcp-stdio-reader");
        {
            std::lock_guard lock(mutex);
            readerId = std::this_thread::get_id();
        }
        std::string pending;
        std::optional<Oversized> discarding;
        std::string chunk(READ_CHUNK, '\0');
        bool endOfInput = false;
        while (true) {
            {
                std::lock_guard lock(mutex);
                if (stopping)
                    break;
            }
            pollfd fds[2] = {{options.inputFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            const int ready = ::poll(fds, 2, POLL_SLICE_MS);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (fds[1].revents & POLLIN)
                break;
            if (ready == 0)
                continue;
            if (fds[0].revents & POLLNVAL)
                break;
            const ssize_t n = ::read(options.inputFd, chunk.data(), chunk.size());
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                break;
            }
            if (n == 0) {
                endOfInput = true;
                break;
            }
            std::string_view data(chunk.data(), static_cast<std::size_t>(n));
            while (!data.empty()) {
                const auto newline = data.find('\n');
                const std::string_view piece = data.substr(0, newline);
                const bool complete = newline != std::string_view::npos;
                data.remove_prefix(complete ? newline + 1 : data.size());
                if (discarding) {
                    passOversized(*discarding, piece, complete);
                    if (complete)
                        discarding.reset();
                    continue;
                }
                if (pending.size() + piece.size() > options.maxMessageBytes) {
                    discarding.emplace();
                    passOversized(*discarding, pending, false);
                    std::string().swap(pending);
                    passOversized(*discarding, piece, complete);
                    if (complete)
                        discarding.reset();
                    continue;
                }
                if (!complete) {
                    pending.append(piece);
                } else if (pending.empty()) {
                    handleLine(piece);  // the whole line is in this chunk: no copy
                } else {
                    pending.append(piece);
                    handleLine(pending);
                    pending.clear();
                }
            }
        }
        // A last message may end without a newline.
        if (endOfInput && discarding)
            passOversized(*discarding, {}, true);
        else if (endOfInput && !pending.empty())
            handleLine(pending);
        if (endOfInput) {
            std::unique_lock lock(mutex);
            readerWaiting = true;
            changed.wait_for(lock, END_OF_INPUT_GRACE, [&] { return inFlight == 0 || stopping; });
            readerWaiting = false;
        }
        // The client has gone: calls still running are cancelled (their session ends and
        // the owner closes what they wait on); their late answers are dropped.
        if (session)
            session->close();
        {
            std::lock_guard lock(mutex);
            writerStop = true;  // let the writer drain what the session answered, then end
            readerDone = true;
        }
        changed.notify_all();
        outputReady.notify_all();
        if (endOfInput) {
            // The owner is told only once the replies have gone out (bounded).
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(5), [&] { return writerDone; });
        }
        finish();
    }

    // Writes all of text and the line end after it, without copying the text to append one;
    // false on an error or a wake-up.
    bool writeLine(std::string_view text) {
        static constexpr char LINE_END = '\n';
        std::size_t done = 0;  // of text and the line end
        while (done <= text.size()) {
            pollfd fds[2] = {{options.outputFd, POLLOUT, 0}, {abortFd, POLLIN, 0}};
            const int ready = ::poll(fds, 2, POLL_SLICE_MS);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            if ((fds[1].revents & POLLIN) || hardClose.load())
                return false;
            if (ready == 0)
                continue;
            if (fds[0].revents & (POLLERR | POLLNVAL))
                return false;
            iovec parts[2];
            int count = 0;
            if (done < text.size())
                parts[count++] = {const_cast<char*>(text.data()) + done, text.size() - done};
            parts[count++] = {const_cast<char*>(&LINE_END), 1};
            const ssize_t n = ::writev(options.outputFd, parts, count);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    void writeLoop() {
        nameThread("mcp-stdio-writer");
        blockSigpipe();
        bool failed = false;
        while (true) {
            std::string text;
            {
                std::unique_lock lock(mutex);
                // A worker in the middle of its own write is waited for, even when the output
                // is abandoned: the output ends only once nobody writes.
                outputReady.wait_for(lock, std::chrono::milliseconds(POLL_SLICE_MS), [&] {
                    return !writing &&
                           (!queue.empty() || writerStop || outputFailed || hardClose.load());
                });
                if (writing)
                    continue;
                if (outputFailed) {
                    failed = true;
                    break;
                }
                if (hardClose.load())
                    break;
                if (queue.empty()) {
                    if (writerStop)
                        break;
                    continue;
                }
                text = std::move(queue.front());
                queue.pop_front();
                writing = true;
            }
            const bool written = writeLine(text);
            const std::size_t size = text.size();
            std::string().swap(text);
            bool wakeReader;
            {
                std::lock_guard lock(mutex);
                writing = false;
                queuedBytes -= size;
                wakeReader = readerToWakeLocked();
            }
            if (wakeReader)
                changed.notify_all();
            freedMemory.after(size >= FreedMemoryBound::LARGE_ANSWER);
            if (!written) {
                failed = true;
                break;
            }
        }
        {
            std::lock_guard lock(mutex);
            writerDone = true;
            writerStop = true;
            for (const auto& text : queue)
                queuedBytes -= text.size();
            queue.clear();
        }
        changed.notify_all();
        if (failed) {
            // Nobody reads our output any more: the session is over.
            {
                std::lock_guard lock(mutex);
                stopping = true;
            }
            wake();
        }
    }

    std::atomic<bool> hardClose{false};
    FreedMemoryBound freedMemory;
};

StdioServerTransport::StdioServerTransport(StdioTransportOptions options)
    : state_(std::make_shared<State>(std::move(options))) {
    state_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    state_->abortFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->wakeFd < 0 || state_->abortFd < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

StdioServerTransport::~StdioServerTransport() {
    close();
}

void StdioServerTransport::setProtocol(std::shared_ptr<const ServerProtocol> protocol) {
    state_->protocol = std::move(protocol);
}

void StdioServerTransport::start() {
    auto state = state_;
    if (!state->protocol)
        throw std::logic_error("StdioServerTransport: no protocol set");
    {
        std::lock_guard lock(state->mutex);
        if (state->started)
            throw std::logic_error("StdioServerTransport already started");
        state->started = true;
    }
    // One session's answers of megabytes are built and freed call after call. With the
    // allocator's sliding thresholds each call's freed memory went back to the system and was
    // faulted in afresh by the next (half the CPU of a large result); kept up to a bound, it is
    // reused. Blocks beyond any answer's size are still mapped and returned when freed.
    ::mallopt(M_MMAP_THRESHOLD, 16 * 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
    state->freedMemory.start();
    std::weak_ptr<State> weak = state;
    state->session = state->protocol->newSession("", [weak](const Json& message) {
        auto s = weak.lock();
        return s && s->enqueue(toJsonText(message));
    });
    state->workers = std::make_unique<ElasticTaskQueue>(
        1, std::max<std::size_t>(1, state->options.maxRequestsInFlight), std::chrono::seconds(30),
        "mcp-stdio-worker");
    {
        std::lock_guard lock(state->mutex);
        state->threadsStarted = true;
    }
    state->writer = std::thread([state] { state->writeLoop(); });
    state->reader = std::thread([state] { state->readLoop(); });
}

namespace {

// Joins a transport thread that finishes in time; one that does not (a handler
// still running) is left to end on its own, holding its own reference to the state.
void settle(std::thread& thread, bool done) {
    if (!thread.joinable())
        return;
    if (thread.get_id() == std::this_thread::get_id() || !done) {
        thread.detach();
    } else {
        thread.join();
    }
}

}  // namespace

void StdioServerTransport::closeGracefully(std::chrono::milliseconds bound) {
    auto state = state_;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool readerDone;
    bool writerDone;
    {
        std::unique_lock lock(state->mutex);
        if (!state->threadsStarted) {
            state->started = true;  // a transport closed before start never starts
            state->ended = true;
            state->changed.notify_all();
            return;
        }
        state->stopping = true;
        lock.unlock();
        state->wake();  // the reader stops at once, even in the middle of a wait for input
        lock.lock();
        state->writerStop = true;
        state->changed.notify_all();
        state->outputReady.notify_all();
        const bool self = state->readerId == std::this_thread::get_id();
        state->changed.wait_until(lock, deadline,
                                  [&] { return state->writerDone && (state->readerDone || self); });
        readerDone = state->readerDone;
        writerDone = state->writerDone;
    }
    if (!writerDone) {
        state->abortOutput();
        std::unique_lock lock(state->mutex);
        writerDone = state->changed.wait_for(lock, std::chrono::milliseconds(500),
                                             [&] { return state->writerDone; });
    }
    {
        // Closes may run on several threads at once; one of them settles each thread.
        std::lock_guard lock(state->threadsMutex);
        settle(state->writer, writerDone);
        settle(state->reader, readerDone);
    }
    state->finish();
    if (state->workers) {
        // A call still running past the bound is left to end on its own.
        const auto left = std::max(std::chrono::milliseconds(0),
                                   std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now()));
        state->workers->shutdown(left);
    }
}

void StdioServerTransport::close() {
    state_->abortOutput();
    closeGracefully(std::chrono::milliseconds(1000));
}

bool StdioServerTransport::closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->ended;
}

bool StdioServerTransport::awaitClosed(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->ended; });
}

}  // namespace tarnwell::mcp
