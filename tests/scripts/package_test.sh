#!/bin/sh
# The Debian package of a build directory: made with cpack into a temporary folder, its
# control fields and file list read back with dpkg-deb, unpacked into a temporary root whose
# desktop entry desktop-file-validate accepts, and its program started from there with a
# temporary HOME. The program must find its own files in the unpacked tree (a marker added to
# a packaged stylesheet is served back), answer /health, create its app home under that HOME,
# write nothing into the tree and stop cleanly on SIGTERM.
#
#   tests/scripts/package_test.sh BUILD_DIR
#
# Any build type works (a Debug build with sanitizers too). cpack brings the build up to date
# first, as `make package` does. Needs cpack, dpkg-deb, dpkg-shlibdeps, file,
# desktop-file-validate, curl and python3 (scripts/install-deps installs them).
set -eu

if [ $# -ne 1 ] || [ ! -f "$1/CPackConfig.cmake" ]; then
    echo "usage: $0 BUILD_DIR (a configured build directory with CPackConfig.cmake)" >&2
    exit 2
fi
build=$(cd "$1" && pwd)

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
die() {
    echo "FAIL: $*" >&2
    exit 1
}
for tool in cpack dpkg-deb desktop-file-validate curl python3; do
    command -v "$tool" >/dev/null 2>&1 || die "$tool is not installed (scripts/install-deps)"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/nimbal-package-test.XXXXXX")
pid=""
cleanup() {
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# --- Build the package ------------------------------------------------------------------------
echo "package_test: cpack -G DEB in $build"
if ! (cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    die "cpack failed"
fi
set -- "$work"/out/nimbal-email_*.deb
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
    die "expected one nimbal-email_*.deb in the output, found: $*"
fi
deb=$1
echo "package_test: built $(basename "$deb")"

# --- Control fields ---------------------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
[ "$(field Package)" = "nimbal-email" ] || fail "Package is '$(field Package)'"
if [ -z "$version" ] || [ "$(field Version)" != "$version" ]; then
    fail "Version is '$(field Version)', the project's is '$version'"
fi
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] ||
    fail "Architecture is '$(field Architecture)'"
[ "$(field Maintainer)" = "Nimbal Email developers <dev@nimbal.example>" ] ||
    fail "Maintainer is '$(field Maintainer)'"
[ "$(field Section)" = "mail" ] || fail "Section is '$(field Section)'"
field Description | head -n 1 | grep -q . || fail "no Description"

# Depends: the libraries the program links (found by dpkg-shlibdeps) and the loaded libcurl.
depends=$(field Depends)
for package in libc6 libstdc++6 libsqlite3-0 libarchive13 libcurl4 tzdata; do
    printf '%s\n' "$depends" | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' | grep -qx "$package" ||
        fail "Depends lacks $package: $depends"
done
recommends=$(field Recommends)
for package in libayatana-appindicator3-1 libgtk-3-0; do
    printf '%s\n' "$recommends" | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' | grep -qx "$package" ||
        fail "Recommends lacks $package: $recommends"
done
dpkg-deb -I "$deb" md5sums >/dev/null 2>&1 || fail "the control archive has no md5sums"

# --- Files ------------------------------------------------------------------------------------
dpkg-deb -c "$deb" | awk '{ sub(/^\.\//, "", $6); print $6 (($7 == "->") ? " -> " $8 : "") }' \
    >"$work/contents"
for path in \
    usr/lib/nimbal-email/nimbal-email \
    usr/lib/nimbal-email/nimbal-email-backlog \
    usr/lib/nimbal-email/nimbal-email-classify \
    usr/lib/nimbal-email/backend/_defaults/accounts.yaml \
    usr/lib/nimbal-email/backend/_defaults/labels.yaml \
    usr/lib/nimbal-email/frontend/templates/index.html \
    usr/lib/nimbal-email/frontend/static/css/app.css \
    usr/share/applications/nimbal-email.desktop \
    usr/share/icons/hicolor/scalable/apps/nimbal-email.svg \
    "usr/bin/nimbal-email -> ../lib/nimbal-email/nimbal-email" \
    "usr/bin/nimbal-email-backlog -> ../lib/nimbal-email/nimbal-email-backlog"; do
    grep -qxF "$path" "$work/contents" || fail "the package lacks $path"
done
# The bitmap icon is drawn at build time when rsvg-convert was found.
if grep -q '^RSVG_CONVERT_EXECUTABLE:FILEPATH=/' "$build/CMakeCache.txt"; then
    grep -qxF usr/share/icons/hicolor/64x64/apps/nimbal-email.png "$work/contents" ||
        fail "the package lacks the 64 x 64 icon"
fi
# Only the product: no tests, benchmarks, emulator or build files.
if grep -E '(^|/)(tests?|bench)(/|$)|_tests?( |$)|_test\.|emulator|CMakeFiles|\.cmake$|\.o$' \
    "$work/contents" >"$work/extra"; then
    fail "files that are not the product: $(tr '\n' ' ' <"$work/extra")"
fi
grep -v -E '^usr/(lib/nimbal-email|bin|share/applications|share/icons/hicolor)(/|$| )' \
    "$work/contents" | grep -v -E '^(|usr/|usr/lib/|usr/share/|usr/share/icons/)$' \
    >"$work/elsewhere" || true
[ ! -s "$work/elsewhere" ] || fail "files outside the product's folders: $(tr '\n' ' ' <"$work/elsewhere")"

# --- Unpacked -----------------------------------------------------------------------------------
root="$work/root"
dpkg-deb -x "$deb" "$root"
desktop="$root/usr/share/applications/nimbal-email.desktop"
desktop-file-validate "$desktop" || fail "desktop-file-validate refuses the desktop entry"
grep -qx 'Exec=nimbal-email' "$desktop" || fail "the desktop entry does not run nimbal-email"
grep -qx 'Icon=nimbal-email' "$desktop" || fail "the desktop entry's icon is not nimbal-email"
grep -qx 'Name=Nimbal Email' "$desktop" || fail "the desktop entry's name is not Nimbal Email"
grep -q '<svg' "$root/usr/share/icons/hicolor/scalable/apps/nimbal-email.svg" ||
    fail "the scalable icon is not an SVG"
[ -x "$root/usr/bin/nimbal-email" ] || fail "usr/bin/nimbal-email does not lead to a program"

# A marker only the unpacked tree has: served back, it shows the program's files come from
# there and not from the source checkout the build was made from.
marker="package-test-$$-$(date +%s)"
printf '\n/* %s */\n' "$marker" >>"$root/usr/lib/nimbal-email/frontend/static/css/app.css"
snapshot() { (cd "$root" && find . -printf '%p %y %s %m %T@\n' | sort); }
snapshot >"$work/tree.before"

# --- Run --------------------------------------------------------------------------------------
home="$work/home"
mkdir -p "$home"
port=$(python3 -c '
import random, socket
while True:
    port = random.randint(20000, 31999)
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        s.close()
    print(port)
    break
')
# A clean environment: no app home chosen, no display (no browser, no tray), this HOME.
env -i PATH="$PATH" HOME="$home" LANG=C.UTF-8 NIMBAL_EMAIL_PORT="$port" \
    ${ASAN_OPTIONS+ASAN_OPTIONS="$ASAN_OPTIONS"} ${UBSAN_OPTIONS+UBSAN_OPTIONS="$UBSAN_OPTIONS"} \
    "$root/usr/bin/nimbal-email" >"$work/app.log" 2>&1 &
pid=$!
# Running and not yet a zombie (kill -0 alone succeeds on an exited child not waited for).
alive() {
    kill -0 "$pid" 2>/dev/null && ! awk '{ exit $3 != "Z" }' "/proc/$pid/stat" 2>/dev/null
}

healthy=""
i=0
while [ $i -lt 300 ]; do
    if body=$(curl -fsS --max-time 2 "http://127.0.0.1:$port/health" 2>/dev/null); then
        healthy=$body
        break
    fi
    alive || break
    sleep 0.1
    i=$((i + 1))
done
if [ -z "$healthy" ]; then
    cat "$work/app.log" >&2
    die "the unpacked program did not answer /health on port $port within 30 s"
fi
printf '%s' "$healthy" | grep -q '"status": *"ok"' || fail "/health answered '$healthy'"
curl -fsS --max-time 5 "http://127.0.0.1:$port/static/css/app.css" | grep -qF "$marker" ||
    fail "the stylesheet served is not the unpacked one (the install root is not the package's)"

[ -f "$home/.nimbal-email/config/accounts.yaml" ] ||
    fail "no app home with config/accounts.yaml under HOME/.nimbal-email"

kill -TERM "$pid"
i=0
while alive && [ $i -lt 300 ]; do
    sleep 0.1
    i=$((i + 1))
done
status=0
if alive; then
    kill -KILL "$pid"
    wait "$pid" || true
    fail "the program did not stop within 30 s of SIGTERM"
else
    wait "$pid" || status=$?
fi
pid=""
if [ "$status" -ne 0 ]; then
    cat "$work/app.log" >&2
    fail "the program exited with status $status after SIGTERM"
fi

snapshot >"$work/tree.after"
if ! diff "$work/tree.before" "$work/tree.after" >"$work/tree.diff"; then
    cat "$work/tree.diff" >&2
    fail "the program changed files inside its installed tree"
fi

if [ "$failures" -ne 0 ]; then
    echo "package_test: $failures failure(s)" >&2
    exit 1
fi
echo "package_test: ok"
