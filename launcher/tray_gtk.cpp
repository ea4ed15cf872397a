/*
 * Shows the tray menu through GTK 3 and Ayatana AppIndicator, loaded at run time so that a system
 * without them yields a reason string and no back end. make_desktop_tray_backend() checks the
 * display, loads the functions and initialises GTK before it builds the object. run() then writes
 * the icon as a PNG into a private directory, builds the widgets and stays in GTK's main loop. A
 * click passes its action to a worker thread, and refresh and quit requests return to the loop
 * through g_idle_add, so the widgets are touched by the GTK thread alone.
 */
#include "tray_gtk.h"

#include "constants.h"
#include "support/background.h"
#include "support/desktop.h"
#include "support/env.h"
#include "support/files.h"
#include "support/logging.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace launcher {
namespace {

namespace fs = std::filesystem;

support::Logger log_("launcher.tray");

// ---------------------------------------------------------------------------------------------
// PNG

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    // Most significant byte first, as PNG and the zlib trailer require: 64 becomes 00 00 00 40.
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// The CRC-32 that PNG chunks carry, computed a byte at a time. The table is built on the first
// call, and C++ makes that initialisation of a local static thread-safe.
uint32_t crc32_of(const uint8_t* data, size_t size) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            // Eight shifts, one for each bit of n, low bit first; the constant is the polynomial
            // in reflected form to match that direction.
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    // Starting from all ones makes leading zero bytes affect the result. With size 0 the two
    // inversions cancel and the result is 0.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

uint32_t adler32_of(const std::vector<uint8_t>& data) {
    constexpr uint32_t MOD = 65521;
    uint32_t a = 1, b = 0;
    // Reducing at each byte keeps both sums below 65521, so neither can overflow and b fits the
    // upper 16 bits. Empty data gives 1; a single zero byte gives a = 1, b = 1, that is
    // 0x00010001.
    for (uint8_t byte : data) {
        a = (a + byte) % MOD;
        b = (b + a) % MOD;
    }
    return (b << 16) | a;
}

// A zlib stream of `raw` in deflate blocks of type 0 (stored, at most 65535 bytes each).
std::vector<uint8_t> zlib_stored(const std::vector<uint8_t>& raw) {
    std::vector<uint8_t> z{0x78, 0x01}; // deflate, 32 KiB window, no dictionary; header check
    // Room for 5 header bytes per block, plus the 2-byte stream header, the last block's header
    // and the 4-byte checksum. The 64 x 64 icon has 64 * 257 = 16448 raw bytes and needs one
    // block, 16459 bytes in all.
    z.reserve(raw.size() + raw.size() / 65535 * 5 + 16);
    size_t pos = 0;
    // The body runs at least once, so empty input still produces the final block that a deflate
    // stream must have.
    do {
        // 70000 bytes, for example, become a block of 65535 and a last one of 4465.
        const size_t len = std::min<size_t>(raw.size() - pos, 65535);
        const bool last = pos + len == raw.size();
        z.push_back(last ? 1 : 0); // BFINAL, BTYPE 00; the rest of the byte is padding
        const auto n = static_cast<uint16_t>(len);
        // A stored block gives its length and then the length's complement, both low byte first,
        // unlike the checksum at the end. For 16448 (0x4040) the bytes are 40 40 BF BF.
        const auto nn = static_cast<uint16_t>(~n);
        z.insert(z.end(), {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                           static_cast<uint8_t>(nn), static_cast<uint8_t>(nn >> 8)});
        z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(pos),
                 raw.begin() + static_cast<std::ptrdiff_t>(pos + len));
        pos += len;
    } while (pos < raw.size());
    // The checksum covers the uncompressed bytes, not the block headers around them.
    put_u32(z, adler32_of(raw));
    return z;
}

// Appends one PNG chunk: length, type, data, CRC. `type` must point to at least four characters.
// Empty data is valid and gives a 12-byte chunk, as IEND uses.
void put_chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    put_u32(out, static_cast<uint32_t>(data.size()));
    // Taken after the length is written, because the CRC covers the type and the data but not the
    // length. An index is kept instead of a pointer, since the insertions below may reallocate the
    // buffer.
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_u32(out, crc32_of(out.data() + start, out.size() - start));
}

