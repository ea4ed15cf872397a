#!/bin/sh
# Tests the update runner on throw-away trees: the swap of the entries, the waits for the old
# server (its pid and its port), the rebuild of a source install, the rollbacks and the refused
# arguments. Every tree lives under one temporary directory whose path holds a space.
#
# Usage: updater_runner_test.sh PATH/TO/scripts/updater_runner
set -u

if [ $# -ne 1 ] || [ ! -r "$1" ]; then
  echo "usage: $0 PATH/TO/updater_runner" >&2
  exit 2
fi
runner_src=$1

for v in NIMBAL_INSTALL_ROOT NIMBAL_APP_HOME NIMBAL_SERVER_PID NIMBAL_HOST NIMBAL_PORT \
  NIMBAL_PORT_WAIT_SECONDS NIMBAL_BUILD_DIR NIMBAL_RESTART NIMBAL_RESTART_ARGS PROBE_OUT \
  PROBE_HOLD; do
  unset "$v"
done

tmp=$(mktemp -d) || exit 1
base="$tmp/nimbal home"
mkdir -p "$base"
background_pids=""
unmovable_paths=""

make_movable() {
  chattr -i "$1" 2>/dev/null
  chmod u+w "$1" 2>/dev/null
}

cleanup() {
  for pid in $background_pids; do kill "$pid" 2>/dev/null; done
  printf '%s\n' "$unmovable_paths" | while IFS= read -r p; do
    if [ -n "$p" ]; then make_movable "$p"; fi
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

failures=0
current=""

fail() {
  echo "FAIL [$current]: $*"
  failures=$((failures + 1))
}

skip() {
  echo "SKIP [$current]: $*"
}

check_eq() {
  if [ "$2" != "$3" ]; then fail "$1: expected '$2', got '$3'"; fi
}

nap() {
  sleep 0.1 2>/dev/null || sleep 1
}

# Waits up to $2 seconds for file $1 to exist.
wait_for_file() {
  tries=$(($2 * 10))
  while [ ! -e "$1" ] && [ "$tries" -gt 0 ]; do
    nap
    tries=$((tries - 1))
  done
  [ -e "$1" ]
}

# The value of key $2 in a key=value file $1.
value_of() {
  sed -n "s/^$2=//p" "$1" 2>/dev/null
}

# A listing of every file under $1 (outside .backups/) with its checksum.
snapshot() {
  (cd "$1" && find . -path ./.backups -prune -o \( -type f -o -type l \) -print | LC_ALL=C sort |
    while IFS= read -r f; do printf '%s ' "$f"; cksum <"$f"; done)
}

# A port nothing listens on.
if command -v python3 >/dev/null 2>&1; then
  have_python=1
  free_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
else
  have_python=0
  free_port=$((40000 + $$ % 20000))
fi

# The restarted "application" of most cases: records the version it finds, its arguments and
# how it was started (own session, stdin, SIGINT disposition), then optionally stays a while.
probe="$base/probe app"
cat >"$probe" <<'EOF'
#!/bin/sh
{
  echo "version=$(cat "$PROBE_ROOT/backend/VERSION" 2>/dev/null || echo missing)"
  echo "args=$#:$*"
  echo "pid=$$"
  if [ -r "/proc/$$/stat" ]; then
    if [ "$(cut -d ' ' -f 6 "/proc/$$/stat")" = "$$" ]; then echo "session_leader=yes"; else echo "session_leader=no"; fi
    echo "stdin=$(readlink "/proc/$$/fd/0")"
    echo "sigign=$(sed -n 's/^SigIgn:[[:space:]]*//p' "/proc/$$/status")"
  fi
} >"$PROBE_OUT.tmp" && mv "$PROBE_OUT.tmp" "$PROBE_OUT"
if [ "${PROBE_HOLD:-0}" = 1 ]; then exec sleep 5; fi
EOF
chmod +x "$probe"

# Whether signal SIGINT is ignored in a SigIgn mask.
sigint_ignored() {
  last=$(printf '%s' "$1" | sed 's/.*\(.\)$/\1/')
  [ -n "$last" ] && [ $((0x$last & 2)) -ne 0 ]
}
own_sigign=$(sed -n 's/^SigIgn:[[:space:]]*//p' "/proc/$$/status" 2>/dev/null)

# write_tree DIR VERSION ENTRY...: entries whose content names the entry and the version.
write_tree() {
  dir=$1
  version=$2
  shift 2
  for e in "$@"; do
    mkdir -p "$dir/$e"
    case $e in
      backend) echo "$version" >"$dir/backend/VERSION" ;;
      scripts) cp "$runner_src" "$dir/scripts/updater_runner" ;;
    esac
    echo "$e $version" >"$dir/$e/content.txt"
  done
}

