// A header in wire form, as Beast's serializer writes it (the start line,
// each field as received or set, the blank line), appended to a string in
// one pass over the pieces of Beast's own fields writer.
#ifndef VELNOR_INTERNAL_HTTPFIELDS_WIRE_H_
#define VELNOR_INTERNAL_HTTPFIELDS_WIRE_H_

#include <boost/beast/http/message.hpp>
#include <string>

namespace httpfields {

namespace http = boost::beast::http;

// The request line, the fields and the blank line.
void AppendHeader(std::string& out, const http::request_header<>& h);
// The status line, the fields and the blank line. A status without a
// standard reason and without one set gets Beast's "<unknown-status>".
void AppendHeader(std::string& out, const http::response_header<>& h);
// The fields alone, and the blank line.
void AppendFields(std::string& out, const http::fields& f);

}  // namespace httpfields

#endif  // VELNOR_INTERNAL_HTTPFIELDS_WIRE_H_
