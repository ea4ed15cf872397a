#!/usr/bin/python3
"""The desktop tray end to end. The program runs on a virtual X display (Xvfb) with a private
session bus on which this script plays the panel: it owns org.kde.StatusNotifierWatcher, so
the program's AppIndicator registers its item there, and it reads and clicks the item's menu
over com.canonical.dbusmenu as a panel does.

Checked: the item's id, title, status and icon file; the menu's items and check mark; the
run-at-login switch writing and removing the autostart entry and its mark following, also
when the mark was stale and when the switch fails; the icon's secondary activation opening
the dashboard; Quit ending the program with status 0 and removing the icon's folder; SIGTERM
ending it with status 0.

    tests/scripts/tray_desktop_test.py PATH/TO/nimbal-email

Needs Xvfb (xvfb), dbus-daemon, python3-dbus, python3-gi and libayatana-appindicator3-1
(scripts/install-deps installs them). Run with the system's Python, which has the D-Bus
modules."""
import os
import random
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"

failures = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def free_port():
    while True:
        port = random.randint(20000, 31999)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port


def pump(seconds, until=None):
    """Runs the bus's main loop for `seconds`, or until `until()` holds; its last value."""
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while True:
        while context.iteration(False):
            pass
        value = until() if until else None
        if value or time.monotonic() >= end:
            return value
        time.sleep(0.02)