# new_case NAME: a fresh case directory with an install root holding a copy of the runner in
# its scripts/ (so the default install root is the fixture) and a staged tree under .updates/.
new_case() {
  current=$1
  case_dir="$base/$1"
  install="$case_dir/install root"
  staged="$install/.updates/v0.3.0"
  result="$case_dir/restart.out"
  mkdir -p "$case_dir"
  write_tree "$install" 0.2.0 backend frontend scripts
  mkdir -p "$staged"
}

# run_runner STAGED_ARG [VAR=value...]: runs the installed copy of the runner with the case's
# restart probe and a free port (later assignments win); STAGED_ARG '<none>' passes none.
# Sets rc and elapsed.
run_runner() {
  arg=$1
  shift
  started=$(date +%s)
  if [ "$arg" = '<none>' ]; then
    env NIMBAL_PORT="$free_port" NIMBAL_PORT_WAIT_SECONDS=20 NIMBAL_RESTART="$probe" \
      PROBE_ROOT="$install" PROBE_OUT="$result" "$@" \
      sh "$install/scripts/updater_runner" <"/dev/null" >"$case_dir/runner.log" 2>&1
  else
    env NIMBAL_PORT="$free_port" NIMBAL_PORT_WAIT_SECONDS=20 NIMBAL_RESTART="$probe" \
      PROBE_ROOT="$install" PROBE_OUT="$result" "$@" \
      sh "$install/scripts/updater_runner" "$arg" <"/dev/null" >"$case_dir/runner.log" 2>&1
  fi
  rc=$?
  elapsed=$(($(date +%s) - started))
}

check_rc() {
  if [ "$rc" -ne "$1" ]; then
    fail "exit status: expected $1, got $rc; runner log:"
    sed 's/^/    | /' "$case_dir/runner.log"
  fi
}

check_restarted_at() {
  if wait_for_file "$result" 5; then
    check_eq "version seen by the restarted application" "$1" "$(value_of "$result" version)"
  else
    fail "the application was not restarted"
  fi
}

check_not_restarted() {
  sleep 0.3 2>/dev/null || sleep 1
  if [ -e "$result" ]; then fail "the application was started: $(cat "$result")"; fi
}

# ---------------------------------------------------------------------------------------------
# Swap: new trees in, old ones in the newest backup, the 3 newest backups kept, others untouched.

swap_case() { # swap_case NAME [VAR=value...]
  new_case "$1"
  shift
  write_tree "$install" 0.2.0 support data
  write_tree "$staged" 0.3.0 backend frontend scripts launcher notes
  backups="$install/.backups"
  for a in "$@"; do
    case $a in NIMBAL_APP_HOME=*) backups="${a#NIMBAL_APP_HOME=}/.backups" ;; esac
  done
  for n in 1 2 3 4; do mkdir -p "$backups/20000101-00000$n-v0.1.$n/backend"; done

  run_runner "$staged" NIMBAL_RESTART_ARGS="alpha  beta" PROBE_HOLD=1 "$@"
  check_rc 0
  for e in backend frontend scripts launcher; do
    check_eq "new $e installed" "$e 0.3.0" "$(cat "$install/$e/content.txt" 2>/dev/null)"
  done
  check_eq "new VERSION" 0.3.0 "$(cat "$install/backend/VERSION" 2>/dev/null)"
  check_eq "entry the update lacks" "support 0.2.0" "$(cat "$install/support/content.txt" 2>/dev/null)"
  check_eq "entry outside the list" "data 0.2.0" "$(cat "$install/data/content.txt" 2>/dev/null)"
  if [ -e "$install/notes" ]; then fail "the unlisted staged entry notes/ was installed"; fi
  if [ ! -f "$staged/notes/content.txt" ]; then fail "the unlisted staged entry notes/ was touched"; fi

  kept=$(cd "$backups" && ls -d 2*)
  check_eq "backups kept" 3 "$(printf '%s\n' "$kept" | wc -l | tr -d ' ')"
  newest=$(printf '%s\n' "$kept" | grep -v '^20000101-' || true)
  check_eq "older backups kept" "20000101-000003-v0.1.3 20000101-000004-v0.1.4" \
    "$(printf '%s\n' "$kept" | grep '^20000101-' | tr '\n' ' ' | sed 's/ $//')"
  for e in backend frontend scripts; do
    check_eq "old $e in the backup" "$e 0.2.0" "$(cat "$backups/$newest/$e/content.txt" 2>/dev/null)"
  done
  if [ -e "$backups/$newest/launcher" ] || [ -e "$backups/$newest/support" ]; then
    fail "the backup holds entries that were not replaced: $(ls "$backups/$newest")"
  fi

  check_restarted_at 0.3.0
  check_eq "restart arguments" "2:alpha beta" "$(value_of "$result" args)"
  background_pids="$background_pids $(value_of "$result" pid)"
  if [ -n "$(value_of "$result" stdin)" ]; then
    check_eq "restarted in its own session" yes "$(value_of "$result" session_leader)"
    check_eq "restarted with stdin" /dev/null "$(value_of "$result" stdin)"
    if ! sigint_ignored "$own_sigign" && sigint_ignored "$(value_of "$result" sigign)"; then
      fail "the restarted application ignores SIGINT"
    fi
  fi
  if [ "$elapsed" -ge 4 ]; then fail "the runner waited for the restarted application"; fi
}

