#pragma once
// Reads a QR code drawn as SVG the way a phone would: rendered by librsvg, decoded by zbar,
// so that a test learns what the code says from tools that share nothing with the product.
#include <string>

namespace testsupport {

// The text the code holds ("" and a test failure when it cannot be read).
std::string decode_qr_svg(const std::string& svg);

} // namespace testsupport
