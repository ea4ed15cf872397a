// Updates against a fake release service over real HTTP: the version rule, the release check
// and its refusals, the verified download and its reuse, hostile archives written with
// libarchive, the banner and apply routes, the pending hand-over at start-up, the installer
// of a packaged build, and a whole update applied by the real runner to a temporary install.
#include "errors.h"
#include "paths.h"
#include "runtime_settings.h"
#include "support/app_home.h"
#include "support/crypto.h"
#include "support/env.h"
#include "support/files.h"
#include "support/helpers.h"
#include "support/logging.h"
#include "support/running_app.h"
#include "support/subprocess.h"
#include "updater.h"
#include "web/server.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

using namespace backend;
using namespace support;
using testsupport::RunningApp;
using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Parsing throws when the body is not JSON, so a route that answers with something else fails the
// test at this call instead of at a later field comparison.
Json j(const http::Response& r) {
    return Json::parse(r.body);
}

// One entry for tar_gz(). The rows of the tests fill it by position, so the order of the fields is
// part of its use: {"frontend/link", AE_IFLNK, "", "/etc"} is a link with empty content and /etc
// as its target.
struct Member {
    std::string name;
    // One of libarchive's AE_IF file types, or 0 for a hard link. A hard link has no file type of
    // its own in libarchive, so tar_gz() needs this extra value to tell it apart.
    mode_t type = AE_IFREG;
    std::string content;
    std::string link; // symbolic or hard link target
    int perm = 0644;
};

// A gzip-compressed tar archive of exactly these members.
std::string tar_gz(const std::vector<Member>& members) {
    // The members are written in the order given, and neither their names nor their links are
    // checked here, so a test can build archives that an ordinary tar program would not make. The
    // archive is built in memory and comes back as bytes.
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    // The finished, compressed archive has to fit in this buffer, because libarchive writes into
    // it and does not enlarge it. 16 MiB leaves plenty of room for the few small files of the
    // tests.
    std::vector<char> out(16 * 1024 * 1024);
    size_t used = 0;
    archive_write_open_memory(a, out.data(), out.size(), &used);
    for (const auto& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        // Such an entry is marked as a regular file that carries a target. Since m.type stays 0
        // and is not AE_IFREG, the code below gives it size 0 and writes no data, so what it names
        // comes from the target alone.
        if (m.type == 0) { // a hard link
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_hardlink(e, m.link.c_str());
        } else {
            archive_entry_set_filetype(e, m.type);
        }
        archive_entry_set_perm(e, m.perm);
        if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.link.c_str());
        if (m.type == AE_IFCHR) archive_entry_set_rdev(e, 0x0103);
        // The size belongs to the header and must be known before archive_write_header(). It has
        // to equal the number of bytes written afterwards; directories, links, pipes and devices
        // have no data and get 0.
        archive_entry_set_size(e,
                               m.type == AE_IFREG ? static_cast<la_int64_t>(m.content.size()) : 0);
        archive_write_header(a, e);
        if (m.type == AE_IFREG && !m.content.empty())
            archive_write_data(a, m.content.data(), m.content.size());
        archive_entry_free(e);
    }
    // Closing flushes the gzip stream and writes the end of the archive. `used` has its final
    // value only after this, so the result must not be cut from the buffer earlier.
    archive_write_close(a);
    archive_write_free(a);
    return std::string(out.data(), used);
}

// A small but complete release. backend/CMakeLists.txt is the marker without which stage_update()
// refuses an archive, and the version stands in both a backend and a frontend file so that a test
// can see that both trees were replaced. The runner is the real one from the source tree, with its
// execute permission. HostileArchivesAreRefusedAndLeaveNothingBehind inserts after the first two
// members, so the marker has to stay among them.
std::vector<Member> release_tree(const std::string& version) {
    return {{"backend/", AE_IFDIR},
            {"backend/CMakeLists.txt", AE_IFREG, "# backend\n"},
            {"backend/VERSION", AE_IFREG, version + "\n"},
            {"frontend/index.html", AE_IFREG, "<p>" + version + "</p>\n"},
            {"scripts/updater_runner", AE_IFREG,
             read_file(std::string(NIMBAL_SOURCE_ROOT) + "/scripts/updater_runner").value_or(""),
             "", 0755}};
}

std::string hex_sha(const std::string& bytes) {
    return to_hex(sha256(bytes));
}

// A release publisher's Ed25519 key, made and used with the openssl command line exactly as
// the README tells publishers to.
class PublisherKey {
  public:
    // Makes a fresh key pair in `dir`. Two keys need two folders, because sign() also writes its
    // text file beside the private key.
    explicit PublisherKey(const fs::path& dir) : pem_(dir / "release-signing.pem") {
        fs::create_directories(dir);
        shell("openssl genpkey -algorithm ed25519 -out \"$1\"", {pem_.string()});
        // The DER form of an Ed25519 public key ends with the raw 32 bytes of the key, which is
        // what tail keeps. The -A option writes the base64 on one line without a newline, so the
        // output can go into the environment variable as it is.
        public_key_ =
            shell("openssl pkey -in \"$1\" -pubout -outform DER | tail -c 32 | openssl base64 -A",
                  {pem_.string()});
    }
    const std::string& public_key() const { return public_key_; }

    // The manifest's "signature" of this release.
    std::string sign(const std::string& version, const std::string& sha256,
                     const Json& assets) const {
        // The signed text is put together by the shell script in release.txt. The first printf
        // uses > and so replaces the text of an earlier call; the asset lines are then appended
        // with >>.
        const fs::path text = pem_.parent_path() / "release.txt";
        std::vector<std::string> args = {pem_.string(), text.string(), version, sha256};
        std::string script =
            "printf 'nimbal-email release\\nversion %s\\nsha256 %s\\n' \"$3\" \"$4\" > \"$2\"\n";
        // $1 to $4 are the key, the text file, the version and the digest, so the assets start at
        // $5. With macos and windows, macos takes $5 and $6 and windows $7 and $8. The arguments
        // are pushed in the same order as the lines that use them, and both must stay in step.
        int n = 5;
        for (const auto& [platform, asset] : assets.items()) { // in byte order of the platforms
            script += "printf 'asset %s %s\\n' \"$" + std::to_string(n) + "\" \"$" +
                      std::to_string(n + 1) + "\" >> \"$2\"\n";
            args.push_back(platform);
            // Only the platform and its digest go into the signed text. Other fields of an asset,
            // such as its filename, can differ without changing the signature.
            args.push_back(asset["sha256"].get<std::string>());
            n += 2;
        }
        // Ed25519 signs the message itself and not a digest made beforehand, which is why openssl
        // needs -rawin. The base64 is again a single line, ready to be the manifest's value.
        script += "openssl pkeyutl -sign -inkey \"$1\" -rawin -in \"$2\" | openssl base64 -A";
        return shell(script, args);
    }

