// The panel's server: HTTP for the page's files and a WebSocket for the
// board's snapshots and the page's controls, on a thread of its own.
//
// Built on libwebsockets (Debian's libwebsockets-dev). Of Debian's choices it
// is the one that is maintained, speaks both HTTP (with file serving) and
// WebSocket, and is a compiled library: linking it costs CI nothing, where
// Boost.Beast (and websocketpp over Asio, not released since 2020) is
// headers that take tens of seconds of compiler time per file that includes
// them; cpp-httplib has no WebSocket.
//
// Everything the page sends is outside input: each message is bounded, parsed
// strictly and answered with an error naming what was wrong; a flood is cut
// by a per-page rate, a page that does not read gets only the newest snapshot
// (the others are dropped and counted), and the number of pages is bounded.
// A WebSocket from another site's page (its Origin not this server) is
// refused, so that a browser cannot be made to drive the board from the web.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <libwebsockets.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "panel.h"
#include "panel_board.h"
#include "json.h"

namespace brenlo_tool {

namespace {

namespace js = panel_json;

constexpr size_t kMaxPages = 16;
constexpr size_t kMaxMessage = 4096;
constexpr size_t kMaxRepliesPerPage = 32;
constexpr size_t kMaxInbox = 256;
constexpr size_t kMaxOutbox = 1024;
// A page's controls: a burst of kBurst, then kPerSecond.
constexpr double kBurst = 100, kPerSecond = 50;

int64_t mono_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::string error_json(const std::string &msg) { return "{\"type\":\"error\",\"message\":" + js::quoted(msg) + "}"; }

std::string g_lws_error;  // lws's last error line, for the message of a failed start
void lws_emit(int level, const char *line) {
  if ((level & LLL_ERR) == 0) return;
  g_lws_error = line;
  while (!g_lws_error.empty() && (g_lws_error.back() == '\n' || g_lws_error.back() == ' ')) g_lws_error.pop_back();
}

struct Page {
  uint32_t id = 0;
  struct lws *wsi = nullptr;
  std::string message;  // the one being received
  bool too_long = false;
  bool binary = false;
  std::deque<std::string> replies;
  size_t replies_dropped = 0;
  uint64_t sent_seq = 0;
  uint64_t snapshots_dropped = 0;
  uint64_t dropped_told = 0;
  double tokens = kBurst;
  int64_t tokens_at = 0;
  uint64_t flood_dropped = 0;
  int64_t flood_told_at = 0;
  bool close_after = false;  // refused: tell it why, then close
};

struct Session {
  Page *page;
};

class PanelServer final : public Panel {
 public:
  PanelServer() = default;
  ~PanelServer() override {
    stop_ = true;
    if (ctx_ != nullptr) lws_cancel_service(ctx_);
    if (thread_.joinable()) thread_.join();
    if (ctx_ != nullptr) lws_context_destroy(ctx_);
  }

