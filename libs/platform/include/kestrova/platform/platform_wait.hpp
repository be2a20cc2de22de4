// The waits an Asio task makes on the platform's services: Ctrl+C, and wake-ups rung by a thread
// that a library runs. Apart from platform.hpp so that only the files that wait pay for Asio's
// headers; the system's objects behind them (a pipe on POSIX, an event object on Windows) stay in
// the platform files.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>

#include "kestrova/error/error.hpp"

namespace kestrova::platform {

// Takes Ctrl+C (acquire_interrupt) and waits, without using processor time, until one arrives on
// the executor the coroutine runs on. A Ctrl+C that came while Ctrl+C was already held and not yet
// waited for ends the wait at once; Ctrl+C presses that pile up before the wait wakes count as one.
// However the wait ends (Ctrl+C, a failure, or the awaiting task destroyed at shutdown), Ctrl+C is
// released. Failing to take Ctrl+C, or to set up the wait in the event loop, is the error.
asio::awaitable<std::expected<void, Error>> wait_for_interrupt();

// Lets a thread of its own (one a library runs) wake a task without touching the task's event
// loop. ring() is safe from any thread, never blocks and touches only the system's object, never
// an Asio one, so it may go on while the event loop shuts down and drops the waiting task. Rings
// that pile up before the waiter wakes merge into one.
class Doorbell {
 public:
  // Makes the doorbell and its waiter on `executor`. Fails when the system's object or the event
  // loop's part of the wait cannot be made (out of handles, say).
  static std::expected<std::unique_ptr<Doorbell>, Error> create(const asio::any_io_executor& executor);
  ~Doorbell();
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  void ring();

  // Returns after the next ring, or at once when one came since the last wait returned; takes
  // every ring that came until then. Also returns if the wait fails or is cancelled: the caller
  // looks at what it waits for and waits again. One wait at a time, on the doorbell's executor.
  asio::awaitable<void> wait();

 private:
  struct Parts;  // The system's object and the Asio object that waits on it: one kind per system.
  explicit Doorbell(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace kestrova::platform
