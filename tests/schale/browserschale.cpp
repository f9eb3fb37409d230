/*
 * Stands in for the desktop shell during page tests: it serves the page's assets over HTTP, takes
 * commands by POST, pushes events as a server-sent stream, and records notifications, dialogs and
 * opened paths instead of showing them. Requests enter through anfrage, which checks them and
 * either answers itself or hands over to befehl or steuern. lauschen opens the port and sets the
 * token that the page address carries, and laufen turns the main loop in which requests are
 * answered. The records and the queue of dialog answers are guarded by m_. hoerer_ has no lock: it
 * is touched in request callbacks and in work passed to the main thread, so keep it there.
 */
#include "browserschale.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <future>

#include "plattform/schale/hauptthread.h"
#include "plattform/schale/ressourcen.h"
#include "plattform/schale/text.h"
#include "plattform/text/utf8.h"

namespace fennik::test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The body is handed over with SOUP_MEMORY_COPY because libsoup sends it after this returns, when
// the caller's string may be gone.
void antworten(SoupServerMessage* msg, unsigned status, const std::string& typ, const std::string& inhalt) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, typ.c_str(), SOUP_MEMORY_COPY, inhalt.data(), inhalt.size());
}

void json_antworten(SoupServerMessage* msg, const std::string& inhalt) {
  antworten(msg, 200, "application/json; charset=utf-8", inhalt);
}

// The watch on an event stream's socket: readable with nothing to read
// means the client has gone, and the stream ends.
gboolean verlassen_pruefen(GSocket* s, GIOCondition, gpointer m) {
  char c;
  GInputVector v{&c, 1};
  // Peeking leaves the byte in the socket, so libsoup can still read it as part of its own
  // traffic.
  gint flags = G_SOCKET_MSG_PEEK;
  const gssize n = g_socket_receive_message(s, nullptr, &v, 1, nullptr, nullptr, &flags, nullptr, nullptr);
  // Bytes after the request: not a client that left, nothing more to watch.
  if (n > 0) return G_SOURCE_REMOVE;
  auto* nachricht = SOUP_SERVER_MESSAGE(m);
  // Reached at 0 (orderly close) or below (error). Completing the body and unpausing lets libsoup
  // finish the message, and its "finished" signal then removes the entry from hoerer_.
  soup_message_body_complete(soup_server_message_get_response_body(nachricht));
  soup_server_message_unpause(nachricht);
  return G_SOURCE_REMOVE;
}

}  // namespace

// The token is a random UUID without its dashes: 36 characters become 32. It is the first path
// segment of the address, so a request that doesn't know it is refused.
BrowserSchale::BrowserSchale() {
  gchar* u = g_uuid_string_random();
  for (const char* c = u; *c; ++c)
    if (*c != '-') token_ += *c;
  g_free(u);
}

BrowserSchale::~BrowserSchale() {
  if (server_) g_object_unref(server_);
  if (schleife_) g_main_loop_unref(schleife_);
}

// Returns the page's address, or an empty string if listening fails; server_ stays set then and
// the destructor releases it.
std::string BrowserSchale::lauschen() {
  server_ = soup_server_new("server-header", "fennik-test", nullptr);
  GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  // Port 0 lets the system pick a free one, so parallel runs don't collide. The real port is read
  // back from the server's URIs below, since both the address and the Host check need it.
  GSocketAddress* adresse = g_inet_socket_address_new(lo, 0);
  g_object_unref(lo);
  const bool ok = soup_server_listen(server_, adresse, SoupServerListenOptions(0), nullptr);
  g_object_unref(adresse);
  if (!ok) return {};
  GSList* uris = soup_server_get_uris(server_);
  if (uris) port_ = static_cast<unsigned>(g_uri_get_port(static_cast<GUri*>(uris->data)));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  soup_server_add_handler(server_, nullptr, &BrowserSchale::anfrage, this, nullptr);
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + token_ + "/index.html";
}

bool BrowserSchale::anfrage_pruefen(const char* host, const char* origin, std::string_view pfad) const {
  const std::string eigen = "127.0.0.1:" + std::to_string(port_);
  if (!host || eigen != host) return false;
  if (origin && "http://" + eigen != origin) return false;
  const std::string anfang = "/" + token_ + "/";
  return pfad.substr(0, anfang.size()) == anfang;
}