// ---------------------------------------------------------------------------------------------
// The libraries, declared here with opaque pointers so that the build needs none of their
// headers. The enumerations' values are those of app-indicator.h.

using gboolean = int;
using gpointer = void*;
using GSourceFunc = gboolean (*)(gpointer);
using GCallback = void (*)();
using GClosureNotify = void (*)(gpointer, void*);

constexpr int APP_INDICATOR_CATEGORY_APPLICATION_STATUS = 0;
constexpr int APP_INDICATOR_STATUS_ACTIVE = 1;
// Returned by the idle callbacks so that GLib drops them after one run; any other value would have
// them called again and again.
constexpr gboolean G_SOURCE_REMOVE = 0;

// The field names must equal the exported symbol names, because load_api() turns them into the
// strings it looks up. The signatures are written by hand and nothing checks them against the
// libraries, so a wrong one would compile and fail in the call.
struct GtkApi {
    // GLib
    unsigned (*g_idle_add)(GSourceFunc, gpointer);
    // GObject
    unsigned long (*g_signal_connect_data)(gpointer, const char*, GCallback, gpointer,
                                           GClosureNotify, int);
    void (*g_signal_handler_block)(gpointer, unsigned long);
    void (*g_signal_handler_unblock)(gpointer, unsigned long);
    void (*g_object_unref)(gpointer);
    // GTK 3
    void (*gtk_disable_setlocale)();
    gboolean (*gtk_init_check)(int*, char***);
    void (*gtk_main)();
    void (*gtk_main_quit)();
    void* (*gtk_menu_new)();
    void* (*gtk_menu_item_new_with_label)(const char*);
    void* (*gtk_check_menu_item_new_with_label)(const char*);
    void* (*gtk_separator_menu_item_new)();
    void (*gtk_menu_shell_append)(void*, void*);
    void (*gtk_widget_show_all)(void*);
    void (*gtk_check_menu_item_set_active)(void*, gboolean);
    // Ayatana AppIndicator 3
    void* (*app_indicator_new)(const char*, const char*, int);
    void (*app_indicator_set_icon_theme_path)(void*, const char*);
    void (*app_indicator_set_status)(void*, int);
    void (*app_indicator_set_title)(void*, const char*);
    void (*app_indicator_set_menu)(void*, void*);
    void (*app_indicator_set_secondary_activate_target)(void*, void*);
};

struct LoadedApi {
    GtkApi api{};
    std::string error; // empty when every library and function was found
};

// Fn is deduced from the field, so the address from dlsym takes the type declared in GtkApi. On
// failure the field is null and `error` names the library and the function.
template <typename Fn>
bool resolve(void* lib, const char* lib_name, const char* name, Fn& fn, std::string& error) {
    fn = reinterpret_cast<Fn>(dlsym(lib, name));
    if (!fn) error = std::string(lib_name) + " has no " + name;
    return fn != nullptr;
}

// Loads the libraries in turn and returns at the first failure, so `error` describes that one and
// the later fields stay null. The table may be used only when `error` is empty.
LoadedApi load_api() {
    LoadedApi out;
    auto open = [&out](const char* name) -> void* {
        // RTLD_NOW binds the library's undefined functions here, so a broken dependency shows up
        // as a load error and not in the middle of a later call.
        void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL); // never closed: GTK cannot be unloaded
        if (!lib) {
            // dlerror() may return null and its text may be overwritten by a later call, hence the
            // fallback and the copy into a string.
            const char* why = dlerror();
            out.error = why ? why : std::string("cannot load ") + name;
        }
        return lib;
    };
    GtkApi& a = out.api;
    std::string& e = out.error;