  private:
    // Runs the script with `args` as $1, $2 and so on; the last fixed element, "sh", fills $0.
    // Values therefore reach the script as arguments and are not pasted into its text, so a path
    // with a space stays one word. A failing script records a test failure, and its output is
    // still returned to the caller.
    static std::string shell(const std::string& script, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/bin/sh", "-c", "set -e\n" + script, "sh"};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = run_command(argv, 30s);
        EXPECT_EQ(r.exit_code, 0) << script << "\n" << r.err;
        return r.out;
    }

    fs::path pem_;
    std::string public_key_;
};

// The release service: GET /api/latest, POST /api/download and the archive it points to.
class FakeReleases {
  public:
    // The handler uses this object from the server's threads, so the server is started as the last
    // step, once the other members have their values.
    FakeReleases() {
        server_ = std::make_unique<web::ThreadedHttpServer>(
            [this](web::Request req, web::Respond respond) { respond(handle(req), nullptr); });
        server_->start();
    }
    // The server has to stop before the members go, since a request still being handled reads them
    // under mutex_.
    ~FakeReleases() { server_->stop(); }
    std::string url() const { return server_->base_url(); }

    // Publishes `archive` as `version`; the manifest's digest is the archive's unless given. The
    // manifest is signed when a publisher key was given.
    void publish(const std::string& version, const std::string& archive,
                 std::optional<std::string> digest = std::nullopt, Json assets = nullptr) {
        // A digest given by the caller replaces the archive's own and is also the one that is
        // signed. That makes a release whose signature is right and whose download does not match.
        const std::string sha256 = digest.value_or(hex_sha(archive));
        // Signing runs openssl and is done before the lock is taken, so requests are not held up
        // meanwhile. Missing assets are signed as an empty object, which adds no asset lines to
        // the text.
        const std::string signature =
            signer_ ? signer_->sign(version, sha256, assets.is_null() ? Json::object() : assets)
                    : "";
        std::lock_guard lock(mutex_);
        // This undoes an earlier answer_latest(). Bytes set with serve_bytes() are not reset here
        // and keep taking the place of the new archive.
        latest_status_ = 200;
        archive_ = archive;
        manifest_ = {{"version", version},
                     {"sha256", sha256},
                     {"released_at", "2027-01-02"},
                     {"release_notes", "https://nimbal.example/notes/" + version},
                     {"min_supported", nullptr}};
        // Without assets the key is left out of the manifest altogether, which is not the same as
        // sending it as null.
        if (!assets.is_null()) manifest_["assets"] = assets;
        if (signer_) manifest_["signature"] = signature;
    }
    // The key is borrowed and must live as long as releases are published with it. It takes effect
    // at the next publish(); a manifest that is already out keeps the signature it has. No lock is
    // needed, because handle() does not read signer_.
    void sign_with(const PublisherKey* key) { signer_ = key; }
    // Changes the published manifest after its signing.
    void edit_manifest(const std::function<void(Json&)>& edit) {
        // The signature stays the one made for the old values unless the edit replaces it, so
        // changing a signed field gives a manifest that no longer matches its signature.
        std::lock_guard lock(mutex_);
        edit(manifest_);
    }
    // Clearing the manifest makes handle() send `body` word for word. That is how a test can
    // answer with HTML or a malformed manifest, which publish() cannot produce.
    void answer_latest(int status, const std::string& body) {
        std::lock_guard lock(mutex_);
        latest_status_ = status;
        latest_body_ = body;
        manifest_ = nullptr;
    }
    // From now on these bytes are sent for the archive, while the manifest keeps its digest. This
    // separates what was promised from what arrives.
    void serve_bytes(const std::string& bytes) {
        std::lock_guard lock(mutex_);
        served_ = bytes;
    }
    // `what` must be the whole entry, the method, a space and the path, as in "POST
    // /api/download". Requests to unknown paths are counted too, because handle() logs before it
    // looks at the path.
    int count(const std::string& what) const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(log_.begin(), log_.end(), what));
    }
    std::vector<Json> download_bodies() const {
        std::lock_guard lock(mutex_);
        return download_bodies_;
    }

  private:
    // Called on the server's threads while the test thread may publish or count. The lock covers
    // the whole answer, so a response is built from one release and not from halves of two.
    web::Response handle(const web::Request& req) {
        std::lock_guard lock(mutex_);
        log_.push_back(req.method + " " + req.path);
        web::Response r;
        r.set_header("Content-Type", "application/json");
        if (req.method == "GET" && req.path == "/api/latest") {
            r.status = latest_status_;
            // The status applies to both kinds of answer. At first there is no manifest and the
            // status is 404, so a service that has had no call to publish() says that there is no
            // release.
            r.body = manifest_.is_null() ? latest_body_ : manifest_.dump();
        } else if (req.method == "POST" && req.path == "/api/download") {
            // Parsing without exceptions turns a body that is not JSON into a discarded value. The
            // request is still answered, and the mistake shows when the test compares the recorded
            // bodies.
            download_bodies_.push_back(Json::parse(req.body, nullptr, false));
            r.body = Json{{"url", server_->base_url() + "/files/release.bin"}}.dump();
        } else if (req.method == "GET" && req.path == "/files/release.bin") {
            r.set_header("Content-Type", "application/octet-stream");
            r.body = served_ ? *served_ : archive_;
        } else {
            r.status = 404;
            r.body = R"({"detail": "Not Found"})";
        }
        return r;
    }

    // Guards the fields shared by the test thread and the server's threads. signer_ is outside it,
    // being used by the test thread alone.
    mutable std::mutex mutex_;
    int latest_status_ = 404;
    std::string latest_body_ = R"({"detail": "no release"})";
    Json manifest_;
    std::string archive_;
    // No value means that archive_ is served. An empty string is a value, and would be served as
    // an empty download.
    std::optional<std::string> served_;
    std::vector<std::string> log_;
    std::vector<Json> download_bodies_;
    const PublisherKey* signer_ = nullptr;
    std::unique_ptr<web::ThreadedHttpServer> server_;
};

