#pragma once

#include <string>

#include "qor/net/http_client.h"

namespace qor::net {

// Who a failure is told to: a download row's short status ("Host unreachable"), or a clause
// about a catalogue service that the window puts in a sentence ("could not reach the service").
enum class FailureVoice { Download, Service };

// The user's few words for a failed exchange, from the one table of the client's failure kinds;
// a status failure names its code.
std::string failure_text(const HttpError& error, FailureVoice voice);

// The words for a reply that arrived with an error status.
std::string status_text(long status, FailureVoice voice);

}  // namespace qor::net
