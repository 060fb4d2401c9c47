#include "net/seed_resolution.h"

#include <netdb.h>
#include <sys/socket.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "net/log.h"
#include "net/lookup_pool.h"

namespace quorvel::net {

namespace {

constexpr std::string_view TIMED_OUT_TEXT = "lookup timed out";
constexpr std::string_view NO_ADDRESS_TEXT = "no address";

std::string addrs_text(const std::vector<SocketAddr>& addrs) {
  std::string text = "[";
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (i > 0) text += ", ";
    text += to_string(addrs[i]);
  }
  text += "]";
  return text;
}

// Where the lookup jobs hand in their answers. The jobs run on pool threads
// and may outlive the resolution and even its executor's context, so they
// never hold the resolution itself: they post through the mailbox, which is
// closed (its strand dropped, under its mutex) the moment the resolution is
// done or destroyed, so no post reaches an executor after that.
struct Mailbox {
  std::mutex mutex;
  std::optional<asio::strand<asio::any_io_executor>> strand;  // absent once closed
};

}  // namespace

// One resolution. It lives on a strand of the caller's executor, kept alive
// by the deadline timer's wait until every lookup is in, the deadline has
// passed or the caller has cancelled; only handlers on that executor ever
// own it, so it is destroyed there too.
class detail::Resolution : public std::enable_shared_from_this<Resolution> {
 public:
  Resolution(asio::any_io_executor executor, std::vector<Seed> seeds, bool rejoin)
      : strand_(asio::make_strand(std::move(executor))),
        timer_(strand_),
        mailbox_(std::make_shared<Mailbox>()),
        seeds_(std::move(seeds)),
        rejoin_(rejoin),
        answers_(seeds_.size()),
        open_(seeds_.size(), false) {
    mailbox_->strand = strand_;
  }

  ~Resolution() { close_mailbox(); }

  // Runs on the strand, like every other step, so a lookup that answers at
  // once cannot overtake the setting of the deadline.
  void start(core::Duration limit, LookupFn lookup, std::move_only_function<void(SeedResolution)> done) {
    done_ = std::move(done);
    asio::post(strand_, [self = shared_from_this(), limit, lookup = std::move(lookup)] { self->begin(limit, lookup); });
  }

  // From any thread. Closing the mailbox at once keeps lookups that have
  // not begun from being made; the answer goes out from the strand.
  void cancel() {
    close_mailbox();
    asio::post(strand_, [self = shared_from_this()] { self->on_cancel(); });
  }

 private:
  void begin(core::Duration limit, const LookupFn& lookup) {
    for (std::size_t index = 0; index < seeds_.size(); ++index) {
      if (!std::holds_alternative<HostSeed>(seeds_[index])) continue;
      open_[index] = true;
      ++pending_;
    }
    if (mailbox_closed()) {
      on_cancel();  // cancelled before this first step: no lookup is made
      return;
    }
    for (std::size_t index = 0; index < seeds_.size(); ++index) {
      const auto* host = std::get_if<HostSeed>(&seeds_[index]);
      if (host == nullptr) continue;
      submit_lookup_job([mailbox = mailbox_, weak = weak_from_this(), index, host = host->host, port = host->port,
                         lookup]() noexcept { run_lookup(*mailbox, weak, index, host, port, lookup); });
    }
    if (pending_ == 0) {
      finish(true);
      return;
    }
    timer_.expires_at(deadline_after(limit));
    timer_.async_wait([self = shared_from_this()](const std::error_code& error) {
      if (!error) self->on_deadline();
    });
  }

  // On a pool thread. An empty outcome means the lookup ended abnormally.
  static void run_lookup(Mailbox& mailbox, const std::weak_ptr<Resolution>& weak, std::size_t index,
                         const std::string& host, std::uint16_t port, const LookupFn& lookup) {
    {
      const std::lock_guard lock(mailbox.mutex);
      if (!mailbox.strand) return;  // the deadline passed while the job waited for a thread
    }
    std::optional<LookupResult> outcome;
    try {
      outcome = lookup(host, port);
    } catch (...) {
      outcome.reset();
    }
    const std::lock_guard lock(mailbox.mutex);
    if (!mailbox.strand) return;
    asio::post(*mailbox.strand, [weak, index, outcome = std::move(outcome)]() mutable {
      if (const auto self = weak.lock()) self->on_lookup(index, std::move(outcome));
    });
  }

  void close_mailbox() {
    const std::lock_guard lock(mailbox_->mutex);
    mailbox_->strand.reset();
  }

  bool mailbox_closed() const {
    const std::lock_guard lock(mailbox_->mutex);
    return !mailbox_->strand;
  }

