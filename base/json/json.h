#pragma once

// nlohmann's JSON value with the parts every user instantiates (the value's
// own members, its iterators, the parser for strings and the writer) compiled
// once, in json.cpp, instead of again in each file that uses them. The tree's
// precompiled headers hold this header in place of <nlohmann/json.hpp>, and
// the targets that get it link zelc_json; a file compiled without it
// instantiates the same functions itself.
#include <nlohmann/json.hpp>

#include <string>

namespace zelc::json_detail {
using Json = nlohmann::json;
using StringInput = nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;
using CharInput = nlohmann::detail::iterator_input_adapter<const char*>;
}  // namespace zelc::json_detail

extern template class nlohmann::basic_json<>;
extern template class nlohmann::detail::iter_impl<const zelc::json_detail::Json>;
extern template class nlohmann::detail::serializer<zelc::json_detail::Json>;
extern template class nlohmann::detail::json_sax_dom_parser<zelc::json_detail::Json>;
extern template class nlohmann::detail::json_sax_dom_callback_parser<zelc::json_detail::Json>;
extern template class nlohmann::detail::lexer<zelc::json_detail::Json, zelc::json_detail::StringInput>;
extern template class nlohmann::detail::lexer<zelc::json_detail::Json, zelc::json_detail::CharInput>;
extern template class nlohmann::detail::parser<zelc::json_detail::Json, zelc::json_detail::StringInput>;
extern template class nlohmann::detail::parser<zelc::json_detail::Json, zelc::json_detail::CharInput>;
