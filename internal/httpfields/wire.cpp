/*
 * Turns headers into bytes by wrapping them in Beast's fields writer and copying its buffers onto
 * the end of the caller's string, whose earlier contents stay.
 */
#include "internal/httpfields/wire.h"

#include <boost/beast/core/buffers_range.hpp>

namespace httpfields {
namespace {

void Append(std::string& out, const http::fields::writer& w) {
  const auto buffers = w.get();
  // The buffers refer to memory held by the writer and the fields, so both must live until the
  // loop ends.
  for (auto b : boost::beast::buffers_range_ref(buffers)) {
    out.append(static_cast<const char*>(b.data()), b.size());
  }
}

}  // namespace

void AppendHeader(std::string& out, const http::request_header<>& h) {
  Append(out, http::fields::writer(h, h.version(), h.method()));
}

void AppendHeader(std::string& out, const http::response_header<>& h) {
  Append(out, http::fields::writer(h, h.version(), h.result_int()));
}

void AppendFields(std::string& out, const http::fields& f) {
  Append(out, http::fields::writer(f));
}

}  // namespace httpfields
