#pragma once

#include <memory>
#include <string>

#include "ssh/transport/Selector.h"

namespace tarnwell::ssh {

class ConnectionAwareTask;
class SshConnection;
class SelectableChannel;
class SelectorThread;

// Told on the selector thread once its channel is registered.
class SelectorRegistrationListener : public virtual SelectorAttachment {
  public:
    virtual void registrationCompleted(const std::shared_ptr<SelectableChannel>& channel,
                                       const std::shared_ptr<SelectionKey>& key,
                                       SelectorThread& thread) = 0;
};

// Given its new registration when the selector is replaced.
class SelectionKeyAware : public virtual SelectorAttachment {
  public:
    virtual void setSelectionKey(const std::shared_ptr<SelectionKey>& key) = 0;
};

// The handler of a connected channel on a transfer selector thread. The selector thread holds
// the key and hands a read/write task to runOrAddTask, whose ordered queue runs it on the shared
// executor, or on the selector thread itself when the handler allows that.
class SocketHandler : public SelectorRegistrationListener, public SelectionKeyAware {
  public:
    // Queues the task on the handler's ordered task queue.
    virtual void addTask(std::shared_ptr<ConnectionAwareTask> task) = 0;
    // From the selector thread: by default the task is queued. A handler whose socket work is
    // bounded may run it here when its queue is idle, which saves a thread hand-off per event.
    virtual void runOrAddTask(std::shared_ptr<ConnectionAwareTask> task) { addTask(std::move(task)); }
    // True when the last task stopped with input left for a pool thread (see
    // ProtocolEngine::hasDeferredInput): the task queues a follow-up instead of re-arming.
    virtual bool hasDeferredInput() { return false; }
    // The connection the handler's tasks belong to; null before the protocol registers it.
    virtual std::shared_ptr<SshConnection> getConnection() = 0;
    virtual int getInitialOps() = 0;
    virtual std::string getName() = 0;
    virtual std::shared_ptr<SelectorThread> getSelectorThread() = 0;
    // Each returns true when the channel is finished with and its key is to be cancelled.
    virtual bool processReadEvent() = 0;
    virtual bool processWriteEvent() = 0;
    virtual void setThread(std::shared_ptr<SelectorThread> thread) = 0;
    virtual bool wantsRead() = 0;
    virtual bool wantsWrite() = 0;
};

// The handler of an outbound non-blocking connect on a connect selector thread.
class ClientConnector : public SelectorRegistrationListener {
  public:
    // Called once the connect is ready (or failed: finishing it reports the error). The result
    // is not used; the key is cancelled afterwards.
    virtual bool finishConnect(const std::shared_ptr<SelectionKey>& key) = 0;
};

// The handler of a listening channel on the accept selector threads.
class ClientAcceptor : public virtual SelectorAttachment {
  public:
    // Accepts what is waiting; cancels the key once the listening channel is closed.
    void finishAccept(const std::shared_ptr<SelectionKey>& key) {
        if (finishAccept(key, nullptr)) {
            key->cancel();
        }
    }

  protected:
    // True once the listening channel is closed, so that the registration is cancelled.
    virtual bool finishAccept(const std::shared_ptr<SelectionKey>& key,
                              const std::shared_ptr<void>& attachment) = 0;
};

}  // namespace tarnwell::ssh
