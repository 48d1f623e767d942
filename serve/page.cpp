#include "serve/page.hpp"

#include <array>

// index_html, app_js and app_css: the files of page/, as arrays of bytes.
#include "page_assets.inc"

namespace {

std::string_view text_of(const unsigned char* bytes, std::size_t size) {
    return {reinterpret_cast<const char*>(bytes), size};
}

}  // namespace

const Page_asset* page_asset(std::string_view path) {
    static const std::array<std::pair<std::string_view, Page_asset>, 3> assets{{
        {"/", {"text/html; charset=utf-8", text_of(index_html, sizeof index_html)}},
        {"/app.js", {"text/javascript; charset=utf-8", text_of(app_js, sizeof app_js)}},
        {"/app.css", {"text/css; charset=utf-8", text_of(app_css, sizeof app_css)}},
    }};
    for (const auto& [where, asset] : assets) {
        if (where == path) {
            return &asset;
        }
    }
    return nullptr;
}
