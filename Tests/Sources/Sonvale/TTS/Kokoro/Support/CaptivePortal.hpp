#pragma once
// What a captive portal or a proxy's sign-in page answers with 200 in place of a file.

namespace kokorotest {

inline constexpr const char* captivePortalPage =
    "<!DOCTYPE html><html><body><form>Sign in to the network</form></body></html>";

}  // namespace kokorotest