// A source install of its own for every test, so that nothing here can touch the checkout.
class UpdaterTest : public ::testing::Test {
  protected:
    // The service was constructed as a member before this runs, so its address is known. The
    // install tree is filled first and made the install root last.
    void SetUp() override {
        // The address gets a slash at its end on purpose of the comparison in handle(), which
        // takes whole paths: a check succeeds only if its request still arrives as /api/latest.
        env_set("SORVANE_RELEASES_URL", service.url() + "/");
        fs::create_directories(root / "backend");
        fs::copy(std::string(NIMBAL_SOURCE_ROOT) + "/backend/_defaults", root / "backend/_defaults",
                 fs::copy_options::recursive);
        fs::create_directories(root / "frontend");
        atomic_write_file(root / "CMakeLists.txt", "");
        override_install_root_for_testing(root);
    }
    // Runs even when an ASSERT ended the test early. The install root and the publisher key hold
    // for the whole process, and a key left behind would make the next test's unsigned releases be
    // refused.
    void TearDown() override {
        override_install_root_for_testing(std::nullopt);
        env_unset("SORVANE_RELEASE_PUBKEY");
    }

    // A folder that does not exist gives an empty list, so an empty result holds both for a
    // cleaned folder and for one that was not created. The names are sorted because
    // directory_iterator promises no order and the tests compare whole lists.
    std::vector<std::string> files_in(const fs::path& dir) const {
        std::vector<std::string> names;
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) return names;
        for (const auto& e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    testsupport::TempAppHome home;
    // Lies inside `home` and is computed from it, so `home` has to be declared first.
    const fs::path root = home.path() / "install";
    FakeReleases service;
};

// ---- the release check ----

TEST(UpdateVersions, NewerFollowsNumbersThenText) {
    struct Case {
        const char* candidate;
        const char* current;
        bool newer;
    } cases[] = {
        {"0.10.0", "0.9.9", true},   {"0.9.9", "0.10.0", false},   {"1.0.0.1", "1.0.0", true},
        {"1.0.0", "1.0.0.1", false}, {"1.0.0-rc1", "1.0.0", true}, {"0.2.0", "0.2.0", false},
        {"0.3.0", "0.2.0", true},    {"0.1.9", "0.2.0", false},    {"1.a", "1.9", true},
        {"2", "10", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::is_newer(c.candidate, c.current), c.newer)
            << c.candidate << " vs " << c.current;
}

// The rows take the running version to be 0.2.0, so their numbers must move when the build's
// version does. Each row is one raw answer of the service, and the table also fixes which refusals
// are silent: nothing published, nothing newer and a manifest without a version are not worth a
// warning.
TEST_F(UpdaterTest, TheCheckOffersOnlyANewerWellFormedRelease) {
    struct Case {
        const char* what;
        int status;
        std::string body;
        bool offered;
        const char* warning; // a log line at warning level, or "" for none
    } cases[] = {
        {"nothing published", 404, R"({"detail": "none"})", false, ""},
        {"the running version", 200,
         Json{{"version", "0.2.0"}, {"sha256", std::string(64, 'a')}}.dump(), false, ""},
        {"an older version", 200,
         Json{{"version", "0.1.5"}, {"sha256", std::string(64, 'a')}}.dump(), false, ""},
        {"a digest of 63 characters", 200,
         Json{{"version", "0.3.0"}, {"sha256", std::string(63, 'a')}}.dump(), false,
         "update check: manifest missing or malformed sha256; skipping"},
        {"no version", 200, Json{{"sha256", std::string(64, 'a')}}.dump(), false, ""},
        {"a version that is a path", 200,
         Json{{"version", "9/../../x"}, {"sha256", std::string(64, 'a')}}.dump(), false,
         "update check: malformed version"},
        {"not JSON", 200, "<html>", false, "update check: non-JSON response"},
        {"a server error", 503, "down for maintenance", false,
         "update check non-200: 503 down for maintenance"},
        {"a newer release", 200,
         Json{{"version", "0.3.0"},
              {"sha256", std::string(64, 'B')},
              {"released_at", 20270102},
              {"release_notes", "Faster sorting"},
              {"assets", "not an object"}}
             .dump(),
         true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service.answer_latest(c.status, c.body);
        // Created after the answer is set and for one row at a time, so a warning of one row
        // cannot satisfy the next.
        LogCapture logs;
        const auto info = check_for_updates();
        EXPECT_EQ(info.has_value(), c.offered);
        bool warned = false;
        for (const auto& line : logs.lines())
            if (line.find("WARNING") != std::string::npos ||
                line.find("ERROR") != std::string::npos) {
                // Each line at warning or error level must contain the expected text, so a second,
                // unrelated warning fails the row as well. When no warning is expected, the
                // comparison after the loop catches any such line.
                warned = true;
                if (*c.warning) {
                    EXPECT_NE(line.find(c.warning), std::string::npos) << line;
                }
            }
        EXPECT_EQ(warned, *c.warning != '\0');
        if (info) {
            // The accepted row is deliberately untidy, and the check is expected to tidy it: the
            // digest of capital B comes back in lower case, the number 20270102 becomes text, and
            // assets that are not an object become an empty one.
            EXPECT_EQ(info->version, "0.3.0");
            EXPECT_EQ(info->sha256, std::string(64, 'b'));
            EXPECT_EQ(info->released_at, "20270102");
            EXPECT_EQ(info->release_notes, "Faster sorting");
            EXPECT_TRUE(info->assets.is_object() && info->assets.empty());
        }
    }

    // Without a service there is nothing to check; plain http is only for this machine.
    env_unset("SORVANE_RELEASES_URL");
    // The service still answers with 0.3.0 from the last row, so having nothing to offer here
    // follows from the missing address and not from a missing release.
    EXPECT_FALSE(check_for_updates());
    env_set("SORVANE_RELEASES_URL", "http://releases.nimbal.example");
    EXPECT_FALSE(check_for_updates());
}

// ---- download and staging ----

TEST_F(UpdaterTest, ANewReleaseIsDownloadedVerifiedAndStagedOnce) {
    service.publish("0.3.0", tar_gz(release_tree("0.3.0")));
    // The release is already out when the application starts, yet the first status shows none. It
    // is the update-check request below that brings it in.
    RunningApp app;
    Json st = j(app.get("/api/update-status"));
    EXPECT_EQ(st["available"], false);
    EXPECT_EQ(st["configured"], true);
    EXPECT_EQ(st["verifies_publisher"], false) << "this build has no publisher key";

    // The answer comes after the download and the staging are done. That is why the state shows no
    // check under way and no progress, and why the files can be examined at once without waiting.
    st = j(app.send("POST", "/api/update-check"));
    EXPECT_EQ(st["available"], true);
    EXPECT_EQ(st["version"], "0.3.0");
    EXPECT_EQ(st["released_at"], "2027-01-02");
    EXPECT_EQ(st["release_notes"], "https://nimbal.example/notes/0.3.0");
    EXPECT_EQ(st["scheduled_on_restart"], false);
    EXPECT_EQ(st["checking"], false);
    EXPECT_EQ(st["progress"], nullptr);
    EXPECT_NE(st["last_checked_at"], "");
    // The exact list also proves that no partial file or temporary folder is left. The archive
    // stays beside its tree, and the second half of the test depends on that.
    EXPECT_EQ(files_in(updates_dir()), (std::vector<std::string>{"v0.3.0", "v0.3.0.tar.gz"}));
    EXPECT_EQ(home.read(".updates/v0.3.0/backend/VERSION"), "0.3.0\n");
    EXPECT_EQ(service.download_bodies(), std::vector<Json>{(Json{{"version", "0.3.0"}})});
    const auto runner = updates_dir() / "v0.3.0/scripts/updater_runner";
    EXPECT_EQ(fs::status(runner).permissions() & fs::perms::owner_exec, fs::perms::owner_exec)
        << "a program stays a program";

    // A second poll finds the staged tree; an archive on disk with the right digest is
    // unpacked again without a download.
    poll_and_stage();
    EXPECT_EQ(service.count("GET /files/release.bin"), 1);
    // Only the tree goes and the archive stays. The poll after this has to check the archive's
    // digest and unpack it; the count of download requests stays at 1.
    fs::remove_all(staged_path_for("0.3.0"));
    poll_and_stage();
    EXPECT_EQ(service.count("POST /api/download"), 1);
    EXPECT_TRUE(fs::exists(staged_path_for("0.3.0") / "backend/CMakeLists.txt"));
}

// With a publisher key, a manifest is taken only with the publisher's signature over its
// version and digests; anything else is refused before a byte is downloaded.
TEST_F(UpdaterTest, WithAPublisherKeyOnlyAReleaseItSignedIsOffered) {
    const PublisherKey publisher(home.path() / "publisher");
    // A real key of its own, so that its signature is well formed and wrong in nothing but the
    // signer.
    const PublisherKey stranger(home.path() / "stranger");
    env_set("SORVANE_RELEASE_PUBKEY", publisher.public_key());
    service.sign_with(&publisher);
    const std::string archive = tar_gz(release_tree("0.3.0"));
    const std::string unsigned_words =
        "The newest release is not signed by its publisher, so it is not offered.";
    const std::string mismatch_words = "The newest release's signature does not match this "
                                       "build's publisher key, so it is not offered.";
    struct Case {
        const char* what;
        // Applied to a manifest that was signed correctly, so each row is refused for the one
        // thing its edit changes.
        std::function<void(Json&)> edit;
        const char* warning;
        const std::string& error;
    } cases[] = {
        {"no signature", [](Json& m) { m.erase("signature"); }, "is not signed", unsigned_words},
        {"an empty signature", [](Json& m) { m["signature"] = ""; }, "is not signed",
         unsigned_words},
        {"another key's signature",
         [&](Json& m) {
             // The stranger signs exactly the version and digest of the manifest. Only the key
             // differs, so the refusal must come from verifying and not from comparing the text.
             m["signature"] =
                 stranger.sign("0.3.0", m["sha256"].get<std::string>(), Json::object());
         },
         "signature does not verify", mismatch_words},
        {"a signature that is not base64", [](Json& m) { m["signature"] = "(signed)"; },
         "signature does not verify", mismatch_words},
        {"a digest other than the signed one", [](Json& m) { m["sha256"] = std::string(64, 'a'); },
         "signature does not verify", mismatch_words},
        {"a version other than the signed one", [](Json& m) { m["version"] = "0.3.1"; },
         "signature does not verify", mismatch_words},
        {"an installer the publisher did not list",
         [](Json& m) {
             // The signed text had no asset lines. An installer added afterwards makes the rebuilt
             // text differ, so it cannot be slipped into a signed release.
             m["assets"] = {{"macos", {{"sha256", std::string(64, 'b')}}}};
         },
         "signature does not verify", mismatch_words},
    };
    RunningApp app;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Publishing again for each row builds and signs a new manifest, which removes the edit of
        // the row before.
        service.publish("0.3.0", archive);
        service.edit_manifest(c.edit);
        LogCapture logs;
        const Json st = j(app.send("POST", "/api/update-check"));
        EXPECT_EQ(st["available"], false);
        EXPECT_EQ(st["verifies_publisher"], true);
        EXPECT_EQ(st["last_error"], c.error);
        const auto lines = logs.lines();
        // Exactly one warning is expected, so a refusal is logged once and with its own reason,
        // checked just below.
        EXPECT_EQ(std::count_if(
                      lines.begin(), lines.end(),
                      [](const std::string& l) { return l.find("WARNING") != std::string::npos; }),
                  1);
        EXPECT_TRUE(logs.contains(c.warning));
    }
    EXPECT_EQ(service.count("POST /api/download"), 0) << "nothing is downloaded";
    EXPECT_TRUE(files_in(updates_dir()).empty());

    // A key that is not one refuses every release.
    env_set("SORVANE_RELEASE_PUBKEY", "bm90IGEga2V5");
    // The service still signs with the publisher's key, so the release itself is in order and the
    // refusal comes from the configured key alone. The application was started with the earlier
    // key, which shows that the variable is read at each check and not just at start-up.
    service.publish("0.3.0", archive);
    {
        LogCapture logs;
        const Json st = j(app.send("POST", "/api/update-check"));
        EXPECT_EQ(st["available"], false);
        EXPECT_EQ(st["last_error"], "This build's publisher key is not a valid Ed25519 key, so no "
                                    "update can be verified.");
        EXPECT_TRUE(logs.contains("update check: the release public key is not a base64 Ed25519 "
                                  "key; skipping"));
    }

    // Signed by the publisher, installers included: offered, downloaded and staged.
    env_set("SORVANE_RELEASE_PUBKEY", publisher.public_key());
    // The platforms are given as windows, macos, but the JSON object keeps its keys sorted, so
    // they are signed as macos, windows. The filename is not part of the signed text.
    service.publish("0.3.0", archive, std::nullopt,
                    {{"windows", {{"sha256", std::string(64, 'c')}}},
                     {"macos", {{"sha256", std::string(64, 'd')}, {"filename", "a.dmg"}}}});
    LogCapture logs;
    const Json st = j(app.send("POST", "/api/update-check"));
    EXPECT_EQ(st["available"], true);
    EXPECT_EQ(st["version"], "0.3.0");
    EXPECT_EQ(st["last_error"], "");
    EXPECT_TRUE(logs.contains("update check: release 0.3.0 is signed by its publisher"));
    EXPECT_TRUE(fs::is_directory(staged_path_for("0.3.0")));
}

// The two rows break the match from opposite sides: in the first the bytes are whole and the
// manifest names another digest, in the second the digest is the archive's and only half of it is
// sent. Both must end in the same message and leave the same empty folder.
TEST_F(UpdaterTest, ADamagedDownloadIsDeletedAndReported) {
    const std::string archive = tar_gz(release_tree("0.3.0"));
    struct Case {
        const char* what;
        std::string served;
        std::optional<std::string> digest;
    } cases[] = {
        {"a digest that does not match", archive, std::string(64, 'c')},
        {"a truncated download", archive.substr(0, archive.size() / 2), std::nullopt},
    };
    RunningApp app;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service.publish("0.3.0", archive, c.digest);
        // Must be set for each row, since publish() does not replace bytes that were set before.
        service.serve_bytes(c.served);
        LogCapture logs;
        const Json st = j(app.send("POST", "/api/update-check"));
        EXPECT_EQ(st["available"], false);
        EXPECT_EQ(st["last_error"], "The download did not match its published checksum and was "
                                    "deleted.");
        EXPECT_TRUE(logs.contains("download_update: sha256 mismatch (got "));
        EXPECT_TRUE(files_in(updates_dir()).empty()) << "no archive, no .partial, no tree";
    }
}

TEST_F(UpdaterTest, HostileArchivesAreRefusedAndLeaveNothingBehind) {
    auto with = [](std::vector<Member> extra) {
        auto members = release_tree("0.3.0");
        // The extra members go behind the backend folder and its CMakeLists.txt. The archive thus
        // has its marker and a regular beginning, and it can be refused only for the member under
        // test.
        members.insert(members.begin() + 2, extra.begin(), extra.end());
        return tar_gz(members);
    };
    // Each row names the log line of its own check, so an archive refused for a different reason
    // fails the row. The hard link uses the type 0 of Member. The row without a marker does not
    // use with(), which would add one.
    struct Case {
        const char* what;
        std::string archive;
        const char* log;
    } cases[] = {
        {"a parent-directory component", with({{"backend/../../escaped.txt", AE_IFREG, "x"}}),
         "stage_update: unsafe path"},
        {"an absolute name", with({{"/tmp/nimbal-absolute.txt", AE_IFREG, "x"}}),
         "stage_update: unsafe path"},
        {"a symbolic link", with({{"frontend/link", AE_IFLNK, "", "/etc"}}),
         "stage_update: link member"},
        {"a hard link", with({{"frontend/hard", 0, "", "backend/CMakeLists.txt"}}),
         "stage_update: link member"},
        {"a fifo", with({{"frontend/pipe", AE_IFIFO}}), "stage_update: non-file/dir member"},
        {"a device", with({{"frontend/tty", AE_IFCHR}}), "stage_update: non-file/dir member"},
        {"no backend marker", tar_gz({{"frontend/index.html", AE_IFREG, "x"}}),
         "no backend/CMakeLists.txt"},
        {"not an archive", "just some bytes, not gzip", "stage_update: extraction failed"},
    };
    // stage_update() is called directly in this test, with no download before it that would have
    // made the folder.
    fs::create_directories(updates_dir());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The version is taken from the name of the file: v0.3.0.tar.gz belongs to the tree at
        // staged_path_for("0.3.0"). All rows share this name, so each one overwrites the archive
        // of the last.
        const fs::path tarball = updates_dir() / "v0.3.0.tar.gz";
        atomic_write_file(tarball, c.archive);
        LogCapture logs;
        EXPECT_FALSE(stage_update(tarball));
        EXPECT_TRUE(logs.contains(c.log));
        EXPECT_FALSE(fs::exists(staged_path_for("0.3.0")));
        EXPECT_FALSE(fs::exists(home.path() / "escaped.txt"));
        EXPECT_FALSE(fs::exists(home.path().parent_path() / "escaped.txt"));
        EXPECT_FALSE(fs::exists("/tmp/nimbal-absolute.txt"));
    }
    // The same archive without the hostile member is staged.
    atomic_write_file(updates_dir() / "0.3.0.tar.gz", tar_gz(release_tree("0.3.0")));
    EXPECT_EQ(stage_update(updates_dir() / "0.3.0.tar.gz"), staged_path_for("0.3.0"))
        << "a label without its v gets one";
}

