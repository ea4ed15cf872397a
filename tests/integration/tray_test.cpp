// The tray's image and menu: the pixels that matter of the drawn icon, the three items, the
// run-at-login mark following each switch, and Quit stopping the server and the tray.
#include "tray.h"

#include "support/app_home.h"
#include "support/helpers.h"

#include <gtest/gtest.h>

#include <atomic>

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

} // namespace

TEST(TrayIcon, AGreenDiscWithAWhiteEnvelopeOnTransparency) {
    const auto img = detail::make_icon_image();
    ASSERT_EQ(img.size(), 64u * 64u * 4u);
    const std::array<int, 4> clear{0, 0, 0, 0}, green{90, 141, 90, 255}, white{255, 255, 255, 255};
    const struct {
        int x, y;
        std::array<int, 4> expected;
        const char* what;
    } points[] = {
        {0, 0, clear, "corner"},
        {63, 63, clear, "corner"},
        {63, 0, clear, "corner"},
        {5, 5, clear, "outside the disc"},
        {32, 2, green, "top of the disc"},
        {2, 32, green, "left of the disc"},
        {32, 62, green, "bottom of the disc"},
        {8, 32, green, "disc beside the envelope"},
        {32, 18, white, "body top edge"},
        {32, 20, white, "third pixel of the top edge"},
        {25, 21, green, "just inside the top edge"},
        {14, 30, white, "left edge"},
        {16, 30, white, "left edge, inner pixel"},
        {17, 30, green, "inside the body"},
        {50, 40, white, "right edge"},
        {32, 46, white, "bottom edge"},
        {32, 44, white, "bottom edge, inner pixel"},
        {32, 32, white, "the flap's point"},
        {23, 25, white, "the flap's left line"},
        {32, 40, green, "below the flap"},
        {13, 30, green, "just outside the body"},
    };
    for (const auto& p : points)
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