// #fn supplies the symbol name and a.fn the field, so the two cannot drift apart.
#define NIMBAL_RESOLVE(lib, lib_name, fn) resolve(lib, lib_name, #fn, a.fn, e)
    // The names carry the ABI version: it is the one the declared signatures belong to, and the
    // plain .so links usually come only with development packages.
    const char* glib_name = "libglib-2.0.so.0";
    void* glib = open(glib_name);
    if (!glib || !NIMBAL_RESOLVE(glib, glib_name, g_idle_add)) return out;

    const char* gobject_name = "libgobject-2.0.so.0";
    void* gobject = open(gobject_name);
    if (!gobject || !NIMBAL_RESOLVE(gobject, gobject_name, g_signal_connect_data) ||
        !NIMBAL_RESOLVE(gobject, gobject_name, g_signal_handler_block) ||
        !NIMBAL_RESOLVE(gobject, gobject_name, g_signal_handler_unblock) ||
        !NIMBAL_RESOLVE(gobject, gobject_name, g_object_unref))
        return out;

    const char* gtk_name = "libgtk-3.so.0";
    void* gtk = open(gtk_name);
    if (!gtk || !NIMBAL_RESOLVE(gtk, gtk_name, gtk_disable_setlocale) ||
        !NIMBAL_RESOLVE(gtk, gtk_name, gtk_init_check) ||
        !NIMBAL_RESOLVE(gtk, gtk_name, gtk_main) || !NIMBAL_RESOLVE(gtk, gtk_name, gtk_main_quit) ||
        !NIMBAL_RESOLVE(gtk, gtk_name, gtk_menu_new) ||
        !NIMBAL_RESOLVE(gtk, gtk_name, gtk_menu_item_new_with_label) ||
        !NIMBAL_RESOLVE(gtk, gtk_name, gtk_check_menu_item_new_with_label) ||
        !NIMBAL_RESOLVE(gtk, gtk_name, gtk_separator_menu_item_new) ||
        !NIMBAL_RESOLVE(gtk, gtk_name, gtk_menu_shell_append) ||
        !NIMBAL_RESOLVE(gtk, gtk_name, gtk_widget_show_all) ||
        !NIMBAL_RESOLVE(gtk, gtk_name, gtk_check_menu_item_set_active))
        return out;

    const char* indicator_name = "libayatana-appindicator3.so.1";
    void* indicator = open(indicator_name);
    if (!indicator || !NIMBAL_RESOLVE(indicator, indicator_name, app_indicator_new) ||
        !NIMBAL_RESOLVE(indicator, indicator_name, app_indicator_set_icon_theme_path) ||
        !NIMBAL_RESOLVE(indicator, indicator_name, app_indicator_set_status) ||
        !NIMBAL_RESOLVE(indicator, indicator_name, app_indicator_set_title) ||
        !NIMBAL_RESOLVE(indicator, indicator_name, app_indicator_set_menu) ||
        !NIMBAL_RESOLVE(indicator, indicator_name, app_indicator_set_secondary_activate_target))
        return out;
#undef NIMBAL_RESOLVE
    return out;
}

// Loads once per process, and a failure is remembered too: installing a library takes effect after
// a restart. The object lives until exit, which lets a back end hold a reference to its table.
const LoadedApi& loaded_api() {
    static const LoadedApi loaded = load_api();
    return loaded;
}

bool init_gtk(const GtkApi& gtk) {
    // GTK would otherwise call setlocale() while the server's threads run, changing how they
    // parse and print numbers.
    static std::once_flag no_setlocale;
    // This has to come before gtk_init_check(), which is where GTK would set the locale. call_once
    // keeps it to the first attempt, while the check itself runs on each call.
    std::call_once(no_setlocale, [&gtk] { gtk.gtk_disable_setlocale(); });
    // gtk_init_check() reports an unreachable display by its result, where gtk_init() would end
    // the process.
    return gtk.gtk_init_check(nullptr, nullptr) != 0;
}

// ---------------------------------------------------------------------------------------------

