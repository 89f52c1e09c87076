/*
 * Sends the service's OAuth and REST requests through libcurl. The public calls build a URL,
 * headers and a body, and execute() runs one transfer and returns the status with the decoded
 * text. Calls that expect JSON pass through executeJsonRequest(), which turns error statuses into
 * HalvardApiException except for token polling; revokeDevice() takes the bare status instead. The
 * constructor settles which server URL and trust setting are acceptable before any request can be
 * made. Between calls a client keeps only its settings, since each request has its own curl
 * handle.
 */
#include "device/HalvardHttpClient.h"

#include <curl/curl.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "device/DeviceEncoding.h"
#include "device/DeviceExceptions.h"
#include "device/ServerUrlNormalizer.h"
#include "ssh/common/EncodingUtils.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Properties.h"

namespace tarnwell::device {
namespace {

constexpr const char* FORM = "Content-Type: application/x-www-form-urlencoded";

void globalInit() {
    // The first client constructed in the process initializes curl; threads that arrive meanwhile
    // wait until it is done.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The host of an absolute URL as written there (IPv6 with its brackets).
std::string hostOf(std::string_view url) {
    std::size_t start = url.find("://");
    if (start == std::string_view::npos) {
        return {};
    }
    std::string_view rest = url.substr(start + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    std::size_t at = rest.rfind('@');
    if (at != std::string_view::npos) {
        rest = rest.substr(at + 1);
    }
    // An IPv6 address has colons of its own, so it ends at the bracket: "[::1]:8080" gives
    // "[::1]". Without a closing bracket npos + 1 wraps to 0 and the host is empty.
    if (!rest.empty() && rest.front() == '[') {
        return std::string(rest.substr(0, rest.find(']') + 1));
    }
    return std::string(rest.substr(0, rest.find(':')));
}

// The charset parameter of a Content-Type value, UTF-8 when none.
std::string charsetOf(const char* contentType) {
    if (contentType == nullptr) {
        return "UTF-8";
    }
    std::string ct = contentType;
    // The search runs on the lower-case copy and the value is cut from the original. ASCII
    // lowering keeps the length, so positions fit both.
    std::string lc = DeviceEncoding::toLowerAscii(ct);
    std::size_t pos = 0;
    while ((pos = lc.find("charset", pos)) != std::string::npos) {
        // 7 is the length of "charset". In "text/html; charset=ISO-8859-1" the word starts at 11,
        // "=" is at 18 and the value runs from 19 to the end.
        std::size_t eq = pos + 7;
        while (eq < lc.size() && lc[eq] == ' ') {
            ++eq;
        }
        // The word must start a parameter, so "xcharset=..." does not count.
        bool atParam = pos == 0 || lc[pos - 1] == ';' || lc[pos - 1] == ' ';
        if (atParam && eq < lc.size() && lc[eq] == '=') {
            std::size_t v = eq + 1;
            while (v < ct.size() && ct[v] == ' ') {
                ++v;
            }
            std::size_t end = v;
            // A quoted value may contain ";" or blanks and runs to the next quote, or to the end
            // of the text if that quote is missing.
            if (v < ct.size() && ct[v] == '"') {
                end = ct.find('"', v + 1);
                return ct.substr(v + 1, end == std::string::npos ? std::string::npos : end - v - 1);
            }
            while (end < ct.size() && ct[end] != ';' && ct[end] != ' ') {
                ++end;
            }
            return ct.substr(v, end - v);
        }
        // Not a parameter: go on behind this word, which also makes the loop end.
        pos += 7;
    }
    return "UTF-8";
}

// What execute() shares with the two curl callbacks. A callback can only make curl stop, so the
// flags record why; body holds the raw bytes before charset decoding.
struct Transfer {
    std::string body;
    std::size_t limit = 0;
    bool tooLarge = false;
    const std::stop_token* stop = nullptr;
    bool interrupted = false;
};

// Returning a count other than n makes curl abort the transfer with a write error.
std::size_t onData(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    // A reply of exactly the limit is accepted. With a limit of 10 and 8 bytes held, a chunk of 2
    // fits and a chunk of 3 aborts.
    if (t->body.size() + n > t->limit) {
        t->tooLarge = true;
        return 0;
    }
    if (t->body.capacity() < t->body.size() + n) {
        // Grow by hand so that no copy of a token is left behind unwiped.
        std::string bigger;
        // Doubling keeps the number of copies low, and the second value covers a chunk larger than
        // that. With capacity 100, size 90 and a chunk of 20 the new capacity is at least 200, so
        // the append below cannot reallocate.
        bigger.reserve(std::max(t->body.capacity() * 2, t->body.size() + n));
        bigger.append(t->body);
        DeviceEncoding::wipe(t->body);
        t->body.swap(bigger);
    }
    t->body.append(data, n);
    return n;
}

// curl calls this repeatedly during a transfer, even when no data flows, so a stop request is
// noticed while waiting for the server. A non-zero result aborts the transfer.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->stop != nullptr && t->stop->stop_requested()) {
        t->interrupted = true;
        return 1;
    }
    return 0;
}

// One deleter for the three kinds of curl handle. Header lines carry the access token and the
// proof, so their text is overwritten before the list is freed.
struct CurlFree {
    void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
    void operator()(curl_slist* l) const noexcept {
        for (curl_slist* n = l; n != nullptr; n = n->next) {
            OPENSSL_cleanse(n->data, std::strlen(n->data));
        }
        curl_slist_free_all(l);
    }
    void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};

// Parses the URL with curl's own parser up front, so a malformed one is reported as a bad argument
// and not as a failed transfer.
void checkUrlParses(const std::string& url) {
    std::unique_ptr<CURLU, CurlFree> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        throw ssh::IllegalArgumentException("Illegal request URL: " + url);
    }
}

// The characters a form body leaves bare. This differs from the path rule in revokeDeviceUrl():
// "*" is bare here and escaped there, "~" the other way round.
bool isFormSafe(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '-' || c == '*' || c == '_';
}

// "/" is 0x2F: the high half gives "2", the low half 15 gives "F", hence "%2F". The unsigned type
// keeps the index within the table for bytes above 127.
void percentEncode(std::string& out, unsigned char c) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    out += '%';
    out += HEX[c >> 4];
    out += HEX[c & 15];
}

}  // namespace

