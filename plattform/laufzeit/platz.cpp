#include "plattform/laufzeit/platz.h"

#include <system_error>

#include <asio/async_result.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace fennik::plattform::laufzeit {

// Timer calls happen only under the place's mutex: a waker on another
// thread never touches the timer while the wait starts or after it ended.
void Platz::wecken() {
  std::lock_guard<std::mutex> sperre(m_);
  if (geweckt_) return;
  geweckt_ = true;
  if (uhr_) uhr_->cancel();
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
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer uhr(ex, frist);
  PlatzLoesung loesung{*platz};
  // operation_aborted: woken or cancelled, told apart below; none: the deadline.
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  // Named, not a temporary: g++ 12 may destroy temporaries of a co_await
  // expression twice when the suspended coroutine is destroyed.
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