// ---- applying ----

TEST_F(UpdaterTest, TheApplyRoutesResolveTheStagedTreeOrSayWhyNot) {
    RunningApp app;
    // Neither a staged release nor a record exists yet, which is the 404 case. A record whose
    // folder is gone is a different case and answers 409 below.
    auto r = app.send("POST", "/api/apply-update-now");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(j(r)["detail"], "no update staged");
    EXPECT_EQ(app.send("POST", "/api/apply-update-on-restart").status, 404);

    // A record written by hand, as if the folder had been deleted after the update was scheduled.
    save_runtime_settings(
        {{"pending_update",
          {{"staged_dir", (home.path() / "gone").string()}, {"version", "0.3.0"}}}});
    r = app.send("POST", "/api/apply-update-now");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(j(r)["detail"], "staged directory missing; rerun the update check");
    Json st = j(app.get("/api/update-status"));
    // With no release cached, the banner is built from the record. The record holds just a folder
    // and a version, so the release notes are empty.
    EXPECT_EQ(st["available"], true);
    EXPECT_EQ(st["version"], "0.3.0");
    EXPECT_EQ(st["scheduled_on_restart"], true);
    EXPECT_EQ(st["release_notes"], "");

    // Staged and cached: the banner is the release's, even with a record.
    service.publish("0.3.0", tar_gz(release_tree("0.3.0")));
    app.send("POST", "/api/update-check");
    r = app.send("POST", "/api/apply-update-on-restart");
    EXPECT_EQ(j(r), (Json{{"ok", true}}));
    EXPECT_EQ(load_runtime_settings()["pending_update"],
              (Json{{"staged_dir", staged_path_for("0.3.0").string()}, {"version", "0.3.0"}}));
    st = j(app.get("/api/update-status"));
    // The banner now describes the cached release, and this flag stays false although the record
    // was written just before. Whoever needs to know about the schedule has to read
    // pending_version.
    EXPECT_EQ(st["scheduled_on_restart"], false);
    EXPECT_EQ(st["pending_version"], "0.3.0") << "the page can still tell it is scheduled";
    EXPECT_EQ(st["packaged"], false);
    EXPECT_EQ(st["release_notes"], "https://nimbal.example/notes/0.3.0");

    // A git working copy is updated with git: nothing is applied, now or at the next start.
    fs::create_directories(root / ".git");
    // Both routes have to refuse. The record from the earlier, accepted request is still there,
    // and the start-up step below has to deal with it.
    for (const char* path : {"/api/apply-update-now", "/api/apply-update-on-restart"}) {
        r = app.send("POST", path);
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(j(r)["detail"], "This copy of Nimbal Email is a git checkout (" + root.string() +
                                      "); update it with git instead.");
    }
    EXPECT_EQ(j(app.get("/api/update-status"))["apply_blocked"],
              "This copy of Nimbal Email is a git checkout (" + root.string() +
                  "); update it with git instead.");
    consume_pending_update(8000); // the record written above
    EXPECT_EQ(load_runtime_settings()["pending_update"], nullptr);
    // The runner's log is named after the process that starts it, here the test itself, so the
    // missing file shows that no runner was started.
    EXPECT_FALSE(fs::exists(updates_dir() / ("runner-" + std::to_string(::getpid()) + ".log")));

    // The .git folder is still there, so the native build's message shows that this refusal is
    // decided before the one for a git checkout.
    detail::set_build_for_testing(true, std::nullopt);
    for (const char* path : {"/api/apply-update-now", "/api/apply-update-on-restart"}) {
        r = app.send("POST", path);
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(j(r)["detail"], "this is a native build; use Download & install");
    }
}

