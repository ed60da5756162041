// The one instantiation of what json.h declares extern.
#include "base/json/json.h"

template class nlohmann::basic_json<>;
template class nlohmann::detail::iter_impl<const zelc::json_detail::Json>;
template class nlohmann::detail::serializer<zelc::json_detail::Json>;
template class nlohmann::detail::json_sax_dom_parser<zelc::json_detail::Json>;
template class nlohmann::detail::json_sax_dom_callback_parser<zelc::json_detail::Json>;
template class nlohmann::detail::lexer<zelc::json_detail::Json, zelc::json_detail::StringInput>;
template class nlohmann::detail::lexer<zelc::json_detail::Json, zelc::json_detail::CharInput>;
template class nlohmann::detail::parser<zelc::json_detail::Json, zelc::json_detail::StringInput>;
template class nlohmann::detail::parser<zelc::json_detail::Json, zelc::json_detail::CharInput>;
