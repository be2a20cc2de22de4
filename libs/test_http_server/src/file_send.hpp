// The system's own way to send a file over a plain TCP connection, where it has one: on Linux, sendfile
// moves the bytes from the page cache to the socket without copying them through the server. A 150 MiB
// body over loopback then takes about 0.09 s instead of 0.15 s with reads and writes of slices.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace kestrova::testing {

// Sends `head`, then bytes [0, length) of the file at `path`, over `socket`; the head goes out in one
// send with the first bytes of the file. True when all of it went out, false when the connection failed
// or the file is shorter than `length` or cannot be opened. Nothing (and nothing sent) where the system
// has no such way: the caller then reads the file and writes it.
asio::awaitable<std::optional<bool>> send_file_natively(asio::ip::tcp::socket& socket, std::string_view head,
                                                       const std::filesystem::path& path, std::uint64_t length);

}  // namespace kestrova::testing
