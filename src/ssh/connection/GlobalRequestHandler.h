#pragma once

#include <string>
#include <vector>

#include "ssh/common/ByteArrayWriter.h"
#include "ssh/connection/GlobalRequest.h"

namespace tarnwell::ssh {

class ConnectionProtocol;

// Handles incoming global requests of the names it declares.
class GlobalRequestHandler {
  public:
    virtual ~GlobalRequestHandler() = default;
    virtual std::vector<std::string> supportedRequests() const = 0;
    // True when handled (answered with success when the peer wants a reply, carrying what was
    // written to response); false answers failure.
    virtual bool processGlobalRequest(GlobalRequest& request, ConnectionProtocol& protocol,
                                      bool wantReply, ByteArrayWriter& response) = 0;
};

}  // namespace tarnwell::ssh
