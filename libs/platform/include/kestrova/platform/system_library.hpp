// Calls into the system's shared libraries (libcurl, libcrypto, libsodium, ICU) that the executable
// does not link: each library is opened by its soname when a feature first needs it, and its
// functions are reached through a table filled at that moment.
//
// A library's functions are declared, in the namespace of the code that calls them, as objects
// with the library's own names and signatures (KESTROVA_SYSTEM_FUNCTION), so that the call sites
// read as calls of the library. Being objects, not functions, they also hide the library's own
// declarations from argument-dependent lookup, which would otherwise make a call with an argument
// of the library's struct types ambiguous.
#pragma once

#include <bit>
#include <expected>
#include <span>
#include <type_traits>

#include "kestrova/error/error.hpp"

namespace kestrova::system_libraries {

// One row of a library's table: the symbol's name and, once the library is open, its address.
struct Slot {
  const char* name;
  void* address = nullptr;
};

template <typename Signature>
class Function;

// Called like the library's function of that signature. Calling it before open_library() has
// filled its slot is a bug (a null call).
template <typename Result, typename... Parameters>
class Function<Result(Parameters...)> : public Slot {
 public:
  constexpr explicit Function(const char* symbol, void* linked = nullptr) : Slot{symbol, linked} {}
  Result operator()(Parameters... arguments) const {
    return std::bit_cast<Result (*)(Parameters...)>(address)(arguments...);
  }
};

// A function with a variable argument list, such as curl_easy_setopt: the extra arguments are
// passed on as given.
template <typename Result, typename... Parameters>
class Function<Result(Parameters..., ...)> : public Slot {
 public:
  constexpr explicit Function(const char* symbol, void* linked = nullptr) : Slot{symbol, linked} {}
  template <typename... Extra>
  Result operator()(Parameters... arguments, Extra... extra) const {
    return std::bit_cast<Result (*)(Parameters..., ...)>(address)(arguments..., extra...);
  }
};

// The plain type of a library function, without the attributes (nonnull, warn_unused_result) that
// its declaration may add and that a template argument cannot carry. For decltype only.
template <typename Result, typename... Parameters>
auto signature_of(Result (*)(Parameters...)) -> std::type_identity<Result(Parameters...)>;
template <typename Result, typename... Parameters>
auto signature_of(Result (*)(Parameters..., ...)) -> std::type_identity<Result(Parameters..., ...)>;

// Opens the library named `soname` and fills every slot with its symbol's address. Fails with the
// loader's reason when the library cannot be opened or lacks one of the symbols; the slots are then
// left empty. Slots whose address the link already supplied (the Windows build, which links the
// libraries statically) need no library and nothing is opened. Not thread-safe: each library is
// opened once, from the initialisation of a function-local static.
std::expected<void, Error> open_library(const char* soname, std::span<Slot* const> slots);

}  // namespace kestrova::system_libraries

// The symbol's name after the library's own renaming macros have been applied (ICU's version
// suffix turns ucasemap_open into ucasemap_open_72).
#define KESTROVA_SYMBOL_NAME(function) KESTROVA_SYMBOL_NAME_TEXT(function)
#define KESTROVA_SYMBOL_NAME_TEXT(function) #function

// Declares `function` in the current namespace as the table entry of the library function of the
// same name and signature. Meant for a list macro, one per library:
//   #define KESTROVA_LIBSODIUM_FUNCTIONS(F) F(sodium_init) F(crypto_sign_verify_detached)
//   KESTROVA_LIBSODIUM_FUNCTIONS(KESTROVA_SYSTEM_FUNCTION)
//   ... Slot* const slots[] = {KESTROVA_LIBSODIUM_FUNCTIONS(KESTROVA_SYSTEM_SLOT)};
#define KESTROVA_SYSTEM_FUNCTION_TYPE(function)                            \
  ::kestrova::system_libraries::Function<                                  \
      typename decltype(::kestrova::system_libraries::signature_of(&::function))::type>
#if defined(_WIN32)
#define KESTROVA_SYSTEM_FUNCTION(function)                                      \
  inline KESTROVA_SYSTEM_FUNCTION_TYPE(function) function{KESTROVA_SYMBOL_NAME(function), \
                                                          reinterpret_cast<void*>(&::function)};
#else
#define KESTROVA_SYSTEM_FUNCTION(function) \
  inline constinit KESTROVA_SYSTEM_FUNCTION_TYPE(function) function{KESTROVA_SYMBOL_NAME(function)};
#endif
#define KESTROVA_SYSTEM_SLOT(function) &function,