// A new directory only this user can enter (mkdtemp makes it 0700), removed with the object.
// Under XDG_RUNTIME_DIR when there is one, else TMPDIR, else /tmp.
class PrivateDir {
  public:
    PrivateDir() {
        std::error_code ec;
        std::string base = support::env_get("XDG_RUNTIME_DIR");
        // A variable that names something other than a directory is treated like an unset one. The
        // error_code overload keeps a failed lookup from throwing.
        if (base.empty() || !fs::is_directory(base, ec)) base = support::env_get("TMPDIR");
        if (base.empty() || !fs::is_directory(base, ec)) base = "/tmp";
        std::string name = base + "/nimbal-email-tray-XXXXXX";
        // mkdtemp() replaces the X's in place, so it needs the string's own writable buffer, and
        // `name` holds the real path afterwards.
        if (!::mkdtemp(name.data()))
            throw std::system_error(errno, std::generic_category(), "cannot create " + name);
        path_ = name;
    }
    ~PrivateDir() {
        std::error_code ec;
        // The error_code overload again, because a destructor must not throw; a directory that
        // cannot be removed is left behind.
        fs::remove_all(path_, ec);
    }
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Runs jobs one after another on a thread of its own. finish() drops the jobs not started and
// waits for the running one.
class ActionWorker {
  public:
    ~ActionWorker() { finish(); }

    // Does nothing when the thread already runs or after finish(). closed_ is not reset, so a
    // finished worker cannot be started again.
    void start() {
        std::lock_guard lock(mutex_);
        if (thread_.joinable() || closed_) return;
        thread_ = std::thread([this] { loop(); });
    }
    // A job posted before start() waits in the queue; one posted after finish() is dropped without
    // notice.
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }
    // May be called repeatedly, as run() and the destructors do: after the first join the thread
    // is no longer joinable.
    void finish() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            jobs_.clear();
        }
        wake_.notify_all();
        // A job that calls finish() is on the worker thread itself, and a thread that joins itself
        // gets an exception; in that case the loop ends once the job returns.
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }

  private:
    void loop() {
        support::set_thread_name("tray-actions");
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                // The predicate handles spurious wake-ups and also a job posted before this thread
                // began to wait, whose notification would otherwise be lost.
                wake_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
                // Tested before the queue is read, so closing wins over waiting jobs.
                if (closed_) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Runs without the lock, so that the GTK thread can post while a long action is
            // running. An exception from here would end the process, so jobs must catch their own.
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool closed_ = false;
    std::thread thread_;
};

constexpr const char* ICON_NAME = "nimbal-email-tray";

// One tray session. refresh_menu() and stop() may come from other threads and only queue work for
// the GTK loop; the menu state below belongs to the thread in run(). gtk_ is a reference, so the
// table must outlive the object.
class GtkTrayBackend final : public TrayBackend {
  public:
    explicit GtkTrayBackend(const GtkApi& gtk) : gtk_(gtk) {}
    // Jobs capture `this`, so the worker has to end while the other members still exist.
    ~GtkTrayBackend() override { worker_.finish(); }

    void run(const std::vector<uint8_t>& rgba,
             const std::function<std::vector<TrayMenuItem>()>& menu) override;
    void refresh_menu() override { gtk_.g_idle_add(&GtkTrayBackend::on_refresh, this); }
    void stop() override {
        // The flag and the queued callback cover different moments. A stop() before run() reaches
        // its check skips the main loop; one between the check and gtk_main() leaves on_quit
        // queued, and it ends the loop once that starts.
        stop_requested_ = true;
        // Passes the function table and not `this`, since on_quit needs nothing from the object.
        // The const_cast only satisfies the void* parameter; on_quit casts back to const.
        gtk_.g_idle_add(&GtkTrayBackend::on_quit, const_cast<GtkApi*>(&gtk_));
    }

  private:
    // What a menu widget's "activate" handler is given: stable for the object's life, also
    // for the widgets of a menu that was replaced.
    struct Slot {
        GtkTrayBackend* owner;
        size_t index;
    };
    struct Shown {
        void* widget = nullptr;
        unsigned long handler = 0; // 0 for a separator
    };

