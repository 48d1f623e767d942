#pragma once

// The web page, compiled into the program: HTML, CSS and JavaScript that ask
// nothing of any other host.

#include <string_view>

struct Page_asset {
    std::string_view content_type;
    std::string_view text;
};

// The asset at this path (/, /app.js, /app.css), or null.
const Page_asset* page_asset(std::string_view path);

// Everything from this server only; no inline script or style, no framing.
inline constexpr const char* content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";
