// The tray's image and menu: the pixels that matter of the drawn icon, the three items, the
// run-at-login mark following each switch, and Quit stopping the server and the tray. The
// desktop back end's PNG files as a real decoder reads them, the packaged SVG icon drawn like
// the tray's, and no desktop tray where no display can be opened.
#include "tray.h"
#include "tray_gtk.h"

#include "support/app_home.h"
#include "support/env.h"
#include "support/files.h"
#include "support/helpers.h"
#include "support/subprocess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <sstream>

using namespace launcher;

namespace {

// A back end that shows nothing: it counts what the tray asked of it.
class CountingBackend final : public TrayBackend {
  public:
    void run(const std::vector<uint8_t>&,
             const std::function<std::vector<TrayMenuItem>()>&) override {}
    void refresh_menu() override { ++refreshed; }
    void stop() override { ++stopped; }
    int refreshed = 0, stopped = 0;
};

std::array<int, 4> pixel(const std::vector<uint8_t>& img, int x, int y) {
    const size_t i = (static_cast<size_t>(y) * TRAY_ICON_SIZE + static_cast<size_t>(x)) * 4;
    return {img[i], img[i + 1], img[i + 2], img[i + 3]};
}

constexpr std::array<int, 4> CLEAR{0, 0, 0, 0}, GREEN{90, 141, 90, 255}, WHITE{255, 255, 255, 255};

// The pixels that make the icon what it is.
struct IconPoint {
    int x, y;
    std::array<int, 4> expected;
    const char* what;
};
const IconPoint ICON_POINTS[] = {
    {0, 0, CLEAR, "corner"},
    {63, 63, CLEAR, "corner"},
    {63, 0, CLEAR, "corner"},
    {5, 5, CLEAR, "outside the disc"},
    {32, 2, GREEN, "top of the disc"},
    {2, 32, GREEN, "left of the disc"},
    {32, 62, GREEN, "bottom of the disc"},
    {8, 32, GREEN, "disc beside the envelope"},
    {32, 18, WHITE, "body top edge"},
    {32, 20, WHITE, "third pixel of the top edge"},
    {25, 21, GREEN, "just inside the top edge"},
    {14, 30, WHITE, "left edge"},
    {16, 30, WHITE, "left edge, inner pixel"},
    {17, 30, GREEN, "inside the body"},
    {50, 40, WHITE, "right edge"},
    {32, 46, WHITE, "bottom edge"},
    {32, 44, WHITE, "bottom edge, inner pixel"},
    {32, 32, WHITE, "the flap's point"},
    {23, 25, WHITE, "the flap's left line"},
    {32, 40, GREEN, "below the flap"},
    {13, 30, GREEN, "just outside the body"},
};

// A temporary folder removed with the object.
struct TempDir {
    TempDir() : path(testsupport::make_temp_dir("nimbal-tray")) {}
    ~TempDir() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

struct DecodedPng {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

// The file as Python's zlib-based decoder in tests/support reads it (every checksum checked).
std::optional<DecodedPng> decode_png(const std::filesystem::path& file) {
    const auto r = support::run_command(
        {"python3", std::string(NIMBAL_SOURCE_ROOT) + "/tests/support/decode_png.py",
         file.string()},
        std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (r.exit_code != 0) return std::nullopt;
    DecodedPng png;
    std::string hex;
    std::istringstream(r.out) >> png.width >> png.height >> hex;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        png.rgba.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return png;
}

// Sets (a value) or unsets (nothing) variables for the object's life.
class ScopedEnv {
  public:
    ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
        for (const auto& [name, value] : vars) {
            saved_.emplace_back(name, support::env_lookup(name));
            if (value)
                support::env_set(name, *value);
            else
                support::env_unset(name);
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_)
            if (value)
                support::env_set(name, *value);
            else
                support::env_unset(name);
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace

TEST(TrayIcon, AGreenDiscWithAWhiteEnvelopeOnTransparency) {
    const auto img = detail::make_icon_image();
    ASSERT_EQ(img.size(), 64u * 64u * 4u);
    for (const auto& p : ICON_POINTS)
        EXPECT_EQ(pixel(img, p.x, p.y), p.expected) << p.what << " (" << p.x << ", " << p.y << ")";
    EXPECT_EQ(pixel(detail::make_icon_image({200, 10, 20}), 32, 5),
              (std::array<int, 4>{200, 10, 20, 255}));
}

TEST(TrayMenu, ThreeItemsAndARunAtLoginMarkThatFollowsTheSwitch) {
    testsupport::TempAppHome home;
    const auto dir = home / "user";
    AppServer server("127.0.0.1", testsupport::free_port());
    CountingBackend backend;
    LauncherTray tray(
        server,
        Autostart({backend::Platform::Linux, dir, dir / ".config", "/usr/bin/nimbal-email"}),
        backend);
    using Kind = TrayMenuItem::Kind;
    auto items = tray.menu();
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[0].label, "Open dashboard");
    EXPECT_TRUE(items[0].is_default);
    EXPECT_EQ(items[1].kind, Kind::Separator);
    EXPECT_EQ(items[2].label, "Run at login");
    EXPECT_EQ(items[2].kind, Kind::Check);
    EXPECT_FALSE(items[2].checked);
    EXPECT_EQ(items[3].kind, Kind::Separator);
    EXPECT_EQ(items[4].label, "Quit");

    items[2].action();
    EXPECT_TRUE(tray.menu()[2].checked);
    EXPECT_TRUE(std::filesystem::exists(dir / ".config/autostart/nimbal-email.desktop"));
    tray.menu()[2].action();
    EXPECT_FALSE(tray.menu()[2].checked) << "twice returns it to where it started";
    EXPECT_EQ(backend.refreshed, 2) << "the menu is rebuilt after each switch";
}

TEST(TrayMenu, QuitStopsTheServerAndTheTray) {
    testsupport::TempAppHome home;
    AppServer server("127.0.0.1", testsupport::free_port());
    server.start();
    ASSERT_TRUE(server.wait_until_ready());
    CountingBackend backend;
    LauncherTray tray(server,
                      Autostart({backend::Platform::Linux, home / "u", home / "u/.config", "/x"}),
                      backend);
    tray.quit();
    EXPECT_FALSE(server.is_healthy(std::chrono::duration<double>(0.5)));
    EXPECT_EQ(backend.stopped, 1);
}

TEST(TrayPng, ARealDecoderReadsBackEveryPixel) {
    // A gradient with every alpha, so that a byte out of place shows.
    auto gradient = [](int w, int h) {
        std::vector<uint8_t> px;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                px.insert(px.end(), {static_cast<uint8_t>(x), static_cast<uint8_t>(y),
                                     static_cast<uint8_t>(x ^ y), static_cast<uint8_t>(x + y)});
        return px;
    };
    const struct {
        int width, height;
        std::vector<uint8_t> rgba;
        const char* what;
    } cases[] = {
        {64, 64, detail::make_icon_image(), "the tray icon"},
        {1, 1, {10, 20, 30, 40}, "one pixel"},
        {64, 255, gradient(64, 255), "scanlines of exactly one full stored block"},
        {64, 256, gradient(64, 256), "a full block and a second one"},
        {300, 100, gradient(300, 100), "rows that straddle blocks"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = dir.path / "image.png";
        const auto png = detail::encode_png_rgba(c.width, c.height, c.rgba);
        support::atomic_write_file(file, std::string(png.begin(), png.end()));
        const auto decoded = decode_png(file);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->width, c.width);
        EXPECT_EQ(decoded->height, c.height);
        EXPECT_TRUE(decoded->rgba == c.rgba) << "the pixels differ";
    }
}

TEST(TrayPng, SizesThatDisagreeWithTheBufferAreRefused) {
    const struct {
        int width, height;
        size_t bytes;
    } cases[] = {{0, 1, 0}, {1, 0, 0}, {-1, 4, 16}, {2, 2, 15}, {2, 2, 17}, {2, 2, 0}};
    for (const auto& c : cases)
        EXPECT_THROW(detail::encode_png_rgba(c.width, c.height, std::vector<uint8_t>(c.bytes)),
                     std::invalid_argument)
            << c.width << " x " << c.height << " with " << c.bytes << " bytes";
}

TEST(TrayIcon, ThePackagedSvgIsDrawnLikeTheTrayIcon) {
    TempDir dir;
    const auto file = dir.path / "svg.png";
    const auto r =
        support::run_command({"rsvg-convert", "-w", "64", "-h", "64", "-o", file.string(),
                              std::string(NIMBAL_SOURCE_ROOT) + "/packaging/nimbal-email.svg"},
                             std::chrono::seconds(60));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto drawn = decode_png(file);
    ASSERT_TRUE(drawn);
    ASSERT_EQ(drawn->rgba.size(), 64u * 64u * 4u);
    for (const auto& p : ICON_POINTS) {
        const auto got = pixel(drawn->rgba, p.x, p.y);
        for (size_t i = 0; i < 4; ++i)
            EXPECT_NEAR(got[i], p.expected[i], 16)
                << p.what << " (" << p.x << ", " << p.y << "), channel " << i;
    }
}

TEST(DesktopTray, NoneWithoutADisplayThatOpens) {
    const struct {
        std::optional<std::string> display, wayland_display;
        const char* reason_names; // a word the reason must hold
        const char* what;
    } cases[] = {
        {std::nullopt, std::nullopt, "DISPLAY", "no graphical session"},
        {":64999", "nimbal-no-such-wayland-display", "", "displays that do not exist"},
    };
    for (const auto& c : cases) {
        ScopedEnv env{{"DISPLAY", c.display}, {"WAYLAND_DISPLAY", c.wayland_display}};
        std::string why;
        EXPECT_EQ(make_desktop_tray_backend(&why), nullptr) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
        EXPECT_NE(why.find(c.reason_names), std::string::npos) << c.what << ": " << why;
    }
}
