#pragma once

#include <memory>
#include <string>

namespace tarnwell::ssh {

class ByteBuffer;
class Runnable;
class SocketConnection;
class SshConnection;

// Told once every byte that the protocol engine put into an output buffer together with this
// callback has been written to the socket. Must not throw.
class SocketWriteCallback {
  public:
    virtual ~SocketWriteCallback() = default;
    virtual void completedWrite() = 0;
};

// What a SocketConnection drives: the connection's transport.
class ProtocolEngine {
  public:
    virtual ~ProtocolEngine() = default;

    // On the selector thread, once the socket is registered. The engine keeps the connection.
    virtual void onSocketConnect(const std::shared_ptr<SocketConnection>& connection) = 0;
    // The buffer is in reading mode with at least one byte; consume whole units and leave the
    // rest. The result is not used.
    virtual bool onSocketRead(ByteBuffer& buffer) = 0;
    // Only when the output buffer is empty and the engine is connected: put outgoing bytes into
    // the buffer (filling mode, at most its capacity) and return their callback, or null.
    virtual std::shared_ptr<SocketWriteCallback> onSocketWrite(ByteBuffer& buffer) = 0;
    // As onSocketWrite, for a write a sending thread does itself while a read event may run:
    // only messages whose sending nothing that arrives depends on (the connection layer's),
    // while connected. The rest is left queued, for the socket's own task.
    virtual std::shared_ptr<SocketWriteCallback> onSocketWriteFromCaller(ByteBuffer& buffer) {
        return onSocketWrite(buffer);
    }
    virtual void onSocketClose() = 0;
    virtual bool wantsToWrite() = 0;
    // The connection's registry entry; null until the engine has registered it.
    virtual std::shared_ptr<SshConnection> getConnection() = 0;
    virtual std::string getName() = 0;
    // True while the transport state is negotiating, key exchange or connected.
    virtual bool isConnected() = 0;
    // Runs the task on the engine's ordered queue "SocketConnection.in": one task at a time per
    // connection, in the order added, on the shared executor.
    virtual void addSocketTask(std::shared_ptr<Runnable> task) = 0;
    // As addSocketTask, from a thread that would only hand the task on: when the queue is idle
    // and the engine is in a state where that is safe, the task runs here, and nothing else.
    virtual void runOrAddSocketTask(std::shared_ptr<Runnable> task) { addSocketTask(std::move(task)); }
    // From a thread that wrote to the socket itself: runs the task here, under the same rules
    // as runOrAddSocketTask on the selector thread, when the engine would run it in place and
    // the socket queue is idle; false (nothing run, nothing queued) otherwise.
    virtual bool runSocketTaskIfIdle(const std::shared_ptr<Runnable>&) { return false; }
    // True when a read run in place stopped at a message that must be handled on a pool
    // thread: the rest of the input waits for the next socket task, which must come from a
    // pool thread.
    virtual bool hasDeferredInput() { return false; }
};

}  // namespace tarnwell::ssh