HalvardHttpClient::HalvardHttpClient(std::string_view baseUrl, bool ignoreSslTrust)
    : HalvardHttpClient(baseUrl, ignoreSslTrust, Options{}) {}

HalvardHttpClient::HalvardHttpClient(std::string_view baseUrl, bool ignoreSslTrust,
                                     Options options)
    : baseUrl_(baseUrl), ignoreSslTrust_(ignoreSslTrust), options_(std::move(options)) {
    // The endpoint paths start with "/", so one trailing slash is removed to avoid a double one.
    if (!baseUrl_.empty() && baseUrl_.back() == '/') {
        baseUrl_.pop_back();
    }
    std::string scheme = DeviceEncoding::toLowerAscii(baseUrl_.substr(0, baseUrl_.find("://")));
    bool plainLoopback = scheme == "http" && ServerUrlNormalizer::isLoopbackHost(hostOf(baseUrl_));
    if (baseUrl_.find("://") == std::string::npos || (scheme != "https" && !plainLoopback)) {
        throw ssh::IllegalArgumentException("Invalid server URL: " + baseUrl_ +
                                            " (https is required; plain http only for localhost)");
    }
    // Skipping the certificate check takes both the caller's flag and the operator's property;
    // either one alone is not enough.
    if (ignoreSslTrust_ && !ssh::Properties::isTrue(ALLOW_INSECURE_TLS_PROPERTY)) {
        throw ssh::IllegalStateException(
            std::string("ignoreSslTrust is refused: the operator has not allowed skipping the "
                        "certificate check (start the server with -D") +
            ALLOW_INSECURE_TLS_PROPERTY + "=true to allow it)");
    }
    globalInit();
}

std::string HalvardHttpClient::deviceAuthorizationUrl() const {
    return baseUrl_ + "/oauth2/device_authorization";
}

std::string HalvardHttpClient::tokenEndpointUrl() const { return baseUrl_ + "/oauth2/token"; }

