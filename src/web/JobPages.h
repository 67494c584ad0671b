// The JSON interface behind the job pages (/jobs/): a browser logs in with
// an account, uploads files one request each into a spool session of its
// own, starts a burn or an image of it, and follows, cancels and downloads
// its jobs. The jobs run through JobService, as detached jobs with a
// record, so they go on when the browser leaves.
//
//   POST /jobs/api/login   {"user","password"}  sets the session cookie
//   GET  /jobs/api/me      the user, the token and the writers
//   POST /jobs/api/logout
//   POST /jobs/api/new     a fresh, empty spool session
//   POST /jobs/api/upload?path=<relative path>[&mtime=<seconds>]  the body is the file
//   POST /jobs/api/start   {"volumeID","rockRidge","joliet","copies","writer",
//                           "medium","verify","multisession","offline","image"}
//   GET  /jobs/api/jobs    the user's job records
//   POST /jobs/api/cancel  {"id"}
//   GET  /jobs/api/image?id=N  the finished image of the user's image job
//
// An upload may pause as long as a protocol upload (the transfer stall
// time); a browser session ends after maxIdleMinutes without a request.
// Every POST but login carries the session's token in X-CSRF-Token; a
// request without the right one gets 403 and changes nothing.
#pragma once

#include <chrono>
#include <string>

class HTTPRequest;
class PrintWriter;
class Socket;

class JobPages {
public:
    static constexpr const char* kApiPrefix = "/jobs/api/";
    // Largest JSON body taken (login, start, cancel).
    static constexpr int kMaxJsonBytes = 65536;

    // Answers a request for a path below kApiPrefix; the answer closes the
    // connection.
    static void answer(Socket& socket, HTTPRequest& request, PrintWriter& writer);

    // The value of `name` in the query of `uri`, %XX decoded ("+" stays as
    // it is); nullopt-like "" with found = false when absent.
    static std::string queryValue(const std::string& uri, const std::string& name, bool& found);
    // %XX sequences decoded; false for a broken one.
    static bool percentDecode(const std::string& text, std::string& decoded);
};
