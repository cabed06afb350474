/*
 * Refuses each request for a hangup callback by throwing std::system_error, leaving the callback
 * unused.
 */
#include <system_error>

#include "platform/hangup.h"

namespace tavik::platform {

void onHangup(void (* /*run*/)() noexcept) {
  throw std::system_error(
      std::make_error_code(std::errc::function_not_supported),
      "reloading on SIGHUP: Windows has no SIGHUP");
}

}  // namespace tavik::platform
