#pragma once
// aufgabe_starten: the one way to start a task that nobody awaits.
//
//   aufgabe_starten(asio::make_strand(ex), partner_pflegen(...), "partner_pflegen");
//   aufgabe_starten(k->strang, empfangen(k), "empfangen", [k] { k->weg(); });
//
// The task runs on the executor given, as it is: a strand of its own
// (asio::make_strand, Laufzeit::ausfuehrer) for a task with races and time
// limits, or the strand of the owner whose state the task shares. A task
// that somebody awaits is no detached task: `co_await co_spawn(...,
// use_awaitable)` already hands its exception to the awaiter.
//
// How a detached task may end:
//  - by its own end: nothing is said;
//  - by cancellation: nothing is said. Cancelled waits of this run time
//    (Abbruch, Platz, mit_frist, timers, sockets) end with
//    asio::system_error(operation_aborted). A run time that stops
//    (Laufzeit::anhalten) does not end its waiting tasks at all: they are
//    freed with it, without report and without `danach`;
//  - by any other exception: reported once with the task's name and the
//    exception's what() to the report hook (a line on stderr unless
//    aufgabenbericht_setzen gave another), and the task ends. The program
//    and its other tasks go on.
// Errors the program expects travel as values (Ergebnis); an exception that
// escapes a task is a fault, so it is never silent and never ends the
// program. The report carries only what(): our own errors put no secrets in
// it.
//
// `danach`, when given, runs once the task has ended in any of these three
// ways, after the report, on the task's executor; it must not throw.

#include <functional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace fennik::plattform::laufzeit {

void aufgabe_starten(const asio::any_io_executor& ausfuehrer, asio::awaitable<void> aufgabe, std::string name,
                     std::function<void()> danach = {});

// Receives every report: the task's name and what the exception said. Called
// on the task's worker thread, for several tasks at once; it must not throw.
using Aufgabenbericht = std::function<void(std::string_view name, std::string_view was)>;

// Sets the report hook for the whole process and returns the one before; an
// empty hook brings back the line on stderr. From any thread.
Aufgabenbericht aufgabenbericht_setzen(Aufgabenbericht bericht);

}  // namespace fennik::plattform::laufzeit
