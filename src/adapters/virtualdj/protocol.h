// The Network Control protocol's pure parts: building request targets, reading
// the plugin's replies, the decimal form of numbers sent in scripts, and the
// classification of transport failures. No input or output here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace bridge::adapters::virtualdj {

// Error codes the transport puts on its failures, so that callers can tell a
// time-out or a refused connection from other failures without reading text.
inline constexpr std::string_view kTimeoutCode = "vdj_timeout";    // the request's time limit passed
inline constexpr std::string_view kRefusedCode = "vdj_refused";    // nothing listens on the port
inline constexpr std::string_view kNotSentCode = "vdj_not_sent";   // the request never reached the plugin whole
inline constexpr std::string_view kHTTPStatusCode = "vdj_http";    // "vdj http %d"
inline constexpr std::string_view kScriptCode = "vdj_script";      // "vdjscript %s"

// The two request paths of the plugin.
inline constexpr std::string_view kQueryPath = "query";
inline constexpr std::string_view kExecutePath = "execute";

// The script line as a URL query component: a space becomes "+", every byte
// outside A-Z a-z 0-9 - _ . ~ becomes %XX.
std::string encodeQueryComponent(std::string_view s);

// "/" path "?script=" the encoded script.
std::string requestTarget(std::string_view path, std::string_view script);

// "http://" host ":" port; a host containing ":" is written in brackets.
std::string buildBaseURL(std::string_view host, int port);

// True exactly when the reply, stripped and lower-cased, is 1, on, yes or true.
bool boolOf(std::string_view reply);
// The stripped reply read as a decimal number; 0 when it does not read.
double atof(std::string_view reply);
// atof truncated toward zero to whole seconds.
std::int64_t atoiSec(std::string_view reply);
// The stripped reply read as a decimal number, or nothing when it does not read.
std::optional<double> readDecimal(std::string_view reply);

// Both non-empty and naming the same file: cleaned as Windows paths, compared
// without regard to case.
bool samePath(std::string_view a, std::string_view b);

// The shortest plain decimal text that reads back as the same value, never
// with an exponent: 1 is "1", a quarter "0.25".
std::string formatFloat(double x);

// x rounded to one decimal place, halves away from zero, judged on x's shortest
// decimal form (so 198.45 gives 198.5 and -1.25 gives -1.3).
double round1(double x);

// The failure is a time-out: the request's own limit, a network time-out or a
// deadline-exceeded cancellation.
// The request failed before the plugin could have run it: nothing listened, the
// connection could not be made, or the request was never written whole.
bool neverSent(const util::Error& err);
bool isTimeout(const util::Error& err);
// The plugin's port took the connection but never answered: a time-out and not a
// refused connection.
bool isAcceptedButSilent(const util::Error* err);

// The status code of the first line of a raw HTTP answer ("HTTP/1.1 401 ..."),
// 0 when the bytes hold no such line.
int statusOfRawAnswer(std::string_view bytes);

// A track location of the form scheme "://" rest (a streamed catalog track).
bool isRemoteRef(std::string_view location);
// A path that, stripped, begins with "/" (from another kind of computer).
bool isForeignPath(std::string_view path);

}  // namespace bridge::adapters::virtualdj
