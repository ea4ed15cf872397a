#pragma once
// The tunnel daemon's executable: a packaged build carries it among its own read-only files;
// at every launch it is copied once into the writable app home (bin/), where remote access
// looks for it. A run from a source checkout changes nothing.
#include "paths.h"

#include <filesystem>
#include <functional>

namespace launcher {

struct TunnelBinaryPlace {
    bool packaged = false;           // runs from an installed package, not a checkout
    std::filesystem::path resources; // the package's own files (holds bin/)
    std::filesystem::path app_home;
    backend::Platform platform = backend::Platform::Linux;
};

// This process's: a checkout is told by its build files at the install root.
TunnelBinaryPlace tunnel_binary_place();

// Copies the shipped executable into the app home's bin/ unless a copy is there already;
// readable and executable by its owner only (by nobody else, like all of the app home). Best
// effort: logs and never throws.
void provision_cloudflared(const TunnelBinaryPlace& place) noexcept;
void ensure_cloudflared() noexcept;

// The first steps of a launch: the app home this run uses is chosen (a sandbox run has its
// own), then the daemon is provisioned into that home. `place` is read after the choice.
void prepare_app_home(bool sandbox,
                      const std::function<TunnelBinaryPlace()>& place = tunnel_binary_place);

} // namespace launcher
