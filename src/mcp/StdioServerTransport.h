#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "mcp/ServerTransport.h"

namespace tarnwell::mcp {

struct StdioTransportOptions {
    int inputFd = 0;   // read, never closed by the transport
    int outputFd = 1;  // written with JSON-RPC only, never closed by the transport
    // Larger inbound lines are answered with an invalid-request error and skipped;
    // the session goes on.
    std::size_t maxMessageBytes = 16777216;
    // Back-pressure: at most this many requests run at once; reading pauses once they all run
    // and a quarter as many short ones wait for a worker, or while this much output waits to
    // be written.
    std::size_t maxRequestsInFlight = 64;
    std::size_t maxQueuedOutputBytes = 16777216;
    // Called once when the session has ended: at end of input, on a read or write
    // error, or on close. Runs on the reader thread (end of input) or on the thread
    // that closes; it may call closeGracefully/close of the transport.
    std::function<void()> onClosed;
};

// Newline-delimited JSON-RPC over a pair of file descriptors, one session. A
// reader thread ("mcp-stdio-reader") reads and parses; initialize, notifications and
// answers to the server's own requests are handled on it, in order, and every other
// request runs on a worker ("mcp-stdio-worker"), so answers may come out of order. A
// worker writes its own answer when no other output is queued or being written; everything
// else (answers behind others, the reader's replies, messages the session sends) goes out
// through a writer thread ("mcp-stdio-writer"). One thread writes at a time, in the order
// the messages were sent, and no lock is held across a write. At the end of input, calls
// still running after a short grace are cancelled: the session ends and the owner is told.
// Reading and writing wait with poll() on their fd together with an eventfd, so a close
// wakes them at once, even while no input comes.
class StdioServerTransport : public ServerTransport {
  public:
    explicit StdioServerTransport(StdioTransportOptions options = {});
    ~StdioServerTransport() override;

    void setProtocol(std::shared_ptr<const ServerProtocol> protocol) override;
    // Opens the session and starts the reader and the writer.
    void start() override;
    void closeGracefully(std::chrono::milliseconds bound) override;
    void close() override;

    // True once the session has ended.
    bool closed() const;
    // Waits until the session has ended or the time has passed; returns closed().
    bool awaitClosed(std::chrono::milliseconds timeout) const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace tarnwell::mcp
