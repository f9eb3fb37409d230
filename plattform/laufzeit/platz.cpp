#include "plattform/laufzeit/platz.h"

#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace fennik::plattform::laufzeit {

namespace detail {

// A parked coroutine's completion handler, whatever its type.
struct Geparkt {
  virtual ~Geparkt() = default;
  // Queues the coroutine on its own executor.
  virtual void fortsetzen() = 0;
};

template <class Handler>
struct GeparktMit final : Geparkt {
  explicit GeparktMit(Handler h)
      : handler(std::move(h)),
        arbeit(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}
  // Posted, not deferred: deferring onto the waker's own thread saved a few
  // wake-ups but held the task back until the waker's handler was done.
  void fortsetzen() override {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
  }
  Handler handler;
  // A parked task keeps its io_context running, as a pending timer would.
  asio::any_io_executor arbeit;
};

// The parked coroutines of one io_context: destroyed with it when the run
// time ends, as Asio's own pending operations are.
class Parkdienst : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;
  explicit Parkdienst(asio::execution_context& kontext) : service(kontext) {}

  // Both with the place's mutex held.
  bool eintragen(const std::shared_ptr<Platz>& platz) {
    std::lock_guard<std::mutex> sperre(m_);
    if (aus_) return false;
    platz->eintrag_ = liste_.insert(liste_.end(), platz);
    platz->dienst_ = this;
    return true;
  }
  void austragen(Platz& platz) {
    std::lock_guard<std::mutex> sperre(m_);
    if (!aus_) liste_.erase(platz.eintrag_);
    platz.dienst_ = nullptr;
  }

 private:
  void shutdown() override {
    std::list<std::shared_ptr<Platz>> liste;
    {
      std::lock_guard<std::mutex> sperre(m_);
      aus_ = true;
      liste.swap(liste_);
    }
    for (auto& platz : liste) {
      std::unique_ptr<Geparkt> geparkt;
      {
        std::lock_guard<std::mutex> sperre(platz->m_);
        geparkt = std::move(platz->geparkt_);
        platz->dienst_ = nullptr;
      }
      // Outside the lock: the coroutine's frame goes with what it holds.
      geparkt.reset();
    }
  }

  std::mutex m_;
  bool aus_ = false;
  std::list<std::shared_ptr<Platz>> liste_;
};

// Asio's per-operation cancellation of a parked coroutine; may outlive the
// wait in its slot, then it finds nothing parked.
struct Parkabbruch {
  // Spelt out: the slot builds it from its argument, which clang takes for
  // an aggregate only from version 16 on.
  explicit Parkabbruch(std::shared_ptr<Platz> p) : platz(std::move(p)) {}
  std::shared_ptr<Platz> platz;
  void operator()(asio::cancellation_type art) {
    if (art == asio::cancellation_type::none) return;
    std::unique_ptr<Geparkt> geparkt;
    {
      std::lock_guard<std::mutex> sperre(platz->m_);
      geparkt = platz->loesen();
    }
    if (geparkt) geparkt->fortsetzen();
  }
};

struct Parkstart {
  std::shared_ptr<Platz> platz;
  Parkdienst* dienst;
  template <class Handler>
  void operator()(Handler&& handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_ptr<Geparkt> geparkt =
        std::make_unique<GeparktMit<std::decay_t<Handler>>>(std::forward<Handler>(handler));
    {
      std::lock_guard<std::mutex> sperre(platz->m_);
      // Once the run time ends nothing parks: the post is dropped with it.
      if (!platz->geweckt_ && dienst->eintragen(platz)) {
        platz->geparkt_ = std::move(geparkt);
        if (slot.is_connected()) slot.template emplace<Parkabbruch>(platz);
        return;
      }
    }
    geparkt->fortsetzen();
  }
};

}  // namespace detail

Platz::Platz() = default;
Platz::~Platz() = default;

std::unique_ptr<detail::Geparkt> Platz::loesen() {
  if (dienst_) dienst_->austragen(*this);
  return std::move(geparkt_);
}

