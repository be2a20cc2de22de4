// Keeps Winsock, and with it ws2_32.dll, off the start-up path of a program that opens sockets only
// through libcurl (see delay_load.cmake).
//
// Asio starts Winsock (WSAStartup) from a static constructor in every file that includes
// io_context.hpp, and again in every io_context. A winsock_init<>::manual object that exists
// before them is Asio's documented way of saying that the program starts Winsock itself: from then
// on Asio only counts its users and calls neither WSAStartup nor WSACleanup. libcurl calls
// WSAStartup in curl_global_init, before its first socket. An Asio socket in a program built with
// this file would fail with WSANOTINITIALISED (10093): such a program must not use it.
#include <asio/detail/winsock_init.hpp>

namespace {
// 101, the first priority open to programs: before every static constructor of default priority,
// Asio's among them.
[[gnu::init_priority(101)]] const asio::detail::winsock_init<>::manual winsock_started_by_libcurl;
}  // namespace
