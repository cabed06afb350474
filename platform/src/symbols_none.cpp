#include "platform/symbols.h"

namespace tavik::platform {

bool prepareSymbols() noexcept { return false; }

std::size_t describeAddress(const void* /*address*/, bool /*callSite*/,
                            char* /*out*/, std::size_t /*room*/) noexcept {
  return 0;
}

}  // namespace tavik::platform
