// The one way to include Boost.Asio/Beast: Boost 1.74's Asio needs <utility>
// first in C++23 mode. Include only from .cpp files.
#pragma once

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
