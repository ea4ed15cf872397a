#include "support/socket_owner.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace support {
namespace {

namespace fs = std::filesystem;

// An address as the kernel's tables print it: each 32-bit word of the address, as it lies in
// memory, printed as a native integer in upper-case hex.
std::string table_hex(const void* bytes, size_t words) {
    std::string out;
    for (size_t i = 0; i < words; ++i) {
        uint32_t word = 0;
        std::memcpy(&word, static_cast<const unsigned char*>(bytes) + 4 * i, 4);
        char text[9];
        std::snprintf(text, sizeof text, "%08X", word);
        out += text;
    }
    return out;
}

std::string port_hex(uint16_t port) {
    char text[5];
    std::snprintf(text, sizeof text, "%04X", port);
    return text;
}

struct Listing {
    const char* table;
    std::string address;
};

// Where the client's socket is listed: an IPv4 client in the IPv4 table; a peer the server saw
// as an IPv4-mapped IPv6 address may be either kind of socket.
std::vector<Listing> listings_of(const std::string& ip) {
    in_addr v4{};
    if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
        in6_addr mapped{};
        mapped.s6_addr[10] = mapped.s6_addr[11] = 0xff;
        std::memcpy(&mapped.s6_addr[12], &v4, 4);
        return {{"/proc/net/tcp", table_hex(&v4, 1)}, {"/proc/net/tcp6", table_hex(&mapped, 4)}};
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return {};
    std::vector<Listing> out{{"/proc/net/tcp6", table_hex(&v6, 4)}};
    if (IN6_IS_ADDR_V4MAPPED(&v6)) out.push_back({"/proc/net/tcp", table_hex(&v6.s6_addr[12], 1)});
    return out;
}

// The socket inodes of the table's connections from `local` (address:port) to `remote_port`.
std::vector<std::string> inodes_of(const char* table, const std::string& local,
                                   const std::string& remote_port) {
    std::vector<std::string> out;
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // the column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, from, to, skip, inode;
        fields >> slot >> from >> to;
        for (int i = 0; i < 6; ++i)
            fields >> skip; // state, queues, timer, retransmits, uid, timeout
        fields >> inode;
        if (from != local || inode.empty() || inode == "0") continue;
        const auto colon = to.rfind(':');
        if (colon != std::string::npos && to.substr(colon + 1) == remote_port) out.push_back(inode);
    }
    return out;
}

bool holds_socket(pid_t pid, const std::vector<std::string>& inodes) {
    std::error_code ec;
    fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code link_ec;
        const std::string target = fs::read_symlink(it->path(), link_ec).string();
        if (link_ec) continue;
        for (const auto& inode : inodes)
            if (target == "socket:[" + inode + "]") return true;
    }
    return false;
}

} // namespace

bool process_holds_tcp_client(pid_t pid, const std::string& peer_ip, uint16_t peer_port,
                              uint16_t local_port) {
    if (pid <= 0 || peer_port == 0 || local_port == 0) return false;
    std::vector<std::string> inodes;
    for (const auto& listing : listings_of(peer_ip)) {
        auto found = inodes_of(listing.table, listing.address + ":" + port_hex(peer_port),
                               port_hex(local_port));
        inodes.insert(inodes.end(), found.begin(), found.end());
    }
    return !inodes.empty() && holds_socket(pid, inodes);
}

} // namespace support
