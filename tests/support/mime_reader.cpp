#include "support/mime_reader.h"

#include "support/subprocess.h"

#include <stdexcept>

namespace testsupport {

namespace {
const char* SCRIPT = R"PY(
import json, sys
from email import policy
from email.parser import BytesParser
msg = BytesParser(policy=policy.default).parsebytes(sys.stdin.buffer.read())
out = {"headers": {}, "header_order": [], "parts": [], "defects": len(msg.defects),
       "content_type": msg.get_content_type()}
for name, value in msg.items():
    out["header_order"].append(name)
    out["headers"][name.lower()] = str(value)
for part in msg.walk():
    if part.is_multipart():
        continue
    out["defects"] += len(part.defects)
    out["parts"].append({"type": part.get_content_type(),
                         "charset": part.get_content_charset(),
                         "cte": part.get("Content-Transfer-Encoding", ""),
                         "text": part.get_content()})
print(json.dumps(out))
)PY";
} // namespace

nlohmann::json read_mime_with_python(const std::string& message_bytes) {
    const auto r =
        support::run_command({"python3", "-c", SCRIPT}, std::chrono::seconds(30), message_bytes);
    if (r.exit_code != 0) throw std::runtime_error("python3 could not read the message: " + r.err);
    return nlohmann::json::parse(r.out);
}

} // namespace testsupport
