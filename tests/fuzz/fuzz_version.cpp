// Version ordering. CompareVersion must be a total preorder whatever the text:
// reflexive, antisymmetric, transitive, and blind to a trailing ".0".
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "update/version.hpp"

using corvane::update::CompareVersion;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string a = in.ConsumeRandomLengthString(64);
  const std::string b = in.ConsumeRandomLengthString(64);
  const std::string c = in.ConsumeRemainingBytesAsString();

  const int ab = CompareVersion(a, b);
  const int bc = CompareVersion(b, c);
  const int ac = CompareVersion(a, c);
  FUZZ_CHECK(ab >= -1 && ab <= 1);
  FUZZ_CHECK(CompareVersion(a, a) == 0);
  FUZZ_CHECK(CompareVersion(b, a) == -ab);
  if (ab <= 0 && bc <= 0) FUZZ_CHECK(ac <= 0);
  if (ab == 0 && bc == 0) FUZZ_CHECK(ac == 0);
  FUZZ_CHECK(CompareVersion(a, a + ".0") == 0);
  return 0;
}
