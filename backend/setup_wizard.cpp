#include "setup_wizard.h"

#include "auth.h"
#include "config.h"
#include "runtime_settings.h"
#include "support/crypto.h"

using namespace support;

namespace backend {

void mark_complete() {
    save_runtime_settings({{"setup_completed", true}});
    clear_settings_cache();
}

std::string set_access_pin(const std::string& pin) {
    validate_pin(pin);
    const std::string pin_hash = hash_pin(pin);
    const auto saved = mutate_runtime_settings([&](ordered_json& s) {
        s["access_pin_hash"] = pin_hash;
        s["session_secret"] = uuid4(true) + uuid4(true);
        const auto& id = s["install_id"];
        if (!id.is_string() || id.get<std::string>().empty()) s["install_id"] = uuid4();
    });
    return saved["install_id"].get<std::string>();
}

} // namespace backend