// Timer calls happen only under the place's mutex: a waker on another
// thread never touches the timer while the wait starts or after it ended.
void Platz::wecken() {
  std::unique_ptr<detail::Geparkt> geparkt;
  {
    std::lock_guard<std::mutex> sperre(m_);
    if (geweckt_) return;
    geweckt_ = true;
    if (uhr_) uhr_->cancel();
    geparkt = loesen();
  }
  if (geparkt) geparkt->fortsetzen();
}

bool Platz::geweckt() const {
  std::lock_guard<std::mutex> sperre(m_);
  return geweckt_;
}

bool Platz::erledigt() const {
  std::lock_guard<std::mutex> sperre(m_);
  return geweckt_ || vorbei_;
}

struct PlatzStart {
  Platz* platz;
  asio::steady_timer* uhr;
  template <class Handler>
  void operator()(Handler&& handler) {
    std::lock_guard<std::mutex> sperre(platz->m_);
    uhr->async_wait(std::forward<Handler>(handler));
    platz->uhr_ = uhr;
    if (platz->geweckt_) uhr->cancel();
  }
};

// Also runs when the parked coroutine is destroyed with its run time.
struct PlatzLoesung {
  Platz& platz;
  ~PlatzLoesung() {
    std::lock_guard<std::mutex> sperre(platz.m_);
    platz.uhr_ = nullptr;
    platz.vorbei_ = true;
  }
};

asio::awaitable<bool> parken_bis(std::shared_ptr<Platz> platz, asio::steady_timer::time_point frist,
                                 bool& abgelaufen) {
  abgelaufen = false;
  if (frist == asio::steady_timer::time_point::max()) {
    // Woken already: no suspension at all.
    if (auto zustand = co_await asio::this_coro::cancellation_state;
        zustand.cancelled() == asio::cancellation_type::none && platz->geweckt())
      co_return true;
    auto ex = co_await asio::this_coro::executor;
    auto& dienst = asio::use_service<detail::Parkdienst>(asio::query(ex, asio::execution::context));
    PlatzLoesung loesung{*platz};
    // Named, not a temporary: g++ 12 may destroy temporaries of a co_await
    // expression twice when the suspended coroutine is destroyed.
    detail::Parkstart start{platz, &dienst};
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(start), asio::use_awaitable);
    auto zustand = co_await asio::this_coro::cancellation_state;
    if (zustand.cancelled() != asio::cancellation_type::none) co_return false;
    co_return platz->geweckt();
  }
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer uhr(ex, frist);
  PlatzLoesung loesung{*platz};
  // operation_aborted: woken or cancelled, told apart below; none: the deadline.
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  PlatzStart start{platz.get(), &uhr};
  co_await asio::async_initiate<decltype(token), void(std::error_code)>(std::move(start), token);
  auto zustand = co_await asio::this_coro::cancellation_state;
  if (zustand.cancelled() != asio::cancellation_type::none) co_return false;
  if (platz->geweckt()) co_return true;
  abgelaufen = !ec;
  co_return false;
}

asio::awaitable<bool> parken(std::shared_ptr<Platz> platz) {
  bool abgelaufen = false;
  co_return co_await parken_bis(std::move(platz), asio::steady_timer::time_point::max(), abgelaufen);
}

void Platzliste::hinzu(std::shared_ptr<Platz> platz) {
  // Drop places that were woken or given up before, so that a list waited
  // on with time limits again and again stays small.
  if (liste_.size() >= 8) std::erase_if(liste_, [](const auto& p) { return p->erledigt(); });
  liste_.push_back(std::move(platz));
}

void Platzliste::alle_wecken() {
  auto liste = std::move(liste_);
  liste_.clear();
  for (auto& p : liste) p->wecken();
}

void Platzliste::alle_nach(std::vector<std::shared_ptr<Platz>>& ziel) {
  for (auto& p : liste_) ziel.push_back(std::move(p));
  liste_.clear();
}

}  // namespace fennik::plattform::laufzeit