swap_case "swap, app home is the install root"
mkdir -p "$base/separate app home"
swap_case "swap, separate app home" NIMBAL_APP_HOME="$base/separate app home" \
  NIMBAL_INSTALL_ROOT="$base/swap, separate app home/install root"

# ---------------------------------------------------------------------------------------------
# Waiting for the old server. The stand-in server checks, at its last moment, that the install
# root is still untouched; a timed-out wait changes nothing and starts nothing.

# start_listener SECONDS: a process listening on a loopback port for SECONDS, which then
# records the VERSION it sees in $case_dir/seen. Sets listener_pid and listener_port.
start_listener() {
  python3 - "$case_dir/port" "$1" "$install/backend/VERSION" "$case_dir/seen" <<'EOF' &
import os, socket, sys, time
port_file, seconds, version_file, seen_file = sys.argv[1:]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0))
s.listen(1)
with open(port_file + ".tmp", "w") as f:
    f.write(str(s.getsockname()[1]))
os.rename(port_file + ".tmp", port_file)
time.sleep(float(seconds))
try:
    with open(version_file) as f:
        seen = f.read().strip()
except OSError:
    seen = "missing"
with open(seen_file, "w") as f:
    f.write(seen + "\n")
s.close()
EOF
  listener_pid=$!
  background_pids="$background_pids $listener_pid"
  wait_for_file "$case_dir/port" 5 || fail "the listener did not start"
  listener_port=$(cat "$case_dir/port")
}

# start_server_pid SECONDS [zombie] [PATH]: a process living SECONDS that then records the
# VERSION it sees (and removes PATH, if given). With "zombie" its parent never reaps it, as a
# busy launcher might not.
start_server_pid() {
  # shellcheck disable=SC2016 # expanded by the inner shell
  record='trap '"'"'kill $nap_pid; exit 1'"'"' TERM; sleep "$1" & nap_pid=$!; wait $nap_pid; cat "$2" >"$3" 2>/dev/null || echo missing >"$3"; [ -z "$5" ] || rm -rf "$5"'
  if [ "${2:-}" = zombie ]; then
    sh -c "($record) & echo \$! >\"\$4.tmp\" && mv \"\$4.tmp\" \"\$4\"; exec sleep 30" _ \
      "$1" "$install/backend/VERSION" "$case_dir/seen" "$case_dir/pid" "${3:-}" &
    background_pids="$background_pids $!"
    wait_for_file "$case_dir/pid" 5 || fail "the stand-in server did not start"
    server_pid=$(cat "$case_dir/pid")
  else
    sh -c "$record" _ "$1" "$install/backend/VERSION" "$case_dir/seen" "" "${3:-}" &
    server_pid=$!
  fi
  background_pids="$background_pids $server_pid"
}

wait_case() { # wait_case NAME port|pid|zombie
  new_case "$1"
  write_tree "$staged" 0.3.0 backend frontend scripts
  if [ "$2" = port ]; then
    start_listener 1
    run_runner "$staged" NIMBAL_PORT="$listener_port"
  else
    start_server_pid 1 "$2"
    run_runner "$staged" NIMBAL_SERVER_PID="$server_pid"
  fi
  check_rc 0
  check_eq "VERSION while the old server was there" 0.2.0 "$(cat "$case_dir/seen" 2>/dev/null)"
  check_eq "VERSION after" 0.3.0 "$(cat "$install/backend/VERSION" 2>/dev/null)"
  check_restarted_at 0.3.0
}