std::string HalvardHttpClient::signEndpointUrl() const { return baseUrl_ + "/api/v1/ssh/sign"; }

std::string HalvardHttpClient::revokeDeviceUrl(const std::string& deviceId) const {
    // Dots are not escaped below, so "." and ".." would act as path steps and change the endpoint.
    // Separators are refused outright and not escaped.
    if (deviceId.empty() || deviceId == "." || deviceId == ".." ||
        deviceId.find_first_of("/\\?#") != std::string::npos) {
        throw ssh::IllegalArgumentException(
            std::string("Invalid device id: it must be one path segment (not empty, \".\" or "
                        "\"..\", without \"/\", \"\\\", \"?\" or \"#\")"));
    }
    std::string out = baseUrl_ + "/api/v1/devices/";
    // Works on bytes: "a b" becomes "a%20b", and a UTF-8 "é" becomes "%C3%A9".
    for (unsigned char c : deviceId) {
        bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            percentEncode(out, c);
        }
    }
    return out;
}

std::string HalvardHttpClient::formEncode(
    const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    // Names and values are encoded alike, in the order given: scope "a b" and x "1&2" give
    // "scope=a+b&x=1%262".
    auto encode = [&out](const std::string& s) {
        for (unsigned char c : s) {
            if (isFormSafe(c)) {
                out += static_cast<char>(c);
            } else if (c == ' ') {
                out += '+';
            } else {
                percentEncode(out, c);
            }
        }
    };
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            out += '&';
        }
        encode(fields[i].first);
        out += '=';
        encode(fields[i].second);
    }
    return out;
}