    static gboolean on_quit(gpointer gtk) {
        static_cast<const GtkApi*>(gtk)->gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    static gboolean on_refresh(gpointer self) {
        static_cast<GtkTrayBackend*>(self)->apply_menu();
        return G_SOURCE_REMOVE;
    }
    // The parameters must match GTK's "activate" handler, widget first and user data second,
    // because the cast to GCallback hides a mismatch.
    static void on_activate(void* /*widget*/, gpointer slot) {
        const auto* s = static_cast<const Slot*>(slot);
        s->owner->activated(s->index);
    }

    fs::path write_icon(const std::vector<uint8_t>& rgba);
    // This and activated() are entered from C callbacks, and an exception must not unwind through
    // GTK's frames; both catch everything inside.
    void apply_menu() noexcept;
    void build_menu(std::vector<TrayMenuItem> items);
    void set_checked(const Shown& shown, bool checked);
    void activated(size_t index) noexcept;

    const GtkApi& gtk_;
    std::function<std::vector<TrayMenuItem>()> menu_;
    std::vector<TrayMenuItem> items_; // what the menu shows (GTK thread only)
    // Kept the same length and order as items_, so one index serves both.
    std::vector<Shown> shown_;        // its widgets, item by item
    // GTK holds pointers to these elements. A deque keeps them in place when it grows at the end,
    // where a vector could move them. Slots are not removed when a menu is replaced.
    std::deque<Slot> slots_;
    // Has to exist for as long as the indicator may read the icon file, so run() releases it last.
    std::unique_ptr<PrivateDir> icon_dir_;
    void* indicator_ = nullptr;
    std::atomic<bool> stop_requested_{false};
    ActionWorker worker_;
};

void GtkTrayBackend::run(const std::vector<uint8_t>& rgba,
                         const std::function<std::vector<TrayMenuItem>()>& menu) {
    // Copied into a member because on_refresh calls it later from the main loop.
    menu_ = menu;
    fs::path theme_path;
    // A failure to encode or write the icon is not fatal: theme_path stays empty, and that selects
    // the named theme icon below.
    try {
        theme_path = write_icon(rgba);
    } catch (const std::exception& e) {
        log_.warning("cannot write the tray icon ({}); using the icon theme's {}", e.what(),
                     backend::APP_SLUG);
    }
    // Without the file, the icon a package installs into the theme (hicolor) under the
    // program's name.
    const char* icon = theme_path.empty() ? backend::APP_SLUG : ICON_NAME;
    indicator_ = gtk_.app_indicator_new(TRAY_ID, icon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    // The indicator looks icons up by name, without the extension, so it needs the directory that
    // holds the file.
    if (!theme_path.empty()) gtk_.app_indicator_set_icon_theme_path(indicator_, theme_path.c_str());
    gtk_.app_indicator_set_title(indicator_, backend::APP_NAME);
    // indicator_ must be set by now, or apply_menu() would return at once. The menu is attached
    // before the status turns active, so the item does not appear without one.
    apply_menu();
    gtk_.app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);

    worker_.start();
    log_.info("tray shown");
    if (!stop_requested_) gtk_.gtk_main();
    // Quit itself runs on the worker: its stop() call ends gtk_main() while the action may still
    // be returning. Joining here lets it finish before the indicator and the icon go away.
    worker_.finish();
    gtk_.g_object_unref(indicator_); // takes the item off the panel
    indicator_ = nullptr;
    icon_dir_.reset();
}

fs::path GtkTrayBackend::write_icon(const std::vector<uint8_t>& rgba) {
    // Encoding comes first, so a buffer of the wrong size throws before a directory is created.
    const auto png = detail::encode_png_rgba(TRAY_ICON_SIZE, TRAY_ICON_SIZE, rgba);
    icon_dir_ = std::make_unique<PrivateDir>();
    support::atomic_write_file(icon_dir_->path() / (std::string(ICON_NAME) + ".png"),
                               std::string(png.begin(), png.end()), fs::perms(0600));
    return icon_dir_->path();
}

// Asks for the current menu and either updates the check marks in place or builds new widgets.
// Updating in place keeps the attached menu, which is enough for the launcher, where a toggle
// changes only the mark at index 2.
void GtkTrayBackend::apply_menu() noexcept {
    // Null before run() creates the indicator and after it releases it; a refresh then has nothing
    // to show.
    if (!indicator_) return;
    try {
        auto fresh = menu_();
        // The test on shown_ forces a build when no widgets exist yet, when an empty new menu
        // would otherwise equal the empty items_.
        bool same_shape = fresh.size() == items_.size() && !shown_.empty();
        // `checked` is left out on purpose, since a changed mark does not need new widgets. The
        // loop ends at the first difference.
        for (size_t i = 0; same_shape && i < fresh.size(); ++i)
            same_shape = fresh[i].kind == items_[i].kind && fresh[i].label == items_[i].label &&
                         fresh[i].is_default == items_[i].is_default;
        if (!same_shape) {
            build_menu(std::move(fresh));
            return;
        }
        // The widget's own mark may differ from what was last set (a click flips it before the
        // action runs, and the action may fail): set every one from the fresh state.
        for (size_t i = 0; i < fresh.size(); ++i)
            if (fresh[i].kind == TrayMenuItem::Kind::Check)
                set_checked(shown_[i], fresh[i].checked);
        // The new items replace the old ones even when the shape is the same, so later clicks use
        // the fresh actions; the indices still match.
        items_ = std::move(fresh);
    } catch (const std::exception& e) {
        log_.warning("cannot update the tray menu: {}", e.what());
    } catch (...) {
        log_.warning("cannot update the tray menu");
    }
}

// Builds widgets and handlers into locals and replaces shown_ and items_ together at the end, so
// an exception on the way leaves both describing the previous menu.
void GtkTrayBackend::build_menu(std::vector<TrayMenuItem> items) {
    using Kind = TrayMenuItem::Kind;
    void* menu = gtk_.gtk_menu_new();
    std::vector<Shown> shown;
    void* default_widget = nullptr;
    for (size_t i = 0; i < items.size(); ++i) {
        const TrayMenuItem& item = items[i];
        Shown s;
        switch (item.kind) {
        case Kind::Separator:
            s.widget = gtk_.gtk_separator_menu_item_new();
            break;
        case Kind::Action:
            s.widget = gtk_.gtk_menu_item_new_with_label(item.label.c_str());
            break;
        case Kind::Check:
            s.widget = gtk_.gtk_check_menu_item_new_with_label(item.label.c_str());
            gtk_.gtk_check_menu_item_set_active(s.widget, item.checked); // before the handler
            break;
        }
        if (item.kind != Kind::Separator) {
            // The index counts separators too, so it can be used directly on items_: in the
            // launcher's menu the check item has 2 and Quit has 4.
            const Slot& slot = slots_.emplace_back(Slot{this, i});
            // The handler's id is kept because set_checked() needs it to block exactly this
            // connection.
            s.handler = gtk_.g_signal_connect_data(
                s.widget, "activate", reinterpret_cast<GCallback>(&GtkTrayBackend::on_activate),
                const_cast<Slot*>(&slot), nullptr, 0);
            // If several items are marked as default, the first one wins.
            if (item.is_default && !default_widget) default_widget = s.widget;
        }
        gtk_.gtk_menu_shell_append(menu, s.widget);
        shown.push_back(s);
    }
    // GTK 3 creates widgets hidden, so the items would not appear without this.
    gtk_.gtk_widget_show_all(menu);
    gtk_.app_indicator_set_menu(indicator_, menu);
    // The secondary activation, usually a middle click on the icon, triggers this item: for the
    // launcher, "Open dashboard".
    if (default_widget)
        gtk_.app_indicator_set_secondary_activate_target(indicator_, default_widget);
    shown_ = std::move(shown);
    items_ = std::move(items);
}

// Setting a check item's state emits its "activate" signal, as a click does: the handler is
// blocked meanwhile so that only the user's clicks run the action.
void GtkTrayBackend::set_checked(const Shown& shown, bool checked) {
    // Needs a check item with a connected handler; a separator's handler is 0. GObject counts
    // blocks, so each one needs its matching unblock or clicks would stop working.
    gtk_.g_signal_handler_block(shown.widget, shown.handler);
    gtk_.gtk_check_menu_item_set_active(shown.widget, checked);
    gtk_.g_signal_handler_unblock(shown.widget, shown.handler);
}

void GtkTrayBackend::activated(size_t index) noexcept {
    try {
        // The slot may belong to a menu that was since replaced by a shorter one, so the index is
        // checked against the present items.
        if (index >= items_.size() || !items_[index].action) return;
        // Actions can take seconds (opening the dashboard may wait for the server), which would
        // freeze the menu on this thread. The action and its label are copied, because a refresh
        // can replace items_ before the job runs.
        worker_.post([this, action = items_[index].action, label = items_[index].label] {
            try {
                action();
                // Success skips the refresh below; an action that changes the menu asks for one
                // itself, as toggle_autostart() does.
                return;
            } catch (const std::exception& e) {
                log_.warning("tray action \"{}\" failed: {}", label, e.what());
            } catch (...) {
                log_.warning("tray action \"{}\" failed", label);
            }
            refresh_menu(); // a check mark flipped by the click shows the real state again
        });
    } catch (...) {
    }
}

} // namespace

