#pragma once

// The URL scheme and origin under which the shell serves the application's own
// content. Everything the page may do rests on this origin, so it has one home.

#include <string>
#include <string_view>

namespace fenmarlo::shell {

inline constexpr std::string_view app_scheme = "fenmarlo";
inline constexpr std::string_view app_origin = "fenmarlo://localhost";
// Every address of the application's own content starts with this.
inline constexpr std::string_view app_url_prefix = "fenmarlo://localhost/";

// The address of a window's page: its `url` setting names one of the page files.
inline std::string app_page_url(std::string_view page)
{
    std::string url(app_url_prefix);
    url += page.starts_with('/') ? page.substr(1) : page;
    return url;
}

inline bool is_app_url(std::string_view url)
{
    return url.starts_with(app_url_prefix);
}

// The query of the address of a page that the shell reloaded after its web
// process had ended abnormally; the page tells the user so. A query, not a
// fragment: a load that differs from the current address only in its fragment
// may be taken for a move within the same document.
inline constexpr std::string_view page_reloaded_mark = "?reloaded-after-crash";

} // namespace fenmarlo::shell
