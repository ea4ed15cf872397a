#include "support/qr_reader.h"

#include "support/app_home.h"
#include "support/subprocess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace testsupport {

std::string decode_qr_svg(const std::string& svg) {
    namespace fs = std::filesystem;
    using support::run_command;
    const fs::path dir = make_temp_dir("nimbal-qr");
    std::ofstream(dir / "code.svg") << svg;
    const auto render = run_command({"rsvg-convert", "-w", "400", "-o", (dir / "code.png").string(),
                                     (dir / "code.svg").string()},
                                    std::chrono::seconds(30));
    EXPECT_EQ(render.exit_code, 0) << "rsvg-convert (librsvg2-bin): " << render.err;
    const auto decoded = run_command({"zbarimg", "--quiet", "--raw", (dir / "code.png").string()},
                                     std::chrono::seconds(30));
    EXPECT_EQ(decoded.exit_code, 0) << "zbarimg (zbar-tools): " << decoded.err;
    fs::remove_all(dir);
    std::string out = decoded.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

} // namespace testsupport