void BrowserSchale::anfrage(SoupServer*, SoupServerMessage* msg, const char* pfad_c, GHashTable*, void* p) {
  auto* self = static_cast<BrowserSchale*>(p);
  SoupMessageHeaders* kopf = soup_server_message_get_request_headers(msg);
  // One request per connection: the server of Debian 12 keeps an idle
  // connection open after its client closed it, one socket each time.
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection", "close");
  const std::string_view pfad(pfad_c);
  if (!self->anfrage_pruefen(soup_message_headers_get_one(kopf, "Host"), soup_message_headers_get_one(kopf, "Origin"),
                             pfad)) {
    antworten(msg, 403, "text/plain", "verboten");
    return;
  }
  // Cuts "/", the token and "/", so 34 characters for a 32-character token. This relies on the
  // prefix check above; "/<token>/befehl" leaves "befehl".
  const std::string rest(pfad.substr(self->token_.size() + 2));
  const std::string methode = soup_server_message_get_method(msg);
  SoupMessageBody* anfragekoerper = soup_server_message_get_request_body(msg);
  const std::string koerper = anfragekoerper && anfragekoerper->data
                                  ? std::string(anfragekoerper->data, static_cast<std::size_t>(anfragekoerper->length))
                                  : std::string();
  // The order matters: commands and test controls come before the method check, which would turn
  // their POSTs away with 405.
  if (methode == "POST" && rest == "befehl") return self->befehl(msg, koerper);
  if (rest.rfind("test/", 0) == 0) return self->steuern(msg, std::string_view(rest).substr(5), koerper);
  if (methode != "GET") return antworten(msg, 405, "text/plain", "nicht erlaubt");
  if (rest == "ereignisse") {
    soup_server_message_set_status(msg, 200, nullptr);
    SoupMessageHeaders* aus = soup_server_message_get_response_headers(msg);
    soup_message_headers_set_content_type(aus, "text/event-stream", nullptr);
    soup_message_headers_replace(aus, "Cache-Control", "no-cache");
    // The length of an event stream isn't known in advance, so it goes out in chunks. With
    // accumulation off, chunks already sent are dropped rather than kept for the life of the
    // stream.
    soup_message_headers_set_encoding(aus, SOUP_ENCODING_CHUNKED);
    SoupMessageBody* b = soup_server_message_get_response_body(msg);
    soup_message_body_set_accumulate(b, FALSE);
    soup_message_body_append(b, SOUP_MEMORY_STATIC, ": an\n\n", 6);
    // A paused stream reads nothing: the server would not see its client
    // leave.  Its socket is watched, and the stream ends once the client
    // has gone.
    GSource* wache = g_socket_create_source(soup_server_message_get_socket(msg),
                                            GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
    g_source_set_callback(wache, G_SOURCE_FUNC(verlassen_pruefen), msg, nullptr);
    g_source_attach(wache, nullptr);
    // The map keeps the reference from g_socket_create_source; the main context holds its own. The
    // source thus stays valid even after verlassen_pruefen has removed itself, until "finished"
    // destroys and releases it.
    self->hoerer_.emplace(msg, wache);
    g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage* m, gpointer q) {
                       auto& hoerer = static_cast<BrowserSchale*>(q)->hoerer_;
                       auto h = hoerer.find(m);
                       if (h == hoerer.end()) return;
                       g_source_destroy(h->second);
                       g_source_unref(h->second);
                       hoerer.erase(h);
                     }),
                     self);
    return;
  }
  auto asset = plattform::schale::asset_lesen(rest, plattform::schale::Bruecke::Http);
  if (!asset) return antworten(msg, 404, "text/plain", "nicht gefunden");
  SoupMessageHeaders* aus = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(aus, "Content-Security-Policy", std::string(plattform::schale::SEITEN_CSP).c_str());
  soup_message_headers_replace(aus, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(aus, "Cache-Control", "no-store");
  const auto b = asset->bytes();
  // Pointer and size are passed together, so assets holding zero bytes, such as images, are sent
  // whole.
  antworten(msg, 200, asset->typ, std::string(b.data(), b.size()));
}