timeout_case() { # timeout_case NAME port|pid
  new_case "$1"
  write_tree "$staged" 0.3.0 backend frontend scripts
  before=$(snapshot "$install")
  if [ "$2" = port ]; then
    start_listener 30
    run_runner "$staged" NIMBAL_PORT="$listener_port" NIMBAL_PORT_WAIT_SECONDS=1
  else
    start_server_pid 30
    run_runner "$staged" NIMBAL_SERVER_PID="$server_pid" NIMBAL_PORT_WAIT_SECONDS=1
  fi
  check_rc 3
  check_eq "install root after a timed-out wait" "$before" "$(snapshot "$install")"
  if [ -e "$install/.backups" ]; then fail "a backup was made"; fi
  if [ "$elapsed" -gt 5 ]; then fail "the wait was not bounded: ${elapsed}s"; fi
  check_not_restarted
}

# vanish_case NAME staged|home: the old server removes the staged tree or the app home just
# before it exits.
vanish_case() {
  new_case "$1"
  staged="$case_dir/staged"
  home="$case_dir/app home"
  mkdir -p "$home"
  write_tree "$staged" 0.3.0 backend frontend scripts
  before=$(snapshot "$install")
  if [ "$2" = staged ]; then start_server_pid 1 plain "$staged"; else start_server_pid 1 plain "$home"; fi
  run_runner "$staged" NIMBAL_SERVER_PID="$server_pid" NIMBAL_APP_HOME="$home"
  check_eq "install root" "$before" "$(snapshot "$install")"
  if [ "$2" = staged ]; then
    check_rc 4
    check_restarted_at 0.2.0
  else
    check_rc 2
    if [ -e "$home" ]; then fail "the vanished app home was made again"; fi
    check_not_restarted
  fi
}

if [ "$have_python" = 1 ]; then
  wait_case "waits for the port" port
  timeout_case "bounded wait for the port" port
else
  current="waits for the port"
  skip "python3 is missing, no listener"
fi
wait_case "waits for the server pid" pid
wait_case "waits for the server pid, left a zombie" zombie
timeout_case "bounded wait for the server pid" pid
vanish_case "staged tree removed while waiting" staged
vanish_case "app home removed while waiting" home

# ---------------------------------------------------------------------------------------------
# A source install: a tiny CMake project whose version lives in a library and whose program
# writes it to $PROBE_OUT. The staged sources carry old time stamps, as extracted archives do.

write_version_c() {
  printf 'const char *app_version(void) { return "%s"; }\n' "$2" >"$1/backend/version.c"
}

write_main_c() {
  cat >"$1/backend/main.c" <<'EOF'
#include <stdio.h>
#include <stdlib.h>
const char *app_version(void);
int main(void) {
  const char *path = getenv("PROBE_OUT");
  char tmp[4096];
  if (!path || snprintf(tmp, sizeof tmp, "%s.tmp", path) >= (int)sizeof tmp) return 1;
  FILE *out = fopen(tmp, "w");
  if (!out) return 1;
  fprintf(out, "version=%s\n", app_version());
  if (fclose(out) != 0) return 1;
  return rename(tmp, path) == 0 ? 0 : 1;
}
EOF
}

write_project() { # write_project DIR VERSION
  mkdir -p "$1/backend"
  cat >"$1/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.13)
project(tiny C)
add_library(version STATIC backend/version.c)
add_executable(app backend/main.c)
target_link_libraries(app PRIVATE version)
EOF
  write_version_c "$1" "$2"
  write_main_c "$1"
  echo "$2" >"$1/backend/VERSION"
}

