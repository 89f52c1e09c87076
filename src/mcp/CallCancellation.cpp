/*
 * A thread-local slot holds the current cancellation; each Scope sets the previous one aside and
 * restores it, so scopes nest and must end on their own thread.
 */
#include "mcp/CallCancellation.h"

namespace tarnwell::mcp {

namespace {
thread_local std::shared_ptr<CallCancellation> currentCall;
}  // namespace

std::shared_ptr<CallCancellation> CallCancellation::current() {
    return currentCall;
}

CallCancellation::Scope::Scope(std::shared_ptr<CallCancellation> cancellation)
    : previous_(std::move(currentCall)) {
    currentCall = std::move(cancellation);
}

CallCancellation::Scope::~Scope() {
    currentCall = std::move(previous_);
}

}  // namespace tarnwell::mcp