HalvardHttpClient::Reply HalvardHttpClient::execute(const char* method, const std::string& url,
                                                    std::vector<std::string> headers,
                                                    std::string body) const {
    // The body is this function's own copy. curl gets only a pointer to it, so it must stay
    // unchanged until the transfer is over; the wipe comes when the function is left, also by an
    // exception.
    DeviceEncoding::ScopedWipe wipeBody(body);
    checkUrlParses(url);
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) {
        throw ssh::IOException(std::string("HTTP client unavailable"));
    }
    CURL* c = curl.get();
    // The client sends no Accept header, and never waits for a 100 Continue.
    headers.push_back("Accept:");
    // A header name with a colon and no value tells curl to leave out the header it would add by
    // itself.
    headers.push_back("Expect:");
    std::unique_ptr<curl_slist, CurlFree> list;
    for (auto& h : headers) {
        // curl copies the text, so our string can be wiped at once. On failure the append returns
        // null and leaves the old list intact, still owned by list.
        curl_slist* next = curl_slist_append(list.get(), h.c_str());
        DeviceEncoding::wipe(h);
        if (next == nullptr) {
            throw ssh::IOException(std::string("HTTP client out of memory"));
        }
        // Appending to a non-empty list returns the same head. Without the release, reset() would
        // free the very list it is about to hold.
        list.release();
        list.reset(next);
    }
    auto connectTimeout = options_.connectTimeout;
    auto requestTimeout = options_.requestTimeout;
    if (options_.deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *options_.deadline - std::chrono::steady_clock::now());
        // Less than a millisecond left counts as expired. Passing 0 on would not mean "at once":
        // curl reads it as its default connect time-out or as no request limit.
        if (left.count() < 1) {
            throw HttpTimeoutException("HTTP request timed out: " + url);
        }
        // The deadline can only shorten the configured times: with 4 s left, a request time-out of
        // 30 s becomes 4 s.
        connectTimeout = std::min(connectTimeout, left);
        requestTimeout = std::min(requestTimeout, left);
    }
    Transfer transfer;
    transfer.limit = options_.maxReplyBytes;
    transfer.stop = &options_.stop;
    char error[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A DPoP proof is bound to one URL, so it would not fit the target of a redirect. A 3xx reply
    // is returned as it is.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    // Keeps curl from using signals for its time-outs, which a program with several threads needs.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(requestTimeout.count()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    // Progress reports are off by default, and onProgress, and with it the stop request, works
    // only when they are on.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    if (ignoreSslTrust_) {
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    } else {
        // The first switch checks the certificate chain, the second that the certificate names
        // this host; 2 is the value that demands a match.
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        std::string caFile;
        // The configured CA file comes before SSL_CERT_FILE; with neither, curl's default trust
        // store stays in use.
        if (options_.caFile) {
            caFile = options_.caFile->string();
        } else if (const char* env = std::getenv("SSL_CERT_FILE"); env != nullptr && *env != 0) {
            caFile = env;
        }
        if (!caFile.empty()) {
            curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
        }
    }
    if (std::string_view(method) == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        // The explicit size spares curl from looking for a terminating zero, so the body may
        // contain zero bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else {
        // Other methods are sent without a body; the argument is ignored for them.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
    }

    CURLcode rc = curl_easy_perform(c);
    // Set up before the result is examined, so that a partial reply is wiped on the error paths
    // too.
    DeviceEncoding::ScopedWipe wipeReply(transfer.body);
    if (rc != CURLE_OK) {
        // Our own flags are asked first, because curl's code says only that a callback stopped the
        // transfer.
        if (transfer.interrupted) {
            throw ssh::InterruptedException(std::string("HTTP request interrupted"));
        }
        if (transfer.tooLarge) {
            throw ssh::IOException("Reply larger than " + std::to_string(transfer.limit) +
                                   " bytes from " + url);
        }
        if (rc == CURLE_OPERATION_TIMEDOUT) {
            // Past the handshake the connect time-out no longer applies: a reply time-out.
            curl_off_t connected = 0;
            // The time stays 0 until the stage is complete: the TLS handshake for https, the TCP
            // connection for http. An https server that accepts the connection but stalls in the
            // handshake is thus a connect time-out.
            curl_easy_getinfo(c, url.rfind("https", 0) == 0 ? CURLINFO_APPCONNECT_TIME_T
                                                            : CURLINFO_CONNECT_TIME_T,
                              &connected);
            if (connected == 0) {
                throw HttpConnectTimeoutException("HTTP connect timed out: " + url);
            }
            throw HttpTimeoutException("HTTP request timed out: " + url);
        }
        // curl does not fill the buffer for every error; its general text for the code stands in
        // then.
        std::string detail = error[0] != 0 ? std::string(error) : curl_easy_strerror(rc);
        throw ssh::IOException("HTTP request to " + url + " failed: " + detail);
    }
    Reply reply;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    const char* contentType = nullptr;
    // The pointer belongs to the curl handle and is null when the reply has no such header, which
    // charsetOf() accepts.
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &contentType);
    std::string charset = charsetOf(contentType);
    reply.body = ssh::EncodingUtils::decode(
        std::span(reinterpret_cast<const std::uint8_t*>(transfer.body.data()), transfer.body.size()),
        charset);
    return reply;
}

nlohmann::json HalvardHttpClient::executeJsonRequest(const char* method, const std::string& url,
                                                     std::vector<std::string> headers,
                                                     std::string body,
                                                     const char* operation) const {
    Reply reply = execute(method, url, std::move(headers), std::move(body));
    DeviceEncoding::ScopedWipe wipe(reply.body);
    // A null operation turns the status check off, and the error body is then parsed like any
    // other reply.
    if (operation != nullptr && reply.status >= 400) {
        throw HalvardApiException(static_cast<int>(reply.status), operation, reply.body);
    }
    if (DeviceEncoding::isBlank(reply.body)) {
        // A successful reply without content comes back as JSON null, so callers must not take an
        // object for granted.
        return nlohmann::json();
    }
    try {
        return nlohmann::json::parse(reply.body);
    } catch (const nlohmann::json::parse_error& e) {
        // The parser's own text quotes the reply; only the position is kept.
        throw ssh::IOException("Reply from " + url + " is not JSON (error at byte " +
                               std::to_string(e.byte) + ")");
    }
}

