/*
 * Turns the calling thread's oldest queued OpenSSL error into text and drops the rest of the
 * queue.
 */
#include "device/OpenSslHandles.h"

#include <openssl/err.h>

namespace tarnwell::device {

std::string takeOpenSslError() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return {};
    }
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

}  // namespace tarnwell::device
