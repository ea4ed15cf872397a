#pragma once
// The reason phrase of an HTTP status code, for the servers of the product and its emulator.

namespace support {

// "Not Found" for 404; "Unknown" for a code this table does not name.
const char* http_reason_phrase(int status);

} // namespace support