// Answers a command, possibly later and from another thread. Failures also travel with status 200,
// marked as failed inside the envelope.
void BrowserSchale::befehl(SoupServerMessage* msg, const std::string& koerper) {
  auto aufruf = plattform::schale::aufruf_lesen(koerper);
  if (!aufruf) return json_antworten(msg, plattform::schale::huelle_bauen(false, "Aufruf unlesbar"));
  const std::string name = aufruf->befehl;
  std::string argumente = std::move(aufruf->argumente);
  // This reference keeps the message alive while it is paused, even if the client leaves. The
  // reply path releases it, so weg must be called exactly once per command.
  g_object_ref(msg);
  soup_server_message_pause(msg);
  plattform::schale::Antwortweg weg = [msg](bool ok, std::string text) {
    std::string huelle = plattform::schale::huelle_bauen(ok, text);
    // libsoup messages belong to the main loop's thread, so the envelope may be built anywhere but
    // is sent from there.
    plattform::schale::im_hauptthread_ausfuehren([msg, huelle = std::move(huelle)] {
      json_antworten(msg, huelle);
      soup_server_message_unpause(msg);
      g_object_unref(msg);
    });
  };
  // A handler that returns false must not have called weg itself, because it is called here in
  // that case.
  if (!handler_.befehl || !handler_.befehl(name, std::move(argumente), weg)) weg(false, "Unbekannter Befehl: " + name);
}

// Test controls under "test/". An unknown name, or a known one whose required field is missing or
// not a string, ends in 404; a body that isn't a JSON object gives 400, except for "protokoll",
// which ignores the body.
void BrowserSchale::steuern(SoupServerMessage* msg, std::string_view was, const std::string& koerper) {
  json k = json::parse(koerper.empty() ? "{}" : koerper, nullptr, false);
  // Invalid UTF-8 is replaced, since dump would otherwise throw; the start folder in gewaehlt_,
  // for one, is recorded unfiltered.
  if (was == "protokoll") return json_antworten(msg, protokoll().dump(-1, ' ', false, json::error_handler_t::replace));
  if (!k.is_object()) return antworten(msg, 400, "text/plain", "kein Objekt");
  if (was == "ereignis" && k.contains("ereignis") && k["ereignis"].is_string()) {
    ereignis_senden(k["ereignis"].get<std::string>(), k.contains("nutzlast") ? k["nutzlast"].dump() : "null");
  } else if (was == "waehlen") {
    // Without "antwort" a null is queued, which the dialogs read as cancelled.
    antwort_einreihen(k.contains("antwort") ? k["antwort"] : json(nullptr));
  } else if (was == "tray" && k.contains("eintrag") && k["eintrag"].is_string()) {
    if (handler_.tray) handler_.tray(k["eintrag"].get<std::string>());
  } else if (was == "schliessen") {
    {
      // The lock ends before the handler runs, so the handler can call methods here that take m_.
      std::lock_guard s(m_);
      sichtbar_ = false;
    }
    if (handler_.geschlossen) handler_.geschlossen(true);
  } else {
    return antworten(msg, 404, "text/plain", "unbekannt");
  }
  json_antworten(msg, "null");
}

void BrowserSchale::handler_setzen(plattform::schale::Handler handler) { handler_ = std::move(handler); }

Ergebnis<> BrowserSchale::fenster_bauen(bool unsichtbar) {
  std::lock_guard s(m_);
  fenster_ = true;
  sichtbar_ = !unsichtbar;
  return {};
}

Ergebnis<> BrowserSchale::tray_bauen(const plattform::schale::TrayMenue& menue) {
  traymenue_setzen(menue);
  return {};
}

// Blocks until beenden quits the loop, then returns the code stored there.
int BrowserSchale::laufen() {
  schleife_ = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(schleife_);
  std::lock_guard s(m_);
  return code_;
}

// Records the event, then sends it to the open streams. Without a server it is just recorded.
void BrowserSchale::ereignis_senden(std::string_view name, std::string nutzlast) {
  std::string text = plattform::utf8::ersetzen(nutzlast);
  json e = {{"ereignis", std::string(name)}, {"nutzlast", json::parse(text, nullptr, false)}};
  {
    std::lock_guard s(m_);
    ereignisse_.push_back(e);
  }
  if (!server_) return;
  // dump without indentation escapes line breaks inside strings, so the event fits one "data:"
  // line; the blank line ends it. Name "x" with payload "1" gives data:
  // {"ereignis":"x","nutzlast":1}.
  std::string zeile = "data: " + e.dump() + "\n\n";
  im_hauptthread([this, zeile = std::move(zeile)] {
    for (auto& [m, wache] : hoerer_) {
      soup_message_body_append(soup_server_message_get_response_body(m), SOUP_MEMORY_COPY, zeile.data(), zeile.size());
      // A stream pauses once its chunks are written, so appending alone would send nothing.
      soup_server_message_unpause(m);
    }
  });
}

