// The token that a specview reachable from other machines asks for.
#pragma once

#include <string>
#include <string_view>

namespace specview {

// 32 random bytes from the system (getrandom) as 64 hexadecimal digits; "" when the system
// gives none.
std::string make_token();
// Whether given equals token, in a time that does not depend on where they differ.
bool same_token(std::string_view given, std::string_view token);

}  // namespace specview
