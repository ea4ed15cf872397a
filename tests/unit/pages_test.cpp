#include "web/http.h"
#include "web/pages.h"

#include "paths.h"
#include "startup.h"
#include "support/app_home.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

using namespace backend;
namespace fs = std::filesystem;

namespace {
struct TempRoot {
    TempRoot() : path(testsupport::make_temp_dir("nimbal-root")) {
        override_install_root_for_testing(path);
    }
    ~TempRoot() {
        override_install_root_for_testing(std::nullopt);
        fs::remove_all(path);
    }
    void touch(const std::string& rel, const std::string& text = "x") const {
        fs::create_directories((path / rel).parent_path());
        std::ofstream(path / rel) << text;
    }
    fs::path path;
};
} // namespace

TEST(Templates, SubstituteAssetVersion) {
    EXPECT_EQ(
        web::render_template_text("<a href='/s.css?v={{ asset_v }}'>{{asset_v}}{{ other }}</a>",
                                  {{"asset_v", "17"}}),
        "<a href='/s.css?v=17'>17</a>");
    EXPECT_EQ(web::render_template_text("no {{ end", {}), "no {{ end");
}

TEST(AssetVersion, StableUntilAFileChanges) {
    TempRoot root;
    root.touch("frontend/static/a.css");
    const fs::path file = root.path / "frontend/static/a.css";
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
    const std::string first = web::asset_version();
    EXPECT_EQ(web::asset_version(), first);
    root.touch("frontend/templates/index.html");
    EXPECT_GT(std::stoll(web::asset_version()), std::stoll(first));
}

TEST(WindowsSweep, RemovesOnlyOldPidFilesUnderTheThreeRoots) {
    TempRoot root;
    for (const char* f : {"frontend/templates/index.html.old.1234", "backend/x/y.py.old.7",
                          "frontend/notes.old.txt", "frontend/x.old.", "scripts/run.old.12a",
                          "other/z.old.99", "backend/keep.py"})
        root.touch(f);
    EXPECT_EQ(sweep_windows_old_files(root.path), 2);
    EXPECT_FALSE(fs::exists(root.path / "frontend/templates/index.html.old.1234"));
    EXPECT_FALSE(fs::exists(root.path / "backend/x/y.py.old.7"));
    for (const char* f : {"frontend/notes.old.txt", "frontend/x.old.", "scripts/run.old.12a",
                          "other/z.old.99", "backend/keep.py"})
        EXPECT_TRUE(fs::exists(root.path / f)) << f;
}

TEST(StaticFiles, OnlyRegularFilesInsideTheRoot) {
    TempRoot root;
    root.touch("frontend/static/app.js", "ok");
    root.touch("secret.txt", "secret");
    const fs::path statics = root.path / "frontend/static";
    // Links that resolve outside the root, one of them to a path shorter than the root.
    fs::create_symlink("/", statics / "to-root");
    fs::create_symlink(root.path / "secret.txt", statics / "outside.txt");
    web::Request request;
    EXPECT_EQ(web::serve_static_file(statics, "app.js", request).body, "ok");
    for (const char* rel : {"to-root", "outside.txt", "../secret.txt", "", "/etc/passwd"})
        EXPECT_EQ(web::serve_static_file(statics, rel, request).status, 404) << rel;
}

TEST(RequestPaths, DotSegmentsResolveBeforeAnyDecision) {
    const std::pair<const char*, const char*> cases[] = {
        {"/", "/"},
        {"/api/auth/../accounts", "/api/accounts"},
        {"/static/./css/../../api/x", "/api/x"},
        {"/../../etc/passwd", "/etc/passwd"},
        {"/a/..", "/"},
        {"/a/b/.", "/a/b/"},
        {"/static/css/", "/static/css/"},
        {"/a/...", "/a/..."},
        {"", "/"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(web::normalize_path(in), out) << in;
}