class Watcher(dbus.service.Object):
    """The panel's side of the StatusNotifierItem protocol: items register here."""

    def __init__(self, bus):
        super().__init__(dbus.service.BusName(WATCHER, bus), "/StatusNotifierWatcher")
        self.items = []

    def _properties(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(
                [sender + path for sender, path in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": True,
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        self.items.append((sender, path))
        self.StatusNotifierItemRegistered(sender + path)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self._properties()[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self._properties()


class Desktop:
    """Xvfb and a session bus, both private to this test."""

    def __init__(self, work):
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "800x600x24", "-nolisten",
             "tcp"], pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            self.display = ":" + f.readline().strip()
        self.bus_daemon = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.bus_address = self.bus_daemon.stdout.readline().strip()
        dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
        self.bus = dbus.bus.BusConnection(self.bus_address)
        self.watcher = Watcher(self.bus)

    def close(self):
        for process in (self.bus_daemon, self.xvfb):
            process.terminate()
            process.wait(10)


class Program:
    """One run of the program on the desktop, with its own HOME and a fake xdg-open."""

    def __init__(self, exe, desktop, work, name):
        self.home = os.path.join(work, name, "home")
        self.runtime = os.path.join(work, name, "runtime")
        self.opened_log = os.path.join(work, name, "opened.log")
        bin_dir = os.path.join(work, name, "bin")
        for d in (self.home, self.runtime, bin_dir):
            os.makedirs(d)
        os.chmod(self.runtime, 0o700)
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write('#!/bin/sh\necho "$1" >> "%s"\n' % self.opened_log)
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        self.port = free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        env = {
            "PATH": bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_RUNTIME_DIR": self.runtime,
            "DISPLAY": desktop.display,
            "DBUS_SESSION_BUS_ADDRESS": desktop.bus_address,
            "NIMBAL_EMAIL_PORT": str(self.port),
            "LANG": "C.UTF-8",
            "NO_AT_BRIDGE": "1",  # no accessibility bus started on the private session bus
        }
        for name_ in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name_ in os.environ:
                env[name_] = os.environ[name_]
        self.log_path = os.path.join(work, name, "program.log")
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen([exe], env=env, stdout=self.log, stderr=self.log)

    def opened(self):
        try:
            with open(self.opened_log) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def wait_exit(self, seconds):
        status = pump(seconds, lambda: self.process.poll() is not None)
        return self.process.returncode if status else None

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.log.close()

    def dump_log(self):
        self.log.flush()
        with open(self.log_path, errors="replace") as f:
            sys.stderr.write(f.read()[-6000:])


def registered_item(desktop, program):
    """The (bus name, path) the program's item registered with, once it has."""
    bus_daemon = dbus.Interface(
        desktop.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
        "org.freedesktop.DBus")

    def found():
        for sender, path in desktop.watcher.items:
            try:
                if bus_daemon.GetConnectionUnixProcessID(sender) == program.process.pid:
                    return sender, path
            except dbus.DBusException:  # an earlier run's, gone from the bus
                pass
        return None
    return pump(60, found)


class Item:
    def __init__(self, bus, sender, path):
        self.object = bus.get_object(sender, path)
        self.properties = dbus.Interface(self.object, dbus.PROPERTIES_IFACE)
        menu_path = self.prop("Menu")
        self.menu = dbus.Interface(bus.get_object(sender, menu_path), MENU)

    def prop(self, name):
        return self.properties.Get(ITEM, name)

    def entries(self):
        """The menu's top-level entries: (id, label, type, toggle-type, toggle-state)."""
        _, (_, _, children) = self.menu.GetLayout(0, -1, [])
        out = []
        for child in children:
            entry_id, props, _ = child
            out.append((int(entry_id), str(props.get("label", "")), str(props.get("type", "")),
                        str(props.get("toggle-type", "")), int(props.get("toggle-state", -1))))
        return out

    def entry(self, label):
        return next(e for e in self.entries() if e[1] == label)

    def click(self, label):
        self.menu.Event(self.entry(label)[0], "clicked", dbus.Int32(0, variant_level=1),
                        dbus.UInt32(0))


def check_run_at_login(item, program):
    autostart = os.path.join(program.home, ".config", "autostart", "nimbal-email.desktop")

    def mark():
        return item.entry("Run at login")[4]
    for expected in (1, 0):
        item.click("Run at login")
        pump(10, lambda: os.path.exists(autostart) == bool(expected) and mark() == expected)
        check(os.path.exists(autostart) == bool(expected) and mark() == expected,
              "Run at login %s the autostart entry and shows mark %d"
              % ("writes" if expected else "removes", expected))
    # Switched on elsewhere (the Settings page) while the mark still shows it off: a click
    # switches it off, as the real state decides, and the mark settles there without the
    # mark's own update running the switch again.
    with open(autostart, "w") as f:
        f.write("[Desktop Entry]\n")
    item.click("Run at login")
    pump(3)
    settled = (os.path.exists(autostart), mark())
    pump(1)
    check(settled == (False, 0) and (os.path.exists(autostart), mark()) == settled,
          "a click on a stale mark switches once and settles: %s" % (settled,))
    # A switch that fails (a file where the autostart folder goes) leaves the mark unset.
    blocker = os.path.join(program.home, ".config", "autostart")
    shutil.rmtree(blocker, ignore_errors=True)
    open(blocker, "w").close()
    item.click("Run at login")
    pump(3)
    check(mark() == 0, "a run-at-login switch that fails shows the mark unset again")
    os.remove(blocker)


def run_to_quit(exe, desktop, work):
    program = Program(exe, desktop, work, "quit")
    try:
        found = registered_item(desktop, program)
        if not check(found is not None, "the program registers its tray item"):
            program.dump_log()
            return
        item = Item(desktop.bus, *found)
        check(item.prop("Id") == "nimbal_email", "the item's id is nimbal_email")
        check(item.prop("Title") == "Nimbal Email", "the item's title is Nimbal Email")
        check(item.prop("Status") == "Active", "the item is active")
        icon_dir = str(item.prop("IconThemePath"))
        icon = os.path.join(icon_dir, str(item.prop("IconName")) + ".png")
        with open(icon, "rb") as f:
            check(f.read(8) == b"\x89PNG\r\n\x1a\n", "the icon file is a PNG")
        check(stat.S_IMODE(os.stat(icon_dir).st_mode) == 0o700,
              "the icon's folder is private to the user")

        pump(10, lambda: len(item.entries()) == 5)
        shape = [(e[1], e[2], e[3], e[4]) for e in item.entries()]
        check(shape == [("Open dashboard", "", "", -1), ("", "separator", "", -1),
                        ("Run at login", "", "checkmark", 0), ("", "separator", "", -1),
                        ("Quit", "", "", -1)], "the menu: %s" % shape)

        check_run_at_login(item, program)

        # The dashboard opens once by itself when the server is ready, then on activation.
        pump(20, lambda: len(program.opened()) >= 1)
        before = len(program.opened())
        dbus.Interface(item.object, ITEM).SecondaryActivate(0, 0)
        pump(15, lambda: len(program.opened()) > before)
        check(program.opened()[before:] == [program.url],
              "activating the icon opens the dashboard: %s" % program.opened())

        item.click("Quit")
        status = program.wait_exit(30)
        check(status == 0, "Quit ends the program with status 0 (got %s)" % status)
        check(not os.path.exists(icon_dir), "the icon's folder is removed at the end")
        if failures:
            program.dump_log()
    finally:
        program.kill()


def run_to_sigterm(exe, desktop, work):
    program = Program(exe, desktop, work, "sigterm")
    try:
        if not check(registered_item(desktop, program) is not None,
                     "a second run registers its tray item"):
            program.dump_log()
            return
        program.process.send_signal(signal.SIGTERM)
        status = program.wait_exit(30)
        check(status == 0, "SIGTERM ends the tray's program with status 0 (got %s)" % status)
        if status != 0:
            program.dump_log()
    finally:
        program.kill()


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: %s PATH/TO/nimbal-email" % sys.argv[0])
    exe = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="nimbal-tray-desktop-")
    desktop = None
    try:
        desktop = Desktop(work)
        run_to_quit(exe, desktop, work)
        run_to_sigterm(exe, desktop, work)
    finally:
        if desktop:
            desktop.close()
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        sys.exit("%d check(s) failed" % len(failures))
    print("tray_desktop_test: ok")


if __name__ == "__main__":
    main()