// Writes the signature and the IHDR, IDAT and IEND chunks, with the pixels stored uncompressed. A
// 64 x 64 icon comes to 8 + 25 + 16471 + 12 = 16516 bytes.
std::vector<uint8_t> detail::encode_png_rgba(int width, int height,
                                             const std::vector<uint8_t>& rgba) {
    // Also keeps `row` from being 0, which the division below relies on.
    if (width <= 0 || height <= 0)
        throw std::invalid_argument("a PNG image needs a width and a height of at least 1");
    const size_t row = static_cast<size_t>(width) * 4;
    // Dividing avoids a product of the dimensions that might overflow, and the remainder catches a
    // partial row. For 64 x 64, 16384 / 256 = 64 passes, while 16385 bytes leave a remainder of 1
    // and throw.
    if (rgba.size() / row != static_cast<size_t>(height) || rgba.size() % row != 0)
        throw std::invalid_argument("the RGBA buffer holds " + std::to_string(rgba.size()) +
                                    " bytes, not " + std::to_string(width) + " x " +
                                    std::to_string(height) + " x 4");

    std::vector<uint8_t> raw; // each row: filter type 0 (none), then its pixels
    raw.reserve((row + 1) * static_cast<size_t>(height));
    for (size_t y = 0; y < static_cast<size_t>(height); ++y) {
        raw.push_back(0);
        const auto first = rgba.begin() + static_cast<std::ptrdiff_t>(y * row);
        raw.insert(raw.end(), first, first + static_cast<std::ptrdiff_t>(row));
    }

    std::vector<uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    put_u32(header, static_cast<uint32_t>(width));
    put_u32(header, static_cast<uint32_t>(height));
    // bit depth 8, colour type 6 (RGBA), deflate, adaptive filtering, no interlace
    header.insert(header.end(), {8, 6, 0, 0, 0});
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", zlib_stored(raw));
    put_chunk(png, "IEND", {});
    return png;
}

