#pragma once

namespace fenmarlo::testing {

// The store file holding only the default document: exactly these eight lines.
inline constexpr const char* default_store_file_text = "{\n"
                                                       "  \"flow-store\": {\n"
                                                       "    \"app_version\": \"0.0.5\",\n"
                                                       "    \"flows\": {},\n"
                                                       "    \"runs\": {},\n"
                                                       "    \"servers\": {}\n"
                                                       "  }\n"
                                                       "}";

} // namespace fenmarlo::testing
