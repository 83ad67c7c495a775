/*
 * Checks the wording failure_text gives an HttpError in two voices, one for downloads and one for
 * service calls. One loop builds an error from each table row and compares both texts, so a new
 * wording needs only a new row.
 */
#include <string>

#include <gtest/gtest.h>

#include "qor/net/http_failure.h"

using qor::net::FailureVoice;
using qor::net::HttpError;

TEST(HttpFailure, EveryKindHasItsWordsInBothVoices)
{
    using Kind = HttpError::Kind;
    // Kinds share texts, and the grouping depends on the voice: TooLarge has its own download text
    // but reads like Truncated and Protocol for a service. The status shows only in the Status
    // rows, where a download words 429 differently from 503.
    const struct {
        Kind kind;
        long status;
        const char* download;
        const char* service;
    } cases[] = {
        {Kind::Connect, 0, "Host unreachable", "could not reach the service"},
        {Kind::Tls, 0, "Secure connection failed", "the secure connection to the service failed"},
        {Kind::Timeout, 0, "No answer from the server", "the service did not answer in time"},
        {Kind::InvalidRequest, 0, "Download address refused", "the service's address was refused"},
        {Kind::Refused, 0, "Download address refused", "the service's address was refused"},
        {Kind::TooManyRedirects, 0, "Download address refused", "the service's address was refused"},
        {Kind::TooLarge, 0, "Archive too large", "the service's answer could not be read"},
        {Kind::Truncated, 0, "Connection dropped", "the service's answer could not be read"},
        {Kind::Protocol, 0, "Connection dropped", "the service's answer could not be read"},
        {Kind::Cancelled, 0, "Download cancelled", "the request was cancelled"},
        {Kind::Status, 503, "Server answered 503", "the service answered HTTP 503"},
        {Kind::Status, 429, "Server busy (429)", "the service answered HTTP 429"},
    };
    for (const auto& c : cases) {
        // The message and URL occur in no expected text, so neither may leak into the wording.
        const HttpError error(c.kind, "failed", "http://127.0.0.1/x", c.status);
        EXPECT_EQ(failure_text(error, FailureVoice::Download), c.download) << c.download;
        EXPECT_EQ(failure_text(error, FailureVoice::Service), c.service) << c.service;
    }
}
