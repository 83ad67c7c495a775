/*
 * Turns a failed HTTP exchange into a few words for the user, in one of two voices. A failure is
 * looked up by its kind in a constant table that holds both wordings side by side. A status
 * failure bypasses the table and goes through the same function that words a reply with an error
 * status.
 */
#include "qor/net/http_failure.h"

#include <array>

namespace qor::net {

namespace {

// The array's size is written out, so a new row needs it raised.
struct FailureRow {
    HttpError::Kind kind;
    const char* download;
    const char* service;
};

// Also the fallback of failure_text, so a kind without a row reads like a protocol failure.
constexpr const char* UNREADABLE_ANSWER = "the service's answer could not be read";

// Every kind but Status, which names its code.
constexpr std::array<FailureRow, 10> FAILURES = {{
    {HttpError::Kind::Connect, "Host unreachable", "could not reach the service"},
    {HttpError::Kind::Tls, "Secure connection failed", "the secure connection to the service failed"},
    {HttpError::Kind::Timeout, "No answer from the server", "the service did not answer in time"},
    {HttpError::Kind::InvalidRequest, "Download address refused", "the service's address was refused"},
    {HttpError::Kind::Refused, "Download address refused", "the service's address was refused"},
    {HttpError::Kind::TooManyRedirects, "Download address refused", "the service's address was refused"},
    {HttpError::Kind::TooLarge, "Archive too large", UNREADABLE_ANSWER},
    {HttpError::Kind::Truncated, "Connection dropped", UNREADABLE_ANSWER},
    {HttpError::Kind::Protocol, "Connection dropped", UNREADABLE_ANSWER},
    {HttpError::Kind::Cancelled, "Download cancelled", "the request was cancelled"},
}};

}  // namespace

std::string status_text(long status, FailureVoice voice)
{
    if (voice == FailureVoice::Service)
        return "the service answered HTTP " + std::to_string(status);
    // 503 gives "Server answered 503".
    return status == 429 ? "Server busy (429)" : "Server answered " + std::to_string(status);
}

std::string failure_text(const HttpError& error, FailureVoice voice)
{
    // Status has no row: in the loop it would end at the fallback and lose its code.
    if (error.kind() == HttpError::Kind::Status)
        return status_text(error.status(), voice);
    for (const FailureRow& row : FAILURES) {
        if (row.kind == error.kind())
            return voice == FailureVoice::Download ? row.download : row.service;
    }
    return voice == FailureVoice::Download ? "Connection dropped" : UNREADABLE_ANSWER;
}

}  // namespace qor::net
