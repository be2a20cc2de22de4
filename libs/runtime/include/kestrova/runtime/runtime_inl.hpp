// The template body of Runtime::block_on; included at the end of runtime.hpp.
#pragma once

#include <asio/co_spawn.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace kestrova::runtime {

namespace detail {
// Ends the process for an exception that escaped a task or the main routine. Rethrown inside a
// handler so that the terminate handler can name it on standard error.
[[noreturn]] void end_process_on(std::exception_ptr exception) noexcept;
}  // namespace detail

template <class T>
T Runtime::block_on(asio::awaitable<T> main_routine) {
  bool done = false;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(main_executor(), std::move(main_routine), [&done](std::exception_ptr exception) {
      if (exception) {
        detail::end_process_on(exception);
      }
      done = true;
    });
    run_main_until(done);
  } else {
    std::optional<T> result;
    asio::co_spawn(main_executor(), std::move(main_routine),
                   [&done, &result](std::exception_ptr exception, T value) {
                     if (exception) {
                       detail::end_process_on(exception);
                     }
                     result.emplace(std::move(value));
                     done = true;
                   });
    run_main_until(done);
    return std::move(*result);
  }
}

}  // namespace kestrova::runtime
