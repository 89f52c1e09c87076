#pragma once

#include <optional>
#include <string>

#include "ssh/common/Exceptions.h"

namespace tarnwell::device {

// A failure of the cryptography provider: an envelope that does not authenticate, a wrapped key
// that does not fit the private key, a signing failure.
class GeneralSecurityException : public ssh::Exception {
  public:
    using Exception::Exception;
    const char* kindName() const noexcept override { return "GeneralSecurityException"; }
};

// A service request answered with status 400 or more. Its message is "Server returned <status>
// for <operation>: <body>" ("null" for an absent body).
class HalvardApiException : public ssh::IOException {
  public:
    HalvardApiException(int status, const std::string& operation,
                        std::optional<std::string> responseBody)
        : IOException("Server returned " + std::to_string(status) + " for " + operation + ": " +
                      responseBody.value_or("null")),
          responseBody_(std::move(responseBody)) {}
    const char* kindName() const noexcept override { return "HalvardApiException"; }
    const std::optional<std::string>& responseBody() const noexcept { return responseBody_; }

  private:
    std::optional<std::string> responseBody_;
};

// No reply within the request time-out.
class HttpTimeoutException : public ssh::IOException {
  public:
    using IOException::IOException;
    const char* kindName() const noexcept override { return "HttpTimeoutException"; }
};

// No connection (TCP and TLS handshake) within the connect time-out.
class HttpConnectTimeoutException : public HttpTimeoutException {
  public:
    using HttpTimeoutException::HttpTimeoutException;
    const char* kindName() const noexcept override { return "HttpConnectTimeoutException"; }
};

}  // namespace tarnwell::device
