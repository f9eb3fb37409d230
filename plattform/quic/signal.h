#pragma once
// Internal: a one-shot wake-up that a coroutine on any executor can await.
//
// The socket loop and the callers of the endpoint run on different threads;
// state is guarded by the endpoint's mutex, and a waiter registers a Signal
// under that mutex, drops the mutex and awaits it. `feuern` may come before
// the await starts: the await then completes at once. Cancellation through
// the awaiting coroutine's cancellation slot completes it with
// operation_aborted.

#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

namespace fennik::plattform::quic::intern {

class Signal : public std::enable_shared_from_this<Signal> {
 public:
  explicit Signal(asio::any_io_executor rueckfall) : rueckfall_(std::move(rueckfall)) {}

  static std::shared_ptr<Signal> neu(const asio::any_io_executor& rueckfall) {
    return std::make_shared<Signal>(rueckfall);
  }

  void feuern() { abschliessen(std::error_code{}); }
  bool erledigt() {
    std::lock_guard l(m_);
    return gefeuert_;
  }

  // Completes with an error_code: empty when fired, operation_aborted when cancelled.
  template <class Token>
  auto warten(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [selbst = shared_from_this()](auto handler) mutable { selbst->anmelden(std::move(handler)); },
        token);
  }

 private:
  struct Warter {
    virtual ~Warter() = default;
    virtual void wecken(std::error_code ec) = 0;
  };
  template <class H>
  struct WarterT final : Warter {
    WarterT(H h, const asio::any_io_executor& rueckfall)
        : h_(std::move(h)),
          ex_(asio::prefer(asio::get_associated_executor(h_, rueckfall),
                           asio::execution::outstanding_work.tracked)) {}
    void wecken(std::error_code ec) override {
      asio::post(ex_, [h = std::move(h_), ec]() mutable {
        asio::get_associated_cancellation_slot(h).clear();
        std::move(h)(ec);
      });
    }
    H h_;
    asio::any_io_executor ex_;
  };

  template <class H>
  void anmelden(H handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_ptr<Warter> w = std::make_unique<WarterT<H>>(std::move(handler), rueckfall_);
    std::unique_lock l(m_);
    if (gefeuert_) {
      l.unlock();
      w->wecken(ergebnis_);
      return;
    }
    warter_ = std::move(w);
    if (slot.is_connected()) {
      slot.assign([schwach = weak_from_this()](asio::cancellation_type) {
        if (auto s = schwach.lock()) s->abschliessen(asio::error::operation_aborted);
      });
    }
  }

  void abschliessen(std::error_code ec) {
    std::unique_ptr<Warter> w;
    {
      std::lock_guard l(m_);
      if (gefeuert_) return;
      gefeuert_ = true;
      ergebnis_ = ec;
      w = std::move(warter_);
    }
    if (w) w->wecken(ec);
  }

  std::mutex m_;
  bool gefeuert_ = false;
  std::error_code ergebnis_;
  std::unique_ptr<Warter> warter_;
  asio::any_io_executor rueckfall_;
};

// A list of waiters for one condition; guarded by the endpoint's mutex.
class Warteliste {
 public:
  void hinzu(std::shared_ptr<Signal> s) {
    // Drop waiters that were cancelled or woken before, so a list that is
    // waited on with time limits again and again stays small.
    if (liste_.size() >= 8) std::erase_if(liste_, [](const auto& x) { return x->erledigt(); });
    liste_.push_back(std::move(s));
  }
  void alle_wecken() {
    auto liste = std::move(liste_);
    liste_.clear();
    for (auto& s : liste) s->feuern();
  }
  bool leer() const { return liste_.empty(); }

 private:
  std::vector<std::shared_ptr<Signal>> liste_;
};

}  // namespace fennik::plattform::quic::intern