TEST_F(UpdaterTest, APendingUpdateIsHandedOverAtStartOrCleared) {
    // A record of a folder that is gone is cleared and the start goes on.
    save_runtime_settings(
        {{"pending_update", {{"staged_dir", (home.path() / "gone").string()}, {"version", "1"}}}});
    {
        LogCapture logs;
        // Starting the application is what consumes the record, so the log must be captured before
        // this line.
        RunningApp app;
        EXPECT_TRUE(logs.contains("pending_update points at missing dir"));
    }
    EXPECT_EQ(load_runtime_settings()["pending_update"], nullptr);

    // A packaged build never applies one.
    fs::create_directories(home.path() / "staged");
    // The folder exists and version 1 is newer than 0.2.0, so neither a missing folder nor the
    // version rule can explain why this record is cleared. The packaged build is the only reason
    // left.
    save_runtime_settings(
        {{"pending_update",
          {{"staged_dir", (home.path() / "staged").string()}, {"version", "1"}}}});
    detail::set_build_for_testing(true, std::nullopt);
    {
        LogCapture logs;
        RunningApp app;
        EXPECT_TRUE(logs.contains("frozen build: clearing stale pending_update flag"));
    }
    EXPECT_EQ(load_runtime_settings()["pending_update"], nullptr);
    // Back to the real kind of build. Otherwise the cases below would be cleared as a packaged
    // build before their version is looked at.
    detail::set_build_for_testing(std::nullopt, std::nullopt);

    // A record of the version this process runs, or of an older one, is not installed over it.
    for (const char* version : {"0.2.0", "0.1.9"}) {
        SCOPED_TRACE(version);
        // The staged folder exists, so the version alone decides: 0.2.0 is equal to the running
        // one and 0.1.9 is older.
        save_runtime_settings(
            {{"pending_update",
              {{"staged_dir", (home.path() / "staged").string()}, {"version", version}}}});
        LogCapture logs;
        RunningApp app;
        EXPECT_TRUE(logs.contains(std::string("pending_update ") + version +
                                  " is not newer than the running 0.2.0; clearing"));
        EXPECT_EQ(load_runtime_settings()["pending_update"], nullptr);
    }

    // A source install without its runner: the record is gone and start-up fails loudly.
    save_runtime_settings(
        {{"pending_update",
          {{"staged_dir", (home.path() / "staged").string()}, {"version", "1"}}}});
    // The install tree of this fixture has no scripts folder, so the runner is missing. The
    // function is called directly because its exception is the result that the test wants to see.
    EXPECT_EQ(testsupport::message_of([] { consume_pending_update(8000); }),
              "updater_runner not found at " + (root / "scripts/updater_runner").string());
    // The record is cleared even though the call failed, so the next start does not run into the
    // same error again.
    EXPECT_EQ(load_runtime_settings()["pending_update"], nullptr);
}