nlohmann::json HalvardHttpClient::deviceAuthorize(const std::string& clientId,
                                                  const std::string& scope,
                                                  const std::optional<std::string>& deviceName) const {
    std::vector<std::pair<std::string, std::string>> fields{{"client_id", clientId},
                                                            {"scope", scope}};
    // A blank name is left out of the form and not sent as an empty field.
    if (deviceName && !DeviceEncoding::isBlank(*deviceName)) {
        fields.emplace_back("device_name", *deviceName);
    }
    return executeJsonRequest("POST", deviceAuthorizationUrl(), {FORM}, formEncode(fields),
                              "device_authorization");
}

nlohmann::json HalvardHttpClient::pollToken(const std::string& clientId,
                                            const std::string& deviceCode,
                                            const std::string& dpopProof) const {
    std::string body = formEncode({{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                   {"client_id", clientId},
                                   {"device_code", deviceCode}});
    // No operation is named, so error statuses do not throw. RFC 8628 reports
    // "authorization_pending" and "slow_down" as error replies with a JSON body, and the polling
    // caller has to read them.
    return executeJsonRequest("POST", tokenEndpointUrl(), {FORM, "DPoP: " + dpopProof},
                              std::move(body), nullptr);
}

nlohmann::json HalvardHttpClient::refreshToken(const std::string& refreshToken,
                                               const std::string& dpopProof) const {
    std::vector<std::pair<std::string, std::string>> fields{{"grant_type", "refresh_token"},
                                                            {"refresh_token", refreshToken}};
    std::string body = formEncode(fields);
    // The vector holds its own copy of the token, no longer needed once encoded; the encoded body
    // is wiped in execute().
    DeviceEncoding::wipe(fields[1].second);
    // Unlike polling, a refused refresh has no waiting state to report, so a status from 400 up
    // throws.
    return executeJsonRequest("POST", tokenEndpointUrl(), {FORM, "DPoP: " + dpopProof},
                              std::move(body), "refresh_token");
}

nlohmann::json HalvardHttpClient::sign(const std::string& accessToken, const std::string& dpopProof,
                                       const std::string& publicKey, const std::string& principal,
                                       const std::string& serverFingerprint,
                                       const std::optional<std::string>& timezone,
                                       const std::optional<std::string>& certificateType) const {
    // The ordered type keeps the members in the order they are added.
    nlohmann::ordered_json request = {{"public_key", publicKey},
                                      {"principal", principal},
                                      {"server_fingerprint", serverFingerprint}};
    if (timezone && !DeviceEncoding::isBlank(*timezone)) {
        request["timezone"] = *timezone;
    }
    // Always present, as null when no type is given, whereas a blank timezone is left out.
    request["certificate_type"] =
        certificateType ? nlohmann::ordered_json(*certificateType) : nlohmann::ordered_json();
    // Invalid UTF-8 in an argument is replaced by U+FFFD; with the default handler dump() would
    // throw.
    return executeJsonRequest("POST", signEndpointUrl(),
                              {"Content-Type: application/json", "Authorization: DPoP " + accessToken,
                               "DPoP: " + dpopProof},
                              request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                              "sign");
}

// The status is returned whatever it is, so the caller judges success. A bad device id or a failed
// transfer still throws.
int HalvardHttpClient::revokeDevice(const std::string& deviceId, const std::string& accessToken,
                                    const std::string& dpopProof) const {
    Reply reply = execute("DELETE", revokeDeviceUrl(deviceId),
                          {"Authorization: DPoP " + accessToken, "DPoP: " + dpopProof}, {});
    DeviceEncoding::wipe(reply.body);
    return static_cast<int>(reply.status);
}

void HalvardHttpClient::limitTo(std::chrono::steady_clock::time_point deadline) {
    // A deadline can be brought forward but not put back: with one 10 s away, a call for 20 s
    // changes nothing. execute() reads it at its start, so it holds for later requests.
    options_.deadline = options_.deadline ? std::min(*options_.deadline, deadline) : deadline;
}

// Each call of the factory makes a new client with default options, and the constructor's refusals
// of a URL or of ignoreSslTrust reach the caller of the factory.
HttpClientFactory defaultHttpClientFactory() {
    return [](const std::string& server, bool ignoreSslTrust) {
        return std::make_unique<HalvardHttpClient>(server, ignoreSslTrust);
    };
}

}  // namespace tarnwell::device
