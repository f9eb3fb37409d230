#pragma once
// The async run time: small helpers over standalone Asio with C++20
// coroutines (asio::awaitable).
//
//   laufzeit.h     Laufzeit: worker threads, tasks, running a task to its end
//   aufgabe.h      aufgabe_starten: a detached task, and what its exception does
//   pool.h         auf_pool(fn): blocking work on the blocking pool
//   frist.h        mit_frist(dauer, op): a time limit, IoArt::Zeitablauf
//   abbruch.h      Abbruch: cancellation token, `abbruch.warten() || op`
//   einmalkanal.h  einmalkanal<T>(): one value from a sender to a receiver
//   wecker.h       Wecker: wake-up signal keeping one pending wake-up
//   sperre.h       Sperre: one-permit semaphore, try or wait, RAII permit
//   platz.h        Platz: the one way to wait, under all of these and the endpoint
//
// All of it may be used from several worker threads at once; the signalling
// sides (abbrechen, wecken, senden, freigeben) also from plain threads.
//
//   Laufzeit laufzeit;                              // threads: one per core
//   laufzeit.starten();
//   laufzeit.aufgabe_starten(partner_pflegen(...), "partner_pflegen");  // detached
//   int n = laufzeit.blockierend_ausfuehren(zaehlen());  // from a plain thread
//   laufzeit.anhalten();                             // at quit
//   laufzeit.warten();
//
// Tasks run on strands: each task's own steps never run at the same time,
// which races (`a || b`) and time limits need, while different tasks run in
// parallel. Start a detached task only through aufgabe_starten (aufgabe.h),
// on ausfuehrer() or another strand:
//   aufgabe_starten(laufzeit.ausfuehrer(), aufgabe(), "aufgabe");
// asio::co_spawn needs a default-constructible result (Ergebnis is none);
// blockierend_ausfuehren, mit_frist and `||` take care of that themselves.
//
// g++ 12: a brace-initialised temporary inside a co_await expression
// (`co_await f(Paar{a, b})`) is destroyed twice when the suspended coroutine
// is destroyed (at the end of the run time). Build it as a named local first.

#include <cassert>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace fennik::plattform::laufzeit {

class Laufzeit {
 public:
  // `arbeiter` threads run the tasks, `blockierende` the blocking pool;
  // 0 means one per core.
  explicit Laufzeit(std::size_t arbeiter = 0, std::size_t blockierende = 0);
  // Stops and joins, see anhalten().
  ~Laufzeit();
  Laufzeit(const Laufzeit&) = delete;
  Laufzeit& operator=(const Laufzeit&) = delete;

  // Starts the worker threads; once.
  void starten();
  // Stops running tasks where they stand, from any thread: no task takes
  // another step, pool jobs not yet started are dropped. Waiting tasks are
  // freed when the Laufzeit goes.
  void anhalten();
  // Joins the worker threads and the blocking pool (a running pool job is
  // waited for); returns once anhalten() was called. Not from a worker thread.
  void warten();

  // A new strand over the worker threads: the executor for one task.
  asio::any_io_executor ausfuehrer();
  // True on one of this run time's worker threads.
  bool im_arbeiter() const;

  // Starts a task that nobody awaits on a strand of its own; see aufgabe.h
  // for what an exception escaping it does.
  void aufgabe_starten(asio::awaitable<void> aufgabe, std::string name = "aufgabe");

  // Runs a task on the workers and blocks the calling thread until it ends;
  // for main() and tests. Never from a worker thread (it would wait on
  // itself); only while the workers run. An exception of the task passes
  // through; stopped before its end, std::future_error comes instead.
  template <class T>
  T blockierend_ausfuehren(asio::awaitable<T> aufgabe);

 private:
  template <class T>
  static asio::awaitable<std::optional<T>> als_optional(asio::awaitable<T> aufgabe) {
    co_return co_await std::move(aufgabe);
  }

  mutable asio::io_context kontext_;  // mutable: get_executor() is not const
  std::size_t arbeiter_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> arbeit_;
  std::vector<std::thread> threads_;
};

template <class T>
T Laufzeit::blockierend_ausfuehren(asio::awaitable<T> aufgabe) {
  assert(!im_arbeiter());
  assert(!threads_.empty());
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ausfuehrer(), std::move(aufgabe), asio::use_future).get();
  } else {
    return std::move(*asio::co_spawn(ausfuehrer(), als_optional(std::move(aufgabe)), asio::use_future).get());
  }
}

}  // namespace fennik::plattform::laufzeit
