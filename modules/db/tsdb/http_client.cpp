/*
 * Sends HTTP requests through libcurl and returns the answer whole or piece by piece. Do and
 * Stream both go through perform, which takes a handle from the idle pool, sets its options, runs
 * the transfer and gives the handle back. During the transfer curl calls onBody and onHeader,
 * which pass data to the caller and record in their sinks why a transfer was cut short. The mutex
 * guards the pool, the closed flag and the observer, and is not held during a transfer, so
 * requests can run side by side.
 */
#include "modules/db/tsdb/http_client.h"

#include <curl/curl.h>

#include "base/printf.h"

namespace zerra::tsdb::http {

struct Client::Handle {
  CURL* easy = nullptr;
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
  }
};

namespace {

// State of one transfer, living on perform's stack. The two flags tell perform which side ended
// it, since curl reports both as the same write error.
struct Sink {
  CURL* easy;
  const BodyReader* reader;
  size_t limit;
  size_t got = 0;
  bool tooLarge = false;
  bool stopped = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  sink->got += len;
  // The count is checked before the piece is handed over, so the reader never sees bytes past the
  // limit. A body of exactly limit bytes passes.
  if (sink->got > sink->limit) {
    sink->tooLarge = true;
    return 0;  // aborts the transfer
  }
  long status = 0;
  curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
  if (!(*sink->reader)(status, std::string_view(data, len))) {
    sink->stopped = true;
    return 0;
  }
  return len;
}

struct HeaderSink {
  CURL* easy;
  const std::function<void(long)>* onHeaders;
  bool called = false;
};

// The blank line ends a header block; a 1xx answer's block is followed by another.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<HeaderSink*>(user);
  const std::string_view line(data, size * n);
  if (!sink->called && (line == "\r\n" || line == "\n")) {
    long status = 0;
    curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) {
      // Set before the callback runs, so a later blank line in the same transfer, such as one
      // after trailers, does not call it again.
      sink->called = true;
      (*sink->onHeaders)(status);
    }
  }
  return size * n;
}

struct Headers {
  curl_slist* list = nullptr;
  ~Headers() { curl_slist_free_all(list); }
  // curl copies the line, so a temporary string may be passed.
  void Add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

}  // namespace

std::string Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 127. '&' is 0x26 and becomes
  // "%26"; a character of several UTF-8 bytes is escaped byte by byte.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string Encode(const Params& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += Escape(k);
    out += '=';
    out += Escape(v);
  }
  return out;
}

Result<std::shared_ptr<Client>> Client::New(Settings settings) {
  // A static local is initialized once even when threads race here, so curl's global setup runs a
  // single time and its result is kept for later calls.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) return Fail(Errorf("http client: %s", curl_easy_strerror(init)));
  if (settings.address.empty()) return Fail(Err::New("http client: no address"));
  while (!settings.address.empty() && settings.address.back() == '/') settings.address.pop_back();
  return std::shared_ptr<Client>(new Client(std::move(settings)));
}

Client::~Client() {
  Close();
}

Err Client::Close() {
  std::vector<Handle*> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // The idle handles are swapped out under the lock and deleted after it, so closing connections
    // does not hold up other threads. Handles in use are deleted by give, which sees closed_. A
    // second Close finds an empty pool.
    idle.swap(idle_);
  }
  for (Handle* h : idle) delete h;
  return {};
}

void Client::SetObserver(Observer observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

Result<Client::Handle*> Client::take() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(Err::New("http client is closed"));
    if (!idle_.empty()) {
      // The handle given back last goes out first, as its connection is the likeliest to be still
      // open.
      Handle* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  auto h = new Handle;
  h->easy = curl_easy_init();
  if (!h->easy) {
    delete h;
    return Fail(Err::New("http client: cannot make a curl handle"));
  }
  return h;
}

void Client::give(Handle* h) {
  // A reset keeps the handle's open connections for the next request.
  curl_easy_reset(h->easy);
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      idle_.push_back(h);
      return;
    }
  }
  delete h;
}

Result<long> Client::perform(const Request& req, size_t limit, const BodyReader& reader,
                             std::string* contentType) {
  Observer observer;
  {
    std::lock_guard lock(mu_);
    // Works on a copy, so the observer runs without the lock and may itself call into the client.
    observer = observer_;
  }
  if (observer) observer(req);

  auto taken = take();
  if (!taken) return Fail(taken.error());
  Handle* h = *taken;
  CURL* easy = h->easy;

  std::string url = settings_.address + req.path;
  if (!req.params.empty()) url += "?" + Encode(req.params);
  const std::string form = req.form.empty() ? std::string() : Encode(req.form);
  // curl does not copy the data set with CURLOPT_POSTFIELDS, so form and body must live until the
  // transfer is over.
  const std::string& body = req.form.empty() ? req.body : form;

  Headers headers;
  headers.Add("Expect:");  // no 100-continue round trip for large bodies
  if (!req.form.empty()) {
    headers.Add("Content-Type: application/x-www-form-urlencoded");
  } else if (!req.contentType.empty()) {
    headers.Add("Content-Type: " + req.contentType);
  }
  if (!settings_.token.empty()) headers.Add("Authorization: Token " + settings_.token);
  for (const auto& [k, v] : req.headers) headers.Add(k + ": " + v);

  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink{easy, &reader, limit};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");  // neither set nor taken from the environment
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  HeaderSink headerSink{easy, &req.onHeaders};
  if (req.onHeaders) {
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &headerSink);
  }
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(req.timeout.value_or(settings_.timeout).count()));
  if (!settings_.username.empty() || !settings_.password.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(easy, CURLOPT_USERNAME, settings_.username.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, settings_.password.c_str());
  }
  if (req.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // A POST sets its fields even when the body is empty, so that curl sends a length of zero. The
    // explicit size lets a body contain null bytes.
    if (req.method == "POST" || !body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
  }

  const CURLcode rc = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (contentType) {
    char* ct = nullptr;
    // The text belongs to the handle, so it is copied before give resets it or another thread
    // takes it.
    curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &ct);
    if (ct) *contentType = ct;
  }
  // The handle still points to errbuf, the sinks and the header list, all locals here; the reset
  // in give clears those pointers before the locals go away.
  give(h);

  // The sink's flags come before rc, because an aborted transfer also makes rc an error. Too large
  // is a failure, while a reader that stopped by itself got what it wanted and receives the
  // status.
  if (sink.tooLarge) return Fail(Errorf("%s %s: answer larger than %d bytes", req.method, req.path, limit));
  if (sink.stopped) return status;
  if (rc != CURLE_OK) {
    return Fail(Errorf("%s %s: %s", req.method, req.path, errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  }
  return status;
}

Result<Response> Client::Do(const Request& req) {
  Response resp;
  BodyReader collect = [&resp](long, std::string_view chunk) {
    resp.body.append(chunk);
    return true;
  };
  auto status = perform(req, settings_.maxBody, collect, &resp.contentType);
  if (!status) return Fail(status.error());
  resp.status = *status;
  return resp;
}

Result<long> Client::Stream(const Request& req, const BodyReader& reader) {
  return perform(req, SIZE_MAX, reader, nullptr);
}

}  // namespace zerra::tsdb::http