  void on_cancel() {
    if (!done_) return;  // answered already
    timer_.cancel();
    for (std::size_t index = 0; index < seeds_.size(); ++index) {
      if (!open_[index]) continue;
      open_[index] = false;
      --pending_;
      ++failed_;
    }
    finish(false);
  }

  void on_lookup(std::size_t index, std::optional<LookupResult> outcome) {
    if (!open_[index]) return;  // already counted as timed out or cancelled
    open_[index] = false;
    --pending_;
    if (!outcome) {
      ++failed_;
    } else if (!*outcome) {
      fail(index, outcome->error());
    } else if (outcome->value().empty()) {
      fail(index, NO_ADDRESS_TEXT);
    } else {
      answers_[index] = std::move(outcome->value());
    }
    if (pending_ == 0) {
      timer_.cancel();
      finish(true);
    }
  }

  void on_deadline() {
    if (!done_) return;  // cancelled while the deadline's step was queued
    for (std::size_t index = 0; index < seeds_.size(); ++index) {
      if (!open_[index]) continue;
      open_[index] = false;
      --pending_;
      fail(index, TIMED_OUT_TEXT);
    }
    finish(true);
  }

  void fail(std::size_t index, std::string_view error) {
    ++failed_;
    if (rejoin_) {
      QUORVEL_LOG(Level::Debug, SEED_LOG_TARGET, "seed did not resolve; trying again at the next rejoin",
                  {"seed", to_string(seeds_[index])}, {"error", error});
    } else {
      QUORVEL_LOG(Level::Warn, SEED_LOG_TARGET, "seed did not resolve", {"seed", to_string(seeds_[index])},
                  {"error", error});
    }
  }

  // `log` is false for a cancelled resolution: its caller has stopped
  // listening.
  void finish(bool log) {
    close_mailbox();
    SeedResolution resolution;
    resolution.failed = failed_;
    bool any_host = false;
    const auto add = [&](const SocketAddr& address) {
      for (const SocketAddr& known : resolution.addrs) {
        if (known == address) return;
      }
      resolution.addrs.push_back(address);
    };
    for (std::size_t index = 0; index < seeds_.size(); ++index) {
      if (const auto* address = std::get_if<SocketAddr>(&seeds_[index])) {
        add(*address);
        continue;
      }
      any_host = true;
      if (answers_[index]) {
        for (const SocketAddr& address : *answers_[index]) add(address);
      }
    }
    if (log && any_host && !resolution.addrs.empty()) {
      QUORVEL_LOG(Level::Debug, SEED_LOG_TARGET, "resolved seeds", {"addrs", addrs_text(resolution.addrs)});
    }
    auto done = std::move(done_);
    done_ = nullptr;  // a moved-from function need not be empty
    done(std::move(resolution));
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  const std::shared_ptr<Mailbox> mailbox_;
  const std::vector<Seed> seeds_;
  const bool rejoin_;
  std::move_only_function<void(SeedResolution)> done_;
  std::vector<std::optional<std::vector<SocketAddr>>> answers_;  // by seed index
  std::vector<bool> open_;                                         // lookups still awaited
  std::size_t pending_ = 0;
  std::uint64_t failed_ = 0;
};

LookupResult system_lookup(const std::string& host, std::uint16_t port) {
  if (auto literal = parse_ip_literal(host, port)) return std::vector<SocketAddr>{*literal};

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One entry per address rather than one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0) {
    if (status == EAI_SYSTEM) return std::unexpected(std::error_code(errno, std::system_category()).message());
    return std::unexpected(std::string(::gai_strerror(status)));
  }
  std::vector<SocketAddr> addrs;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (auto address = from_sockaddr(entry->ai_addr)) {
      address->port = port;
      addrs.push_back(*address);
    }
  }
  ::freeaddrinfo(found);
  return addrs;
}

PendingResolution::PendingResolution(asio::any_io_executor executor, std::vector<Seed> seeds, bool rejoin)
    : resolution_(std::make_shared<detail::Resolution>(std::move(executor), std::move(seeds), rejoin)) {}

void PendingResolution::start(core::Duration limit, LookupFn lookup,
                              std::move_only_function<void(SeedResolution)> done) && {
  resolution_->start(limit, std::move(lookup), std::move(done));
  resolution_.reset();  // the strand's handlers own it from here
}

void PendingResolution::Canceller::operator()(asio::cancellation_type) const {
  if (const std::shared_ptr<detail::Resolution> alive = resolution.lock()) alive->cancel();
}

}  // namespace quorvel::net
