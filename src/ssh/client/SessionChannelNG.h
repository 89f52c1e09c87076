#pragma once

#include "ssh/connection/ChannelNG.h"

namespace tarnwell::ssh {

// A session channel running a shell or a command. The client API completes the class in place;
// the handle registry uses only the close and closed state of `ChannelNG`.
class SessionChannelNG : public ChannelNG {};

}  // namespace tarnwell::ssh