// Returns null when no tray can be shown and puts the reason into `why_not`, which may itself be
// null and is untouched on success. Call it on the thread that will call run(), as GTK expects
// initialisation and main loop on the same one.
std::unique_ptr<TrayBackend> make_desktop_tray_backend(std::string* why_not) {
    auto refuse = [why_not](std::string reason) -> std::unique_ptr<TrayBackend> {
        if (why_not) *why_not = std::move(reason);
        return nullptr;
    };
    // Tested first, so that a headless process does not load the desktop libraries at all.
    if (!support::has_display())
        return refuse("no graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set)");
    const LoadedApi& loaded = loaded_api();
    if (!loaded.error.empty()) return refuse(loaded.error);
    if (!init_gtk(loaded.api)) return refuse("GTK cannot open the display");
    return std::make_unique<GtkTrayBackend>(loaded.api);
}

} // namespace launcher

#if defined(__SANITIZE_ADDRESS__)
// The desktop libraries keep caches for the life of the process (fonts, the session bus, type
// data) that LeakSanitizer reports at exit; this program's own allocations stay checked.
extern "C" const char* __lsan_default_suppressions() {
    // Each line is a pattern matched against the frames of a leak's stack. The names stop at .so,
    // so they also match files with a version suffix such as .so.0.
    return "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libgio-2.0.so\n"
           "leak:libgdk-3.so\n"
           "leak:libgtk-3.so\n"
           "leak:libdbusmenu-glib.so\n"
           "leak:libdbusmenu-gtk3.so\n"
           "leak:libayatana-appindicator3.so\n";
}
#endif