// What a process holds open: the targets of its descriptors.
std::vector<std::string> descriptors_of(pid_t pid) {
    // Reads the links in the process's /proc/<pid>/fd. A process that is gone gives an empty list
    // instead of an exception, so a caller must check that the list is not empty before it
    // concludes anything from what is absent.
    std::vector<std::string> targets;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        targets.push_back(fs::read_symlink(e.path(), ec).string());
    return targets;
}

// Reads the environment the process was started with; its entries are separated by zero bytes.
// With "A=1", a zero byte and "NIMBAL_PORT=8000", the first entry does not match, the search moves
// on to position 4, and the second entry returns "8000". A variable that is missing and one that
// is empty both give "".
std::string environment_value(pid_t pid, const std::string& name) {
    const std::string environ = read_file("/proc/" + std::to_string(pid) + "/environ").value_or("");
    size_t at = 0;
    while (at < environ.size()) {
        const size_t end = environ.find('\0', at);
        const std::string entry = environ.substr(at, end - at);
        // The "=" is part of the comparison, so that NIMBAL_PORT does not match
        // NIMBAL_PORT_WAIT_SECONDS=30.
        if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return "";
}

// What a program writes into the FIFO at `path` once it opens it, or nothing when no program
// did within `timeout`.
std::optional<std::string> read_fifo(const fs::path& path, std::chrono::seconds timeout) {
    // Opening a FIFO for reading blocks until some program opens it for writing. It therefore
    // happens on a thread of its own, where it can be given a time limit.
    auto reader = std::async(std::launch::async, [path] { return read_file(path); });
    if (reader.wait_for(timeout) == std::future_status::ready) return reader.get();
    // The reader still waits for a writer: be that writer, so that it returns.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // Opening and closing at once gives the waiting reader an end of file. With O_NONBLOCK the
    // open fails instead of hanging when no reader is there any more. Without this step the wait
    // below would not end.
    if (fd >= 0) ::close(fd);
    reader.wait();
    return std::nullopt;
}

// The whole road with the real runner on a temporary source install: published, found,
// verified, staged, applied now. The runner is handed the port this server is bound to (the
// request named none), holds none of the server's sockets, waits for the server to end and for
// the port to be free, swaps the trees and starts the application at the new version. An older
// release left for the next start is dropped, so that start does not install it over this one.
TEST_F(UpdaterTest, ApplyNowHandsOverToTheRunnerWhichStartsTheNewVersion) {
    // The old installation at 0.2.0. Its files must differ from those of the release, or the
    // comparisons at the end could not tell whether the trees were swapped.
    atomic_write_file(root / "backend/CMakeLists.txt", "# backend\n");
    atomic_write_file(root / "backend/VERSION", "0.2.0\n");
    fs::create_directories(root / "frontend");
    atomic_write_file(root / "frontend/index.html", "<p>0.2.0</p>\n");
    fs::create_directories(root / "scripts");
    fs::copy_file(std::string(NIMBAL_SOURCE_ROOT) + "/scripts/updater_runner",
                  root / "scripts/updater_runner");

    // The "application" the runner starts tells the version it finds.
    const fs::path started = home.path() / "started-version";
    // A FIFO lets the test wait for the started program without polling. It does not matter which
    // side comes first, because the script's redirection blocks until read_fifo() opens the other
    // end.
    ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
    // The script reads backend/VERSION at the moment it runs. It can report 0.3.0 only if the
    // trees were swapped before the restart.
    atomic_write_file(home.path() / "restart.sh",
                      "#!/bin/sh\ncat '" + (root / "backend/VERSION").string() + "' > '" +
                          started.string() + "'\n",
                      fs::perms(0755));
    // This test process outlives the hand-over, so the runner waits for a stand-in instead.
    testsupport::ChildProcess server_process("/bin/sleep", {"300"});
    detail::set_runner_env_for_testing({{"NIMBAL_SERVER_PID", std::to_string(server_process.pid())},
                                        {"NIMBAL_PORT_WAIT_SECONDS", "30"},
                                        {"NIMBAL_RESTART", (home.path() / "restart.sh").string()}});
    std::atomic<bool> exited{false};
    // Applying now makes the server end its own process, which here would be the test. The hook
    // only notes the call; the flag is atomic because it is set by a background task and read by
    // the test.
    detail::set_exit_for_testing([&] { exited = true; });

    // Held by pointer so that the server can be destroyed in the middle of the test, which frees
    // its port. The port number is copied now, since it is needed after that.
    auto app = std::make_unique<RunningApp>();
    const int port = app->port();
    // 0.2.5 is left for the next start; then 0.3.0 comes out and is applied now.
    service.publish("0.2.5", tar_gz(release_tree("0.2.5")));
    // 0.2.5 is newer than the running 0.2.0, so it is offered and can be scheduled, and older than
    // the 0.3.0 that follows.
    ASSERT_EQ(j(app->send("POST", "/api/update-check"))["version"], "0.2.5");
    ASSERT_EQ(app->send("POST", "/api/apply-update-on-restart").status, 200);
    service.publish("0.3.0", tar_gz(release_tree("0.3.0")));
    ASSERT_EQ(j(app->send("POST", "/api/update-check"))["version"], "0.3.0");
    LogCapture logs;
    // The Host header has no port, so the number that the runner receives cannot come from the
    // request.
    const auto r = app->send("POST", "/api/apply-update-now", "", {{"Host", "localhost"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(j(r), (Json{{"ok", true}}));
    EXPECT_EQ(load_runtime_settings()["pending_update"], nullptr);

    pid_t runner = 0;
    // "runner spawned (pid=" is 20 characters long, so the digits start at at + 20, and stol stops
    // at the first character after them: "runner spawned (pid=4321)" gives 4321.
    for (const auto& line : logs.lines())
        if (const size_t at = line.find("runner spawned (pid="); at != std::string::npos)
            runner = static_cast<pid_t>(std::stol(line.substr(at + 20)));
    // The test must stop here without a real process id. Given 0, waitpid() would wait for any
    // child in the process group.
    ASSERT_GT(runner, 0);
    // The runner waits for the stand-in now.
    EXPECT_EQ(environment_value(runner, "NIMBAL_PORT"), std::to_string(port));
    const auto held = descriptors_of(runner);
    EXPECT_FALSE(held.empty());
    for (const auto& target : held)
        EXPECT_EQ(target.find("socket:"), std::string::npos) << "the runner holds " << target;

    // The server ends: its process, then its port.
    BackgroundTasks::wait_idle();
    // The exit hook runs in a background task after the answer was sent, so the tasks must be idle
    // before the flag is read.
    EXPECT_TRUE(exited) << "the server ends itself after answering";
    // The runner waits for both the process and the port. Both have to be released before
    // waitpid(), or the test would sit there until the runner gives up.
    server_process.kill_now();
    app.reset();
    int status = -1;
    // The runner is a child of this process, since the server runs inside the test, so its exit
    // status can be collected here. If it failed, its own log is shown as the explanation.
    ASSERT_EQ(::waitpid(runner, &status, 0), runner);
    const fs::path log = updates_dir() / ("runner-" + std::to_string(::getpid()) + ".log");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << read_file(log).value_or("(no runner log)");
    EXPECT_NE(read_file(log).value_or("").find("port " + std::to_string(port) + " is free"),
              std::string::npos);
    // The exit of the runner does not prove that the application started. The FIFO does, and its
    // content names the version that is in place.
    EXPECT_EQ(read_fifo(started, 30s).value_or("(not started)"), "0.3.0\n");
    EXPECT_EQ(read_file(root / "frontend/index.html").value_or(""), "<p>0.3.0</p>\n");
    EXPECT_FALSE(files_in(backups_dir()).empty()) << "the old trees are kept";
    EXPECT_EQ(load_runtime_settings()["pending_update"], nullptr);
}

// ---- packaged builds ----

TEST_F(UpdaterTest, APackagedBuildDownloadsVerifiesAndOpensItsInstaller) {
    const std::string installer = "installer bytes";
    // The filename has folders in front. The expected path further down shows that only its last
    // part, "Nimbal Email.dmg", is used, directly in the updates folder.
    const Json asset = {{"sha256", hex_sha(installer)}, {"filename", "dist/2027/Nimbal Email.dmg"}};
    detail::set_build_for_testing(true, "macos");
    std::vector<fs::path> opened;
    // Records the path instead of opening it, so the test can check which file would be launched
    // and how often.
    detail::set_installer_opener_for_testing([&](const fs::path& p) { opened.push_back(p); });
    RunningApp app;

    // A source install has no installer to download.
    detail::set_build_for_testing(false, std::nullopt);
    // The kind of build was switched after the application started, and the route follows it, so
    // it is looked up for each request.
    auto r = app.send("POST", "/api/download-installer");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(j(r)["detail"], "not a native build");
    detail::set_build_for_testing(true, "macos");
    // No check has run yet, so the build is the right one but there is no release to take an
    // installer from.
    r = app.send("POST", "/api/download-installer");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(j(r)["detail"], "no native update available");

    // The digest of the source archive is a made-up value that matches nothing. The download below
    // succeeds all the same, because a packaged build is checked against the digest of its
    // platform's asset.
    service.publish("0.3.0", installer, std::string(64, 'a'), {{"macos", asset}});
    Json st = j(app.send("POST", "/api/update-check"));
    EXPECT_EQ(st["available"], true);
    EXPECT_EQ(st["native"], true);
    EXPECT_EQ(st["version"], "0.3.0");
    EXPECT_EQ(service.count("POST /api/download"), 0) << "the poll downloads nothing";

    r = app.send("POST", "/api/download-installer");
    ASSERT_EQ(r.status, 200) << r.body;
    const fs::path saved = updates_dir() / "Nimbal Email.dmg";
    EXPECT_EQ(j(r), (Json{{"ok", true}, {"version", "0.3.0"}, {"installer", saved.string()}}));
    EXPECT_EQ(opened, std::vector<fs::path>{saved});
    EXPECT_EQ(read_file(saved).value_or(""), installer);
    // The platform is sent along with the version. The request for a source archive names the
    // version alone.
    EXPECT_EQ(service.download_bodies()[0], (Json{{"version", "0.3.0"}, {"platform", "macos"}}));
    // A second click reuses the verified file.
    EXPECT_EQ(app.send("POST", "/api/download-installer").status, 200);
    EXPECT_EQ(service.count("POST /api/download"), 1);

    // Without a file name: the product's own; a damaged download: 502 and nothing kept.
    service.publish("0.3.1", installer, std::string(64, 'a'),
                    {{"macos", {{"sha256", std::string(64, 'd')}}}});
    app.send("POST", "/api/update-check");
    // The asset's digest does not belong to the bytes served, so the download is refused. The test
    // then looks for the file under both its final name and its .partial name.
    r = app.send("POST", "/api/download-installer");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(j(r)["detail"],
              "The installer download failed. Check your internet connection and try again.");
    EXPECT_FALSE(fs::exists(updates_dir() / "nimbal-email-0.3.1-macos.dmg"));
    EXPECT_FALSE(fs::exists(updates_dir() / "nimbal-email-0.3.1-macos.dmg.partial"));
    // Without a filename the name is put together from the product, the version and the platform,
    // with .dmg for macos and .exe for windows.
    EXPECT_EQ(detail::installer_filename(UpdateInfo{.version = "0.3.1"}, Json::object()),
              "nimbal-email-0.3.1-macos.dmg");
    detail::set_build_for_testing(true, "windows");
    // The last part of "../.." is itself "..", which is no file name, so the built name is used
    // here too.
    EXPECT_EQ(
        detail::installer_filename(UpdateInfo{.version = "0.3.1"}, Json{{"filename", "../.."}}),
        "nimbal-email-0.3.1-windows.exe");
    detail::set_build_for_testing(true, "macos");

    // The system refuses to open it: the saved path is named.
    service.publish("0.3.2", installer, std::string(64, 'a'),
                    {{"macos", {{"sha256", hex_sha(installer)}}}});
    app.send("POST", "/api/update-check");
    // Taking the hook away brings back the real opener, which refuses on Linux. The file is
    // already downloaded and verified by then, so the answer is a 500 that names it and not a
    // failed download.
    detail::set_installer_opener_for_testing(nullptr);
    r = app.send("POST", "/api/download-installer");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(j(r)["detail"], "downloaded but couldn't open the installer (open_installer "
                              "unsupported on linux); open it manually: " +
                                  (updates_dir() / "nimbal-email-0.3.2-macos.dmg").string());

    // A release without this platform's installer clears the banner.
    service.publish("0.3.3", installer, std::string(64, 'a'), {{"windows", asset}});
    // This build is macos and the release lists only windows. The release is newer, yet nothing is
    // offered, and the banner of the earlier release does not stay up.
    st = j(app.send("POST", "/api/update-check"));
    EXPECT_EQ(st["available"], false);
}

} // namespace
