#include "file_send.hpp"

namespace kestrova::testing {

// No native way here: the server reads the file and writes it.
asio::awaitable<std::optional<bool>> send_file_natively(asio::ip::tcp::socket&, std::string_view,
                                                       const std::filesystem::path&, std::uint64_t) {
  co_return std::nullopt;
}

}  // namespace kestrova::testing
