// Which addresses count as one client.
#pragma once

#include <string>
#include <string_view>

namespace vt {

// The part of a client address that counts as one client (the connection
// cap, the login throttle): an IPv4 address whole, an IPv6 address by its /64
// ("2001:db8::/64": one client usually holds a whole /64, and may pick any
// address in it); an IPv4-mapped IPv6 address as IPv4. Text that is no
// address is taken as it is.
std::string clientKey(std::string_view address);

}  // namespace vt
