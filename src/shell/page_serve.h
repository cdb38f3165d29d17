#pragma once

// Answers the web view's requests for the application's own content from the
// embedded page files.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "page_files.h"

namespace fenmarlo::shell {

struct PageResponse {
    int status = 200;
    std::string content_type{};
    // Every header of the response, Content-Type included.
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
};

// `request_path` is the path of the request's URL, as the web view gives it
// (percent escapes still in it). Every path that names no page file is answered
// with the document.
PageResponse page_file_serve(const PageFiles& files, std::string_view request_path);

// A plain-text answer for a request that gets no page file.
PageResponse error_response(int status, std::string text);

// The content type for a file's bytes served under `path`.
std::string page_content_type(std::string_view path, std::string_view bytes);

// Decodes %XX escapes; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

} // namespace fenmarlo::shell
