#pragma once

#include "ssh/common/RequestFuture.h"

namespace tarnwell::ssh {

// The future of one channel request (or of a channel's open or close): done when the peer
// answered, successful when it accepted.
class ChannelRequestFuture : public AbstractRequestFuture {};

}  // namespace tarnwell::ssh
