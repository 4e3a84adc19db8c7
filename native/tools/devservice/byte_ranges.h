#pragma once
// Range requests (RFC 9110, section 14) for replies that carry a whole resource, such as the
// recording on a project page, so that a browser's <video> can seek.
#include <optional>
#include <string>

#include "devservice/dev_service.h"

namespace vardel::devservice {

// Turns a 200 reply holding the whole resource (its body, or its file) into the answer to the
// request's Range header (its value, or nothing): 206 with the one range asked for and its Content-Range; 416 with
// "bytes */size" and no body when the range starts past the end; the whole 200 when there is
// no Range, more than one range, or one that does not parse. Every answer says
// "Accept-Ranges: bytes". A reply of another status is left as it is.
void answer_byte_range(const std::optional<std::string>& range, Reply& reply);

}  // namespace vardel::devservice