void BrowserSchale::benachrichtigen(std::string titel, std::string text) {
  std::lock_guard s(m_);
  benachrichtigt_.push_back({{"titel", plattform::utf8::ersetzen(titel)},
                             {"text", plattform::utf8::ersetzen(text)}});
}

// Empty until fenster_bauen has run, which differs from a window that exists but is hidden.
std::optional<bool> BrowserSchale::fenster_sichtbar() {
  std::lock_guard s(m_);
  if (!fenster_) return std::nullopt;
  return sichtbar_;
}

void BrowserSchale::beenden(int code) {
  {
    std::lock_guard s(m_);
    // Stored before the quit is passed on, so laufen finds it when the loop returns.
    code_ = code;
  }
  im_hauptthread([this] {
    if (schleife_) g_main_loop_quit(schleife_);
  });
}

void BrowserSchale::im_hauptthread(std::function<void()> arbeit) {
  plattform::schale::im_hauptthread_ausfuehren(std::move(arbeit));
}

void BrowserSchale::fenster_zeigen() {
  std::lock_guard s(m_);
  sichtbar_ = true;
  // Counts calls, even when the window was already visible.
  ++hervorgeholt_;
}

void BrowserSchale::traymenue_setzen(const plattform::schale::TrayMenue& menue) {
  std::lock_guard s(m_);
  tray_ = {{"oeffnen", menue.oeffnen}, {"pause", menue.pause}, {"beenden", menue.beenden}};
}

bool BrowserSchale::kopieren(const std::string& text) {
  std::lock_guard s(m_);
  kopiert_.push_back(plattform::utf8::ersetzen(text));
  return true;
}

bool BrowserSchale::ordner_oeffnen(const fs::path& ordner) {
  std::lock_guard s(m_);
  geoeffnet_.push_back(plattform::utf8::ersetzen(ordner.string()));
  return true;
}

bool BrowserSchale::datei_zeigen(const fs::path& datei) {
  std::lock_guard s(m_);
  gezeigt_.push_back(plattform::utf8::ersetzen(datei.string()));
  return true;
}

// Takes the next queued answer instead of opening a dialog. No answer, or one that isn't an array,
// means cancelled, and an unfit answer is used up all the same. ["/a", 5, "/b"] gives two paths;
// [] gives an empty list, not a cancel.
std::optional<std::vector<fs::path>> BrowserSchale::dateien_waehlen(bool ordner) {
  std::lock_guard s(m_);
  gewaehlt_.push_back({{"art", ordner ? "ordner_mehrere" : "dateien"}, {"start", nullptr}});
  if (antworten_.empty()) return std::nullopt;
  json a = std::move(antworten_.front());
  antworten_.pop_front();
  if (!a.is_array()) return std::nullopt;
  std::vector<fs::path> pfade;
  for (const auto& e : a)
    if (e.is_string()) pfade.emplace_back(e.get<std::string>());
  return pfade;
}

// Draws on the same queue as dateien_waehlen, so tests must queue answers in the order the dialogs
// will come. Here the answer must be a string.
std::optional<fs::path> BrowserSchale::ordner_waehlen(std::optional<fs::path> start) {
  std::lock_guard s(m_);
  gewaehlt_.push_back({{"art", "ordner"}, {"start", start ? json(start->string()) : json(nullptr)}});
  if (antworten_.empty()) return std::nullopt;
  json a = std::move(antworten_.front());
  antworten_.pop_front();
  if (!a.is_string()) return std::nullopt;
  return fs::path(a.get<std::string>());
}

void BrowserSchale::antwort_einreihen(json antwort) {
  std::lock_guard s(m_);
  antworten_.push_back(std::move(antwort));
}

// Copies everything recorded since the start under one lock; reading clears nothing, so later
// calls repeat earlier entries.
json BrowserSchale::protokoll() {
  std::lock_guard s(m_);
  return {{"benachrichtigt", benachrichtigt_}, {"geoeffnet", geoeffnet_}, {"gezeigt", gezeigt_},
          {"kopiert", kopiert_},               {"gewaehlt", gewaehlt_},   {"ereignisse", ereignisse_},
          {"tray", tray_},                     {"fenster", {{"sichtbar", sichtbar_}, {"hervorgeholt", hervorgeholt_}}}};
}

}  // namespace fennik::test
