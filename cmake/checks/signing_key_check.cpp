// Configure-time check of the release signing key: exits 0 when argv[1] (64 hex digits) encodes a
// point of the curve in canonical form and of large order, 1 when it does not.
#include <sodium.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  unsigned char key[crypto_core_ed25519_BYTES];
  size_t length = 0;
  if (argc != 2 || sodium_init() < 0 ||
      sodium_hex2bin(key, sizeof key, argv[1], std::strlen(argv[1]), nullptr, &length, nullptr) != 0 ||
      length != sizeof key) {
    return 1;
  }
  return crypto_core_ed25519_is_valid_point(key) == 1 ? 0 : 1;
}
