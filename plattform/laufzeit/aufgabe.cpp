/*
 * Spawns detached coroutines and turns an exception that ends one into at most one report. The
 * completion handler passes the exception to ende_pruefen, which drops operation_aborted and sends
 * the rest through berichten to the process-wide hook, or to stderr while none is set. That hook
 * is shared between threads and is touched only under its mutex.
 */
#include "plattform/laufzeit/aufgabe.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>

namespace fennik::plattform::laufzeit {

namespace {

struct Haken {
  std::mutex sperre;
  Aufgabenbericht bericht;  // empty: stderr
};
Haken& haken() {
  static Haken h;
  return h;
}

void auf_stderr(std::string_view name, std::string_view was) {
  std::fprintf(stderr, "fennik: Aufgabe %.*s endete mit einer Ausnahme: %.*s\n", static_cast<int>(name.size()),
               name.data(), static_cast<int>(was.size()), was.data());
}

void berichten(std::string_view name, std::string_view was) {
  // Copied under the lock but called outside it, so a slow hook does not hold up other reports and
  // may itself call aufgabenbericht_setzen without deadlock.
  Aufgabenbericht bericht;
  {
    std::lock_guard l(haken().sperre);
    bericht = haken().bericht;
  }
  if (bericht)
    bericht(name, was);
  else
    auf_stderr(name, was);
}

// Silent for cancellation, one report for anything else.
void ende_pruefen(std::string_view name, std::exception_ptr ausnahme) {
  try {
    std::rethrow_exception(std::move(ausnahme));
  } catch (const asio::system_error& f) {
    if (f.code() != asio::error::operation_aborted) berichten(name, f.what());
  } catch (const std::exception& f) {
    berichten(name, f.what());
  } catch (...) {
    berichten(name, "unbekannte Ausnahme");
  }
}

}  // namespace

void aufgabe_starten(const asio::any_io_executor& ausfuehrer, asio::awaitable<void> aufgabe, std::string name,
                     std::function<void()> danach) {
  asio::co_spawn(ausfuehrer, std::move(aufgabe),
                 [name = std::move(name), danach = std::move(danach)](std::exception_ptr ausnahme) {
                   if (ausnahme) ende_pruefen(name, std::move(ausnahme));
                   if (danach) danach();
                 });
}

// A report already under way may still call the old hook after this returns, so whatever that hook
// refers to must outlive it.
Aufgabenbericht aufgabenbericht_setzen(Aufgabenbericht bericht) {
  std::lock_guard l(haken().sperre);
  return std::exchange(haken().bericht, std::move(bericht));
}

}  // namespace fennik::plattform::laufzeit
