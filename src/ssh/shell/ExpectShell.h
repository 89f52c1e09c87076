#pragma once

namespace tarnwell::ssh {

// A shell session driven between markers.
//
// Only the part that the handle registry relies on is declared so far; the expect-shell layer
// completes the class in place.
class ExpectShell {
  public:
    virtual ~ExpectShell() = default;

    // Marks the shell closed and runs its close hooks in the order they were added. Does not
    // close the session channel underneath: its owning `shell` handle does that.
    virtual void internalClose() = 0;

    // True once the shell is in its closed state, the last of ready, command active and closed.
    virtual bool isClosed() const = 0;
};

}  // namespace tarnwell::ssh