build_case() { # build_case NAME change-source|broken-source|frontend-only
  new_case "$1"
  build="$case_dir/build dir"
  write_project "$install" 0.2.0
  if ! cmake -S "$install" -B "$build" >"$case_dir/configure.log" 2>&1 ||
    ! cmake --build "$build" >>"$case_dir/configure.log" 2>&1; then
    fail "the fixture project does not build: $(tail -n 20 "$case_dir/configure.log")"
    return
  fi
  cp "$install/backend/main.c" "$case_dir/old main.c"
  cp "$install/backend/version.c" "$case_dir/old version.c"
  cp -R "$install/backend" "$install/frontend" "$install/scripts" "$install/CMakeLists.txt" "$staged/"
  case $2 in
    change-source)
      write_version_c "$staged" 0.3.0
      echo 0.3.0 >"$staged/backend/VERSION"
      find "$staged" -exec touch -t 200001010000 {} +
      ;;
    broken-source)
      write_version_c "$staged" 0.3.0
      echo 'int main(void) { return undeclared_symbol; }' >"$staged/backend/main.c"
      echo 0.3.0 >"$staged/backend/VERSION"
      find "$staged" -exec touch -t 200001010000 {} +
      ;;
    frontend-only)
      echo "frontend 0.3.0" >"$staged/frontend/content.txt"
      ;;
  esac
  touch "$case_dir/before run"
  run_runner "$staged" NIMBAL_BUILD_DIR="$build" NIMBAL_RESTART="$build/app"
  case $2 in
    change-source)
      check_rc 0
      check_restarted_at 0.3.0
      ;;
    broken-source)
      check_rc 5
      cmp -s "$case_dir/old main.c" "$install/backend/main.c" || fail "old main.c not restored"
      cmp -s "$case_dir/old version.c" "$install/backend/version.c" || fail "old version.c not restored"
      check_eq "VERSION after the rollback" 0.2.0 "$(cat "$install/backend/VERSION")"
      check_restarted_at 0.2.0
      ;;
    frontend-only)
      check_rc 0
      check_eq "new frontend" "frontend 0.3.0" "$(cat "$install/frontend/content.txt")"
      if [ -n "$(find "$build/app" -newer "$case_dir/before run")" ]; then
        fail "the program was rebuilt though no source changed"
      fi
      check_restarted_at 0.2.0
      ;;
  esac
}

if command -v cmake >/dev/null 2>&1 && { command -v cc >/dev/null 2>&1 || command -v gcc >/dev/null 2>&1; }; then
  build_case "rebuild after a source change" change-source
  build_case "rollback after a failed rebuild" broken-source
  build_case "no rebuild when no source changed" frontend-only
else
  current="source install"
  skip "cmake or a C compiler is missing"
fi

# ---------------------------------------------------------------------------------------------
# A move that fails: the install root and the staged tree end as they were and the old version
# starts again. A directory is made unmovable for real: immutable (chattr +i) when running as
# root, read-only when not (moving a directory to another parent rewrites its "..").

make_unmovable() {
  if [ "$(id -u)" -eq 0 ]; then
    chattr +i "$1" 2>/dev/null || return 1
  else
    chmod a-w "$1" || return 1
  fi
  unmovable_paths="$unmovable_paths
$1"
  if mv "$1" "$tmp/movability probe" 2>/dev/null; then
    mv "$tmp/movability probe" "$1"
    make_movable "$1"
    return 1
  fi
  return 0
}

rollback_case() { # rollback_case NAME PATH_RELATIVE_TO_CASE_DIR
  new_case "$1"
  write_tree "$install" 0.2.0 support tools
  write_tree "$staged" 0.3.0 backend frontend scripts support launcher tools
  install_before=$(snapshot "$install")
  staged_before=$(snapshot "$staged")
  if ! make_unmovable "$case_dir/$2"; then
    skip "cannot make a directory unmovable here (chattr +i unsupported?)"
    return
  fi
  run_runner "$staged"
  make_movable "$case_dir/$2"
  check_rc 4
  check_eq "install root after the rollback" "$install_before" "$(snapshot "$install")"
  check_eq "staged tree after the rollback" "$staged_before" "$(snapshot "$staged")"
  check_restarted_at 0.2.0
}

rollback_case "rollback when an old entry cannot be moved out" "install root/support"
rollback_case "rollback when a new entry cannot be moved in" "install root/.updates/v0.3.0/tools"

# ---------------------------------------------------------------------------------------------
# Refused arguments and settings: exit 2, nothing changed, nothing started.

refused_case() { # refused_case NAME STAGED_ARG [VAR=value...]
  new_case "$1"
  arg=$2
  shift 2
  write_tree "$staged" 0.3.0 backend frontend
  write_tree "$case_dir/no backend" 0.3.0 frontend scripts
  echo x >"$case_dir/a file"
  before=$(snapshot "$install")
  run_runner "$arg" "$@"
  check_rc 2
  check_eq "install root" "$before" "$(snapshot "$install")"
  if [ -e "$install/.backups" ]; then fail "a backup was made"; fi
  check_not_restarted
}

refused_case "no argument" '<none>'
refused_case "missing staged directory" "$base/missing staged directory/v0.3.0"
refused_case "staged path is a file" "$base/staged path is a file/a file"
refused_case "staged tree without backend" "$base/staged tree without backend/no backend"
refused_case "staged tree is the install root" "$base/staged tree is the install root/install root"
refused_case "port is not a number" "$base/port is not a number/install root/.updates/v0.3.0" \
  NIMBAL_PORT=http

if [ "$failures" -ne 0 ]; then
  echo "updater_runner_test: $failures failure(s)"
  exit 1
fi
echo "updater_runner_test: all cases passed"