  bool start(const std::string &address, const std::string &web_dir, std::string &err) {
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0) {
      err = "--panel wants HOST:PORT, e.g. 127.0.0.1:8080";
      return false;
    }
    std::string host = address.substr(0, colon);
    const std::string port_text = address.substr(colon + 1);
    if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port_text) > 65535) {
      err = "--panel: the port must be a number from 0 to 65535";
      return false;
    }
    if (host == "localhost") host = "127.0.0.1";
    struct in_addr a;
    if (inet_pton(AF_INET, host.c_str(), &a) != 1) {
      err = "--panel: the host must be an IPv4 address (or localhost)";
      return false;
    }
    loopback_ = (ntohl(a.s_addr) >> 24) == 127;
    // lws waits for an interface that is not there yet; an address this
    // machine does not have is a mistake to tell at once.
    {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      struct sockaddr_in sa;
      std::memset(&sa, 0, sizeof sa);
      sa.sin_family = AF_INET;
      sa.sin_addr = a;
      sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port_text)));
      const bool ok = fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0;
      const int e = errno;
      if (fd >= 0) close(fd);
      if (!ok) {
        err = "--panel: cannot listen on " + address + ": " + std::strerror(e);
        return false;
      }
    }
    host_ = host;
    web_dir_ = web_dir;
    lws_set_log_level(LLL_ERR, lws_emit);
    dbc_mime_ = {nullptr, nullptr, ".dbc", "text/plain"};
    std::memset(&mount_, 0, sizeof mount_);
    mount_.mountpoint = "/";
    mount_.mountpoint_len = 1;
    mount_.origin = web_dir_.c_str();
    mount_.def = "index.html";
    mount_.origin_protocol = LWSMPRO_FILE;
    mount_.extra_mimetypes = &dbc_mime_;
    std::memset(protocols_, 0, sizeof protocols_);
    protocols_[0].name = "brenlo-panel";
    protocols_[0].callback = &PanelServer::callback;
    protocols_[0].per_session_data_size = sizeof(Session);
    protocols_[0].rx_buffer_size = kMaxMessage;
    struct lws_context_creation_info info;
    std::memset(&info, 0, sizeof info);
    info.port = std::stoi(port_text);
    info.iface = host_.c_str();
    info.protocols = protocols_;
    info.mounts = &mount_;
    info.vhost_name = "default";
    info.user = this;
    info.options = LWS_SERVER_OPTION_DISABLE_IPV6;
    g_lws_error.clear();
    ctx_ = lws_create_context(&info);
    if (ctx_ == nullptr) {
      err = "--panel: cannot listen on " + address + (g_lws_error.empty() ? "" : " (" + g_lws_error + ")");
      return false;
    }
    struct lws_vhost *vh = lws_get_vhost_by_name(ctx_, "default");
    port_ = vh != nullptr ? lws_get_vhost_listen_port(vh) : info.port;
    if (port_ <= 0) port_ = info.port;
    thread_ = std::thread([this] {
      while (!stop_) {
        if (lws_service(ctx_, 0) < 0) break;
      }
    });
    return true;
  }

  bool loopback() const { return loopback_; }

  sim::Observer &observer() override { return board_; }
  std::string url() const override { return "http://" + host_ + ":" + std::to_string(port_) + "/"; }

  void tick(int64_t wall, double speed, bool paused, std::vector<PanelAction> &out) override {
    std::deque<Control> in;
    {
      std::lock_guard<std::mutex> lock(mu_);
      in.swap(inbox_);
    }
    for (Control &c : in) take(c, out);
    std::string snap;
    if (board_.due(wall)) snap = board_.snapshot(wall, speed, paused);
    if (snap.empty() && !replies_pending_) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!snap.empty()) {
        latest_ = std::make_shared<const std::string>(std::move(snap));
        ++seq_;
      }
      replies_pending_ = false;
    }
    lws_cancel_service(ctx_);
  }

  void applied(const Statement &st, sim::Time t) override {
    const uint32_t page = pending_pages_.empty() ? 0 : pending_pages_.front();
    if (!pending_pages_.empty()) pending_pages_.pop_front();
    if (!board_.record(st, t)) {
      reply(page, error_json("the session's record is full (" + std::to_string(PanelBoard::kMaxRecorded) +
                             " statements); a saved scenario ends before this one"));
    }
    reply(page, "{\"type\":\"applied\",\"text\":" + js::quoted(st.text) + ",\"at\":" +
                    js::quoted(sim::format_time(t)) + "}");
  }

 private:
  struct Control {
    uint32_t page;
    std::string what;  // statement, pause, resume, speed, save
    std::string text;
    double value = 0;
  };

  // Board thread: a control becomes an action or an error to its page.
  void take(const Control &c, std::vector<PanelAction> &out) {
    PanelAction a;
    if (c.what == "statement") {
      std::string msg;
      if (!parse_peer_statement(c.text, a.st, msg)) {
        reply(c.page, error_json(msg.empty() ? "an empty statement" : msg));
        return;
      }
      a.kind = PanelAction::Apply;
      pending_pages_.push_back(c.page);
    } else if (c.what == "pause") {
      a.kind = PanelAction::Pause;
    } else if (c.what == "resume") {
      a.kind = PanelAction::Resume;
    } else if (c.what == "speed") {
      a.kind = PanelAction::Speed;
      a.speed = c.value;
    } else {  // save
      reply(c.page, "{\"type\":\"scenario\",\"text\":" + js::quoted(board_.scenario_text()) + "}");
      return;
    }
    out.push_back(std::move(a));
  }

  void reply(uint32_t page, std::string msg) {
    std::lock_guard<std::mutex> lock(mu_);
    if (outbox_.size() >= kMaxOutbox) {
      outbox_.pop_front();
      ++outbox_dropped_;
    }
    outbox_.emplace_back(page, std::move(msg));
    replies_pending_ = true;
  }

  // --- server thread ---------------------------------------------------------------

  static void queue(Page &p, std::string msg) {
    if (p.replies.size() >= kMaxRepliesPerPage) {
      p.replies.pop_front();
      ++p.replies_dropped;
    }
    p.replies.push_back(std::move(msg));
  }

  // A whole message from a page: checked here, acted on by the board thread.
  void received(Page &p, const std::string &msg) {
    const int64_t now = mono_ns();
    if (p.tokens_at != 0) p.tokens = std::min(kBurst, p.tokens + kPerSecond * static_cast<double>(now - p.tokens_at) / 1e9);
    p.tokens_at = now;
    if (p.tokens < 1) {
      ++p.flood_dropped;
      if (now - p.flood_told_at > 1'000'000'000) {
        p.flood_told_at = now;
        queue(p, error_json("too many messages: " + std::to_string(p.flood_dropped) + " dropped so far; at most " +
                            std::to_string(static_cast<int>(kPerSecond)) + " a second"));
      }
      return;
    }
    p.tokens -= 1;
    js::Object o;
    std::string err;
    if (!js::parse_object(msg, o, err)) {
      queue(p, error_json("malformed message: " + err));
      return;
    }
    const auto what = o.find("do");
    if (what == o.end() || what->second.kind != js::Value::String) {
      queue(p, error_json("a message needs \"do\": statement, pause, resume, speed or save"));
      return;
    }
    Control c;
    c.page = p.id;
    c.what = what->second.text;
    if (c.what == "statement") {
      const auto t = o.find("text");
      if (t == o.end() || t->second.kind != js::Value::String) {
        queue(p, error_json("\"statement\" needs \"text\", a scenario statement"));
        return;
      }
      c.text = t->second.text;
    } else if (c.what == "speed") {
      const auto v = o.find("value");
      if (v == o.end() || v->second.kind != js::Value::Number || !(v->second.number >= kMinSpeed) ||
          !(v->second.number <= kMaxSpeed)) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "\"speed\" needs \"value\", a number from %g to %g", kMinSpeed, kMaxSpeed);
        queue(p, error_json(buf));
        return;
      }
      c.value = v->second.number;
    } else if (c.what != "pause" && c.what != "resume" && c.what != "save") {
      queue(p, error_json("unknown control " + shown(c.what) + "; known: statement, pause, resume, speed, save"));
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (inbox_.size() >= kMaxInbox) {
      queue(p, error_json("the board has not yet taken the earlier controls; this one was dropped"));
      return;
    }
    inbox_.push_back(std::move(c));
  }

  void deliver() {
    std::shared_ptr<const std::string> snap;
    uint64_t seq;
    std::deque<std::pair<uint32_t, std::string>> out;
    {
      std::lock_guard<std::mutex> lock(mu_);
      snap = latest_;
      seq = seq_;
      out.swap(outbox_);
    }
    if (snap) {
      latest_sent_ = snap;
      latest_seq_ = seq;
    }
    for (auto &[id, msg] : out) {
      const auto it = pages_.find(id);
      if (it != pages_.end()) queue(*it->second, std::move(msg));
    }
    for (auto &[id, p] : pages_) {
      if (!p->replies.empty() || p->sent_seq != latest_seq_) lws_callback_on_writable(p->wsi);
    }
  }

  static bool send(struct lws *wsi, const std::string &msg) {
    std::string buf(LWS_PRE, '\0');
    buf += msg;
    const int n = lws_write(wsi, reinterpret_cast<unsigned char *>(&buf[LWS_PRE]), msg.size(), LWS_WRITE_TEXT);
    return n >= 0;
  }

  int writeable(Page &p) {
    // A page that does not read keeps what lws holds for it and no more.
    if (lws_send_pipe_choked(p.wsi)) {
      lws_callback_on_writable(p.wsi);
      return 0;
    }
    if (!p.replies.empty()) {
      const std::string m = std::move(p.replies.front());
      p.replies.pop_front();
      if (!send(p.wsi, m)) return -1;
    } else if (p.close_after) {
      lws_close_reason(p.wsi, LWS_CLOSE_STATUS_POLICY_VIOLATION, nullptr, 0);
      return -1;
    } else if (latest_sent_ && p.sent_seq != latest_seq_) {
      if (p.sent_seq != 0) p.snapshots_dropped += latest_seq_ - p.sent_seq - 1;
      p.sent_seq = latest_seq_;
      if (p.snapshots_dropped != p.dropped_told || p.replies_dropped != 0) {
        p.dropped_told = p.snapshots_dropped;
        queue(p, "{\"type\":\"dropped\",\"snapshots\":" + std::to_string(p.snapshots_dropped) +
                     ",\"replies\":" + std::to_string(p.replies_dropped) + "}");
      }
      if (!send(p.wsi, *latest_sent_)) return -1;
    }
    if (!p.replies.empty() || p.close_after || p.sent_seq != latest_seq_) lws_callback_on_writable(p.wsi);
    return 0;
  }

  // The page's own origin, or none (a program, not a browser): anything else
  // is another site's page. On loopback the page must also have been asked
  // for by a loopback name, or a site whose name was made to point here
  // could drive the board from a browser.
  bool same_origin(struct lws *wsi) const {
    char origin[256], host[256];
    const int nh = lws_hdr_copy(wsi, host, sizeof host, WSI_TOKEN_HOST);
    if (nh <= 0) return false;
    if (loopback_) {
      std::string name(host);
      name = name.substr(0, name.rfind(':'));
      struct in_addr a;
      if (name != "localhost" && !(inet_pton(AF_INET, name.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127)) {
        return false;
      }
    }
    const int no = lws_hdr_copy(wsi, origin, sizeof origin, WSI_TOKEN_ORIGIN);
    if (no <= 0) return lws_hdr_total_length(wsi, WSI_TOKEN_ORIGIN) == 0;
    return std::string(origin) == "http://" + std::string(host);
  }

  static int callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len) {
    struct lws_context *ctx = lws_get_context(wsi);
    auto *self = ctx != nullptr ? static_cast<PanelServer *>(lws_context_user(ctx)) : nullptr;
    auto *s = static_cast<Session *>(user);
    switch (reason) {
      case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION:
        return self != nullptr && self->same_origin(wsi) ? 0 : 1;
      case LWS_CALLBACK_ESTABLISHED: {
        // A small send buffer: a page that reads slowly then falls back on
        // the newest snapshot instead of megabytes of stale ones queued in
        // the kernel, which would also be memory no bound of ours covers.
        const int fd = lws_get_socket_fd(wsi);
        const int sndbuf = 64 * 1024;
        if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        auto p = std::make_unique<Page>();
        p->id = ++self->next_page_;
        p->wsi = wsi;
        if (self->pages_.size() >= kMaxPages) {
          p->close_after = true;
          queue(*p, error_json("too many pages open (at most " + std::to_string(kMaxPages) + ")"));
        } else {
          queue(*p, "{\"type\":\"hello\",\"page\":" + std::to_string(p->id) + "}");
        }
        s->page = p.get();
        self->pages_.emplace(p->id, std::move(p));
        lws_callback_on_writable(wsi);
        return 0;
      }
      case LWS_CALLBACK_CLOSED:
        if (s != nullptr && s->page != nullptr) {
          self->pages_.erase(s->page->id);
          s->page = nullptr;
        }
        return 0;
      case LWS_CALLBACK_RECEIVE: {
        if (s == nullptr || s->page == nullptr) return -1;
        Page &p = *s->page;
        if (p.close_after) return 0;
        if (lws_frame_is_binary(wsi)) p.binary = true;
        if (!p.too_long && p.message.size() + len <= kMaxMessage) {
          p.message.append(static_cast<const char *>(in), len);
        } else {
          p.too_long = true;
          p.message.clear();
        }
        if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi) != 0) return 0;
        if (p.binary) {
          queue(p, error_json("binary messages are not understood; send JSON text"));
        } else if (p.too_long) {
          queue(p, error_json("message longer than " + std::to_string(kMaxMessage) + " bytes, dropped"));
        } else {
          self->received(p, p.message);
        }
        p.message.clear();
        p.too_long = p.binary = false;
        lws_callback_on_writable(wsi);
        return 0;
      }
      case LWS_CALLBACK_SERVER_WRITEABLE:
        if (s == nullptr || s->page == nullptr) return -1;
        return self->writeable(*s->page);
      case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
        if (self != nullptr) self->deliver();
        return 0;
      default:
        break;
    }
    return lws_callback_http_dummy(wsi, reason, user, in, len);
  }

  PanelBoard board_;
  std::string host_, web_dir_;
  int port_ = 0;
  bool loopback_ = true;
  struct lws_context *ctx_ = nullptr;
  struct lws_protocols protocols_[2];
  struct lws_http_mount mount_;
  struct lws_protocol_vhost_options dbc_mime_;
  std::thread thread_;
  std::atomic<bool> stop_{false};

  // Between the threads, under mu_.
  std::mutex mu_;
  std::deque<Control> inbox_;
  std::deque<std::pair<uint32_t, std::string>> outbox_;
  uint64_t outbox_dropped_ = 0;
  std::shared_ptr<const std::string> latest_;
  uint64_t seq_ = 0;
  bool replies_pending_ = false;

  // Board thread only.
  std::deque<uint32_t> pending_pages_;

  // Server thread only.
  std::map<uint32_t, std::unique_ptr<Page>> pages_;
  uint32_t next_page_ = 0;
  std::shared_ptr<const std::string> latest_sent_;
  uint64_t latest_seq_ = 0;
};

std::unique_ptr<Panel> open_default(const std::string &address, std::string &err) {
  return open_panel(address, BRENLO_PANEL_WEB_DIR, err);
}

// The program links this file to serve the panel.
const bool g_registered = [] {
  g_panel_opener = &open_default;
  return true;
}();

}  // namespace

std::unique_ptr<Panel> open_panel(const std::string &address, const std::string &web_dir, std::string &err) {
  auto s = std::make_unique<PanelServer>();
  if (!s->start(address, web_dir, err)) return nullptr;
  if (!s->loopback()) {
    std::cerr << "brenlo-sim: the panel listens on " << address
              << ", beyond this machine: anyone who reaches that address can drive the board\n";
  }
  return s;
}

}  // namespace brenlo_tool
