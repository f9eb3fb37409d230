/*
 * Runs the desktop side of the program: a GTK window whose WebKit view shows the built-in page, a
 * tray icon, notifications and file dialogs. Calls from the page arrive as script messages, go to
 * the command handler and are answered through a reply callback; events travel the other way as a
 * script run in the page. GTK work that may start on another thread is passed to the main thread.
 * Build the window before the tray, because building the tray also fills the menu in the window's
 * header, if there is one by then.
 */
#include "plattform/schale/fensterschale.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <csignal>
#include <set>
#include <thread>

#include "plattform/schale/hauptthread.h"
#include "plattform/schale/oeffner.h"
#include "plattform/schale/ressourcen.h"
#include "plattform/schale/text.h"
#include "plattform/schale/trayhost.h"
#include "plattform/text/json_schreiber.h"
#include "plattform/text/utf8.h"

namespace fennik::plattform::schale {

namespace fs = std::filesystem;

namespace {

constexpr const char* SCHEMA = "fennik";
// The scheme and host are spelled out again in schema_anfrage, politik_entscheiden and
// nachricht_erhalten. A change here alone would cut the page off from its files and its calls.
constexpr const char* SEITE = "fennik://app/index.html";
// Set on the web view, and written out again in the window's style in fenster_bauen; both have to
// change together, or two colours show while the page loads.
constexpr const char* HINTERGRUND = "#F3EDE2";

// Decodes the built-in icon once per size. A size without an image, or with one that cannot be
// decoded, is left out, so the list can be short or even null. The caller owns the list and the
// pixbufs in it.
GList* symbolliste() {
  GList* liste = nullptr;
  for (int g : symbolgroessen()) {
    GBytes* b = symbol_lesen(g);
    if (!b) continue;
    GInputStream* s = g_memory_input_stream_new_from_bytes(b);
    if (GdkPixbuf* p = gdk_pixbuf_new_from_stream(s, nullptr, nullptr)) liste = g_list_append(liste, p);
    g_object_unref(s);
    g_bytes_unref(b);
  }
  return liste;
}

void fenstersymbol_setzen(GtkWidget* fenster) {
  GList* liste = symbolliste();
  if (liste) gtk_window_set_icon_list(GTK_WINDOW(fenster), liste);
  // The window holds references of its own, so ours are dropped here. A null list is allowed.
  g_list_free_full(liste, g_object_unref);
}

// Shows one notification after the other on a thread of its own: the
// notification server is a D-Bus call away and may be slow or missing.
class Benachrichtiger {
 public:
  Benachrichtiger() : faden_([this] { laufen(); }) {}
  ~Benachrichtiger() {
    {
      // Set under the mutex: otherwise the thread could test its condition, miss this change and
      // then sleep through the notify, and the join below would hang.
      std::lock_guard s(m_);
      ende_ = true;
    }
    cv_.notify_all();
    // Waits for a notification that is just being shown. Those still queued are dropped, because
    // laufen tests `ende_` before it takes the next one.
    faden_.join();
  }
  void zeigen(std::string titel, std::string text) {
    {
      std::lock_guard s(m_);
      warteschlange_.emplace_back(std::move(titel), std::move(text));
    }
    cv_.notify_all();
  }

 private:
  void laufen() {
    bool bereit = false;
    for (;;) {
      std::pair<std::string, std::string> n;
      {
        std::unique_lock s(m_);
        cv_.wait(s, [&] { return ende_ || !warteschlange_.empty(); });
        if (ende_) return;
        // Moved out of the queue so that the slow calls below run without the mutex, and zeigen
        // does not have to wait for the notification server.
        n = std::move(warteschlange_.front());
        warteschlange_.pop_front();
      }
      // Tried at the first notification and again at each later one while it fails. The
      // notification at hand is dropped in that case.
      if (!bereit) bereit = notify_init(std::string(PRODUKTNAME).c_str());
      if (!bereit) continue;
      // The body may be read as markup by the server: names and paths from
      // peers are escaped so they always show as typed.
      gchar* text = g_markup_escape_text(utf8::ersetzen(n.second).c_str(), -1);
      // The installed icon and menu entry, named by the app id.
      NotifyNotification* b = notify_notification_new(utf8::ersetzen(n.first).c_str(), text, "de.qel.fennik");
      notify_notification_set_hint_string(b, "desktop-entry", "de.qel.fennik");
      g_free(text);
      notify_notification_show(b, nullptr);
      g_object_unref(b);
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, std::string>> warteschlange_;
  bool ende_ = false;
  // Declared last because the thread starts in the constructor and uses the mutex, the condition
  // variable, the queue and `ende_` at once; members are initialised in the order of their
  // declaration.
  std::thread faden_;
};

class FensterSchale final : public Schale {
 public:
  explicit FensterSchale(FensterKonfig konfig) : konfig_(std::move(konfig)) {}
  ~FensterSchale() override {
    // The signal sources carry `this`; left in the main loop they would call into a destroyed
    // object.
    signale_loesen();
    if (indikator_) g_object_unref(indikator_);
  }

  void handler_setzen(Handler handler) override { handler_ = std::move(handler); }

  Ergebnis<> fenster_bauen(bool unsichtbar) override;
  Ergebnis<> tray_bauen(const TrayMenue& menue) override;

  int laufen() override {
    gtk_main();
    return code_.load();
  }

  void ereignis_senden(std::string_view name, std::string nutzlast) override {
    // The name goes in as a JSON string, the payload as it stands, so the payload must already be
    // JSON. The name ziehen_hinein with the payload null calls
    // __fennikZustellen("ziehen_hinein",null). As long as the page has not defined that function,
    // the script does nothing.
    std::string skript = "window.__fennikZustellen && window.__fennikZustellen(" + json::text_json(utf8::ersetzen(name)) +
                         "," + utf8::ersetzen(nutzlast) + ");";
    im_hauptthread([this, skript = std::move(skript)] {
      // Tested on the main thread at the time of delivery: an event sent before the view exists is
      // dropped, not kept for later.
      if (!ansicht_) return;
      webkit_web_view_evaluate_javascript(ansicht_, skript.c_str(), static_cast<gssize>(skript.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }

  void benachrichtigen(std::string titel, std::string text) override {
    benachrichtiger_.zeigen(std::move(titel), std::move(text));
  }

  std::optional<bool> fenster_sichtbar() override {
    // None means that there is no window yet, false that it is hidden. A minimised window counts
    // as visible, because `sichtbar_` follows the show and hide signals alone.
    if (!fenster_gebaut_.load()) return std::nullopt;
    return sichtbar_.load();
  }

  void beenden(int code) override {
    // Stored before the quit is passed on, so laufen finds the code when gtk_main returns.
    code_.store(code);
    im_hauptthread([this] {
      // Comes before the quit: callers blocked in waehlen wait for an answer that no dialog could
      // give once the loop has stopped.
      offene_dialoge_beenden();
      gtk_main_quit();
    });
  }

  void im_hauptthread(std::function<void()> arbeit) override { im_hauptthread_ausfuehren(std::move(arbeit)); }

  void fenster_zeigen() override {
    if (!fenster_) return;
    // Undoes both states schliessen can leave behind, minimised and hidden, and then asks for the
    // front.
    gtk_window_deiconify(GTK_WINDOW(fenster_));
    gtk_widget_show(fenster_);
    gtk_window_present(GTK_WINDOW(fenster_));
  }

  void traymenue_setzen(const TrayMenue& menue) override {
    // The window's own menu holds the same items but opening: "Beenden"
    // stays reachable where no tray host shows the icon.
    if (menueknopf_) {
      // The window gets a menu of its own, because one GTK menu cannot hang on the button and the
      // indicator at once.
      GtkWidget* fenstermenue = menue_bauen(menue, false).first;
      // This only shows the shortcut beside the entry; the key itself is bound in
      // kopfleiste_bauen. It relies on menue_bauen adding "beenden" last.
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(letzter_eintrag(fenstermenue)))), GDK_KEY_q,
                                GDK_CONTROL_MASK);
      gtk_menu_button_set_popup(GTK_MENU_BUTTON(menueknopf_), fenstermenue);
    }
    if (!indikator_) return;
    auto [traymenue, oeffnen] = menue_bauen(menue, true);
    // The old target goes before its menu does: the indicator looks at it
    // when the menu changes, and it must not be a destroyed item then.
    app_indicator_set_secondary_activate_target(indikator_, nullptr);
    app_indicator_set_menu(indikator_, GTK_MENU(traymenue));
    // A StatusNotifier host shows the menu on a click; the secondary click
    // (middle button) opens the window.
    app_indicator_set_secondary_activate_target(indikator_, oeffnen);
    app_indicator_set_title(indikator_, std::string(PRODUKTNAME).c_str());
  }

  bool kopieren(const std::string& text) override {
    GtkClipboard* c = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!c) return false;
    gtk_clipboard_set_text(c, text.data(), static_cast<gint>(text.size()));
    // Asks a clipboard manager to take the text over, so that it can outlive this program.
    gtk_clipboard_store(c);
    return true;
  }

  bool ordner_oeffnen(const fs::path& ordner) override { return ordner_oeffnen_system(ordner); }
  bool datei_zeigen(const fs::path& datei) override { return datei_zeigen_system(datei); }

  std::optional<std::vector<fs::path>> dateien_waehlen(bool ordner) override {
    return waehlen(ordner ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, true, std::nullopt);
  }

  std::optional<fs::path> ordner_waehlen(std::optional<fs::path> start) override {
    auto r = waehlen(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false, std::move(start));
    // A cancelled dialog (an empty list) and a program that is ending (none) become the same
    // answer here, while dateien_waehlen keeps them apart.
    if (!r || r->empty()) return std::nullopt;
    return r->front();
  }

 private:
  using Wahl = std::optional<std::vector<fs::path>>;
  // One dialog, shared by the waiting caller, the set `dialoge_` and the signal's closure.
  // `chooser` is null until the main thread has built it and again once it is closed.
  struct Dialog {
    GtkFileChooserNative* chooser = nullptr;
    std::promise<Wahl> ergebnis;
    FensterSchale* schale = nullptr;
  };

  // Builds the dialog on the main thread and blocks the caller until the promise is kept. It must
  // therefore not be called on the main thread, whose loop has to deliver the response. The result
  // is none when the shell is ending, an empty list when the user chose nothing, and the chosen
  // paths otherwise.
  Wahl waehlen(GtkFileChooserAction art, bool mehrere, std::optional<fs::path> start) {
    auto d = std::make_shared<Dialog>();
    d->schale = this;
    auto zukunft = d->ergebnis.get_future();
    im_hauptthread([this, d, art, mehrere, start] {
      // A request that gets here after the quit began is answered at once, since
      // offene_dialoge_beenden has already gone through the open dialogs and would not see this
      // one.
      if (beendet_) {
        d->ergebnis.set_value(std::nullopt);
        return;
      }
      // Transient for the window, so the desktop (or its portal) puts it
      // above it; titled with the program's name.
      d->chooser = gtk_file_chooser_native_new(std::string(PRODUKTNAME).c_str(),
                                               fenster_ ? GTK_WINDOW(fenster_) : nullptr, art, nullptr, nullptr);
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d->chooser), TRUE);
      gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d->chooser), mehrere);
      // The answer is read as file names, which a remote place may not have.
      gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(d->chooser), TRUE);
      if (start) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d->chooser), start->c_str());
      dialoge_.insert(d);
      // A C callback takes one plain pointer, so the shared pointer travels in a heap copy. The
      // closure's destroy function deletes it when the chooser goes away, whether or not there was
      // a response.
      auto* halter = new std::shared_ptr<Dialog>(d);
      g_signal_connect_data(d->chooser, "response", G_CALLBACK(+[](GtkNativeDialog*, gint antwort, gpointer p) {
                              // A copy, because dialog_schliessen releases the chooser and with it
                              // possibly the closure's own pointer, while the Dialog is still in
                              // use.
                              auto dialog = *static_cast<std::shared_ptr<Dialog>*>(p);
                              Wahl wahl = std::vector<fs::path>{};
                              if (antwort == GTK_RESPONSE_ACCEPT) {
                                GSList* namen = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog->chooser));
                                // The list and the names in it belong to the caller: each name is
                                // freed once it is copied into a path, then the nodes.
                                for (GSList* n = namen; n; n = n->next) {
                                  wahl->emplace_back(static_cast<const char*>(n->data));
                                  g_free(n->data);
                                }
                                g_slist_free(namen);
                              }
                              dialog->schale->dialog_schliessen(dialog, std::move(wahl));
                            }),
                            halter, [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Dialog>*>(p); },
                            GConnectFlags{});
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(d->chooser));
    });
    return zukunft.get();
  }

  void dialog_schliessen(const std::shared_ptr<Dialog>& d, Wahl wahl) {
    // Leaving the set decides who closes the dialog. A second call for the same one finds nothing
    // and returns; without this the promise would be set twice, which throws, and the chooser
    // released twice.
    if (!dialoge_.erase(d)) return;
    d->ergebnis.set_value(std::move(wahl));
    GtkFileChooserNative* c = d->chooser;
    d->chooser = nullptr;
    g_object_unref(c);
  }

  void offene_dialoge_beenden() {
    beendet_ = true;
    // Goes through a copy, because dialog_schliessen erases from `dialoge_` and would invalidate
    // the iterator of this loop.
    auto offen = dialoge_;
    for (const auto& d : offen) {
      gtk_native_dialog_hide(GTK_NATIVE_DIALOG(d->chooser));
      dialog_schliessen(d, std::nullopt);
    }
  }

  // The menu needs at least one entry, or there is no last node to read. Only the list is freed
  // here; the widgets still belong to the menu.
  static GtkWidget* letzter_eintrag(GtkWidget* menue) {
    GList* kinder = gtk_container_get_children(GTK_CONTAINER(menue));
    GtkWidget* w = GTK_WIDGET(g_list_last(kinder)->data);
    g_list_free(kinder);
    return w;
  }

  // The menu and its item "oeffnen" (none when left out).
  std::pair<GtkWidget*, GtkWidget*> menue_bauen(const TrayMenue& texte, bool mit_oeffnen) {
    GtkWidget* menue = gtk_menu_new();
    const auto eintrag = [&](const std::string& text, const char* id) {
      GtkWidget* e = gtk_menu_item_new_with_label(text.c_str());
      // The item owns this copy of the id and frees it with itself. The handler is called with the
      // id, so the label can change its wording without touching the handler.
      g_object_set_data_full(G_OBJECT(e), "fennik-id", g_strdup(id), g_free);
      g_signal_connect(e, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer p) {
                         auto* self = static_cast<FensterSchale*>(p);
                         const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "fennik-id"));
                         if (self->handler_.tray && id) self->handler_.tray(id);
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menue), e);
      return e;
    };
    GtkWidget* oeffnen = mit_oeffnen ? eintrag(texte.oeffnen, "oeffnen") : nullptr;
    eintrag(texte.pause, "pause");
    gtk_menu_shell_append(GTK_MENU_SHELL(menue), gtk_separator_menu_item_new());
    eintrag(texte.beenden, "beenden");
    gtk_widget_show_all(menue);
    return {menue, oeffnen};
  }

  // SIGTERM and SIGINT (logout, Ctrl+C) quit as "Beenden" does, once; a
  // second signal then ends the process as by default.
  void signale_verbinden() {
    const auto beenden = +[](gpointer p) -> gboolean {
      auto* self = static_cast<FensterSchale*>(p);
      // This also removes the source that is running now. Returning G_SOURCE_REMOVE afterwards is
      // allowed, as GLib leaves a source alone that is already destroyed.
      self->signale_loesen();
      if (self->handler_.tray) self->handler_.tray("beenden");
      return G_SOURCE_REMOVE;
    };
    // GLib runs the callback from the main loop and not inside the signal handler, so it may call
    // the handler and GTK freely.
    signalquellen_[0] = g_unix_signal_add(SIGTERM, beenden, this);
    signalquellen_[1] = g_unix_signal_add(SIGINT, beenden, this);
  }
  void signale_loesen() {
    for (guint& q : signalquellen_) {
      if (q) g_source_remove(q);
      // Cleared so that the destructor, coming after a signal, does not remove the same id again.
      q = 0;
    }
  }

  // Closing hides the window where a tray host shows the way back, and
  // minimises it where none does.
  void schliessen() {
    const bool versteckt = trayhost_ && trayhost_->vorhanden();
    if (versteckt)
      gtk_widget_hide(fenster_);
    else
      gtk_window_iconify(GTK_WINDOW(fenster_));
    // The handler learns which of the two happened: true for hidden, false for minimised.
    if (handler_.geschlossen) handler_.geschlossen(versteckt);
  }

  // The tray host went away while the window was hidden: it comes back
  // minimised, or nothing would lead back to it.
  void trayhost_geaendert(bool vorhanden) {
    // Nothing to do while a host is there or the window is shown; a minimised window counts as
    // shown and can still be reached.
    if (vorhanden || !fenster_ || gtk_widget_get_visible(fenster_)) return;
    // Minimised first and shown second, so that the window does not pop up in front of the user.
    gtk_window_iconify(GTK_WINDOW(fenster_));
    gtk_widget_show(fenster_);
  }

  void kopfleiste_bauen();

  static void nachricht_erhalten(WebKitUserContentManager*, JSCValue* nachricht, WebKitScriptMessageReply* antwort,
                                 gpointer p);
  static gboolean politik_entscheiden(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType art,
                                      gpointer);
  static void schema_anfrage(WebKitURISchemeRequest* anfrage, gpointer);

  void ziehen_verbinden();

  FensterKonfig konfig_;
  Handler handler_;
  GtkWidget* fenster_ = nullptr;
  WebKitWebView* ansicht_ = nullptr;
  AppIndicator* indikator_ = nullptr;
  GtkWidget* menueknopf_ = nullptr;
  std::unique_ptr<TrayhostWache> trayhost_;
  guint signalquellen_[2] = {0, 0};
  // These three are atomic because methods that do not switch to the main thread read or write
  // them. The plain members around them carry no lock.
  std::atomic<bool> fenster_gebaut_{false};
  std::atomic<bool> sichtbar_{false};
  std::atomic<int> code_{0};
  bool beendet_ = false;
  std::set<std::shared_ptr<Dialog>> dialoge_;
  bool ziehen_drinnen_ = false;
  // The id of the delayed leave timer, 0 when none is pending. Together with `ziehen_drinnen_` it
  // is the state the three drag handlers share.
  guint ziehen_hinaus_ = 0;
  Benachrichtiger benachrichtiger_;
};

// Serves the page's files from the built-in assets. The host must be "app" and the path picks the
// asset; an address that cannot be parsed, another host or an unknown path ends in the same "not
// found" error.
void FensterSchale::schema_anfrage(WebKitURISchemeRequest* anfrage, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(anfrage);
  GUri* u = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  std::optional<Asset> asset;
  if (u && g_strcmp0(g_uri_get_host(u), "app") == 0) asset = asset_lesen(g_uri_get_path(u), Bruecke::Fenster);
  if (u) g_uri_unref(u);
  if (!asset) {
    GError* f = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Nicht gefunden");
    webkit_uri_scheme_request_finish_error(anfrage, f);
    g_error_free(f);
    return;
  }
  GInputStream* strom = g_memory_input_stream_new_from_bytes(asset->daten);
  WebKitURISchemeResponse* antwort =
      webkit_uri_scheme_response_new(strom, static_cast<gint64>(g_bytes_get_size(asset->daten)));
  // The MIME type alone: with its parameters WebKit takes it for none, and nosniff refuses the script.
  const std::string typ = asset->typ.substr(0, asset->typ.find(';'));
  webkit_uri_scheme_response_set_content_type(antwort, typ.c_str());
  SoupMessageHeaders* kopf = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(kopf, "Content-Security-Policy", std::string(SEITEN_CSP).c_str());
  soup_message_headers_append(kopf, "X-Content-Type-Options", "nosniff");
  // The headers replace what the response knew: the type goes in again.
  soup_message_headers_append(kopf, "Content-Type", asset->typ.c_str());
  // The response takes over the headers, so they are not released here, unlike the response and
  // the stream.
  webkit_uri_scheme_response_set_http_headers(antwort, kopf);
  webkit_uri_scheme_response_set_status(antwort, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(anfrage, antwort);
  g_object_unref(antwort);
  g_object_unref(strom);
}

gboolean FensterSchale::politik_entscheiden(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType art,
                                            gpointer) {
  // A new window is refused whatever its address. TRUE tells WebKit that the decision has been
  // made here, FALSE at the end leaves it to WebKit's default.
  if (art == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  if (art == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
    if (!g_str_has_prefix(uri, "fennik://app/")) {
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
  }
  return FALSE;
}

// Takes one call from the page. It reads the command and its arguments, hands them to the command
// handler together with a way to reply, and replies itself when the call is unreadable or the
// command unknown.
void FensterSchale::nachricht_erhalten(WebKitUserContentManager*, JSCValue* nachricht,
                                       WebKitScriptMessageReply* antwort, gpointer p) {
  auto* self = static_cast<FensterSchale*>(p);
  JSCContext* kontext = jsc_value_get_context(nachricht);
  // Gives a property only when it really is a string. A missing one arrives as undefined and is
  // treated like a number or an object: none, without any conversion.
  const auto lesen = [&](const char* name) -> std::optional<std::string> {
    if (!jsc_value_is_object(nachricht)) return std::nullopt;
    JSCValue* v = jsc_value_object_get_property(nachricht, name);
    std::optional<std::string> r;
    if (jsc_value_is_string(v)) {
      gchar* s = jsc_value_to_string(v);
      r = s;
      g_free(s);
    }
    g_object_unref(v);
    return r;
  };
  // The reply may come long after this function has returned, so the message and its context are
  // held by a reference each. `weg` gives both up and must be called exactly once: a second call
  // would use released objects, and without any the page keeps waiting.
  webkit_script_message_reply_ref(antwort);
  g_object_ref(kontext);
  Antwortweg weg = [antwort, kontext](bool ok, std::string text) {
    // The envelope is built on the thread that replies; only the work on JavaScript values is
    // passed to the main thread.
    std::string huelle = huelle_bauen(ok, text);
    im_hauptthread_ausfuehren([antwort, kontext, huelle = std::move(huelle)] {
      JSCValue* wert = jsc_value_new_string(kontext, huelle.c_str());
      webkit_script_message_reply_return_value(antwort, wert);
      g_object_unref(wert);
      webkit_script_message_reply_unref(antwort);
      g_object_unref(kontext);
    });
  };
  // Only the page of our own scheme reaches the program.
  const char* uri = self->ansicht_ ? webkit_web_view_get_uri(self->ansicht_) : nullptr;
  auto befehl = lesen("befehl");
  auto argumente = lesen("argumente");
  // The order matters: `argumente` is dereferenced for the depth test only after it is known to be
  // there. A call that fails one of these tests does not reach the handler.
  if (!uri || !g_str_has_prefix(uri, "fennik://app/") || !befehl || !argumente || !tiefe_erlaubt(*argumente)) {
    weg(false, "Aufruf unlesbar");
    return;
  }
  // False from the handler means that it did not take the command, and it must not have used `weg`
  // then, because the reply is given here. The command is not moved, as the error text still needs
  // it.
  if (!self->handler_.befehl || !self->handler_.befehl(*befehl, std::move(*argumente), weg))
    weg(false, "Unbekannter Befehl: " + *befehl);
}

void FensterSchale::ziehen_verbinden() {
  // The web view would take drops itself and hide the paths from the page;
  // the window takes them and tells the page through events.
  gtk_drag_dest_unset(GTK_WIDGET(ansicht_));
  GtkTargetEntry ziel{const_cast<gchar*>("text/uri-list"), 0, 0};
  // With the default behaviour GTK accepts the motion, marks the window and fetches the data on a
  // drop by itself. The handlers below only keep track and tell the page.
  gtk_drag_dest_set(fenster_, GTK_DEST_DEFAULT_ALL, &ziel, 1, GDK_ACTION_COPY);
  g_signal_connect(fenster_, "drag-motion", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer p) -> gboolean {
                     auto* self = static_cast<FensterSchale*>(p);
                     // A motion cancels a pending leave: a pointer that goes out and is back
                     // within 50 ms causes no event at all.
                     if (self->ziehen_hinaus_) {
                       g_source_remove(self->ziehen_hinaus_);
                       self->ziehen_hinaus_ = 0;
                     }
                     // Motion comes with every move of the pointer; the flag makes one
                     // ziehen_hinein of it.
                     if (!self->ziehen_drinnen_) {
                       self->ziehen_drinnen_ = true;
                       self->ereignis_senden("ziehen_hinein", "null");
                     }
                     return FALSE;
                   }),
                   this);
  // GTK sends a leave before every drop: the leave counts only when no drop follows.
  g_signal_connect(fenster_, "drag-leave", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, guint, gpointer p) {
                     auto* self = static_cast<FensterSchale*>(p);
                     if (self->ziehen_hinaus_) return;
                     // Waits 50 ms before it believes the leave. If the drop's data arrives in
                     // that time, it removes the timer and the page hears just ablegen; otherwise
                     // the timer fires and sends ziehen_hinaus.
                     self->ziehen_hinaus_ = g_timeout_add(50, [](gpointer q) -> gboolean {
                       auto* s = static_cast<FensterSchale*>(q);
                       // The source ends with this call, so its id is forgotten here; a later
                       // handler would otherwise try to remove a source that is gone.
                       s->ziehen_hinaus_ = 0;
                       if (s->ziehen_drinnen_) {
                         s->ziehen_drinnen_ = false;
                         s->ereignis_senden("ziehen_hinaus", "null");
                       }
                       return G_SOURCE_REMOVE;
                     }, p);
                   }),
                   this);
  g_signal_connect(fenster_, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* k, gint, gint, GtkSelectionData* daten, guint, guint zeit,
                                  gpointer p) {
                     auto* self = static_cast<FensterSchale*>(p);
                     if (self->ziehen_hinaus_) {
                       g_source_remove(self->ziehen_hinaus_);
                       self->ziehen_hinaus_ = 0;
                     }
                     // Reset without a ziehen_hinaus: for the page, ablegen is also the end of the
                     // drag. The next motion then counts as a new entry.
                     self->ziehen_drinnen_ = false;
                     // Written byte for byte; ereignis_senden makes the whole of it valid UTF-8.
                     std::string nutzlast;
                     json::Schreiber w(nutzlast);
                     // One file whose URI ends in /tmp/a%20b gives {"paths":["/tmp/a b"]}, as
                     // g_filename_from_uri undoes the percent escapes. Data without any URIs gives
                     // an empty list, and the event is sent all the same.
                     w.objekt().schluessel("paths").liste();
                     gchar** uris = gtk_selection_data_get_uris(daten);
                     for (gchar** u = uris; u && *u; ++u) {
                       // Only local files: an address that names no path is dropped.
                       if (gchar* pfad = g_filename_from_uri(*u, nullptr, nullptr)) {
                         w.text(pfad);
                         g_free(pfad);
                       }
                     }
                     g_strfreev(uris);
                     w.ende().ende();
                     self->ereignis_senden("ablegen", std::move(nutzlast));
                     // Reports success but does not ask the source to delete anything: the drop is
                     // a copy, and the files stay where they are.
                     gtk_drag_finish(k, TRUE, FALSE, zeit);
                   }),
                   this);
}

// Builds from the inside out: the web context and the message channel, the view, then the window
// with its header, drag handlers, tray watch and signals. The page is loaded near the end, when
// the handlers that its requests and calls need are connected. The one error return comes before
// the view and the window exist, so both pointers are still null then.
Ergebnis<> FensterSchale::fenster_bauen(bool unsichtbar) {
  // Page storage and cache lie in the data folder, so programs running on different data folders
  // do not share them.
  const std::string webdaten = (konfig_.datenordner / "webview").string();
  const std::string webcache = (konfig_.datenordner / "webview" / "cache").string();
  WebKitWebsiteDataManager* daten = webkit_website_data_manager_new("base-data-directory", webdaten.c_str(),
                                                                     "base-cache-directory", webcache.c_str(), nullptr);
  WebKitWebContext* kontext = webkit_web_context_new_with_website_data_manager(daten);
  g_object_unref(daten);
  webkit_web_context_register_uri_scheme(kontext, SCHEMA, &FensterSchale::schema_anfrage, this, nullptr);
  // Marks pages of this scheme as a secure origin; WebKit holds some web features back from
  // others.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(kontext), SCHEMA);

  WebKitUserContentManager* inhalte = webkit_user_content_manager_new();
  // Connected before the name is registered, so that no message can arrive unheard. The detail
  // after the two colons must equal the name registered below.
  g_signal_connect(inhalte, "script-message-with-reply-received::fennik", G_CALLBACK(&FensterSchale::nachricht_erhalten),
                   this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(inhalte, "fennik", nullptr)) {
    g_object_unref(inhalte);
    g_object_unref(kontext);
    return Fehler::text("Die Brücke der Seite fehlt");
  }
  // Context and content manager can be given only at construction, hence g_object_new. The view
  // keeps its own references, so ours are dropped right after.
  ansicht_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", kontext, "user-content-manager",
                                          inhalte, nullptr));
  g_object_unref(inhalte);
  g_object_unref(kontext);

  WebKitSettings* einst = webkit_web_view_get_settings(ansicht_);
  webkit_settings_set_enable_developer_extras(einst, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(einst, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(einst, FALSE);
  GdkRGBA farbe;
  gdk_rgba_parse(&farbe, HINTERGRUND);
  webkit_web_view_set_background_color(ansicht_, &farbe);
  g_signal_connect(ansicht_, "decide-policy", G_CALLBACK(&FensterSchale::politik_entscheiden), this);
  // Requests of the page for things such as the camera or the location are denied without asking
  // the user; TRUE says that the request is dealt with.
  g_signal_connect(ansicht_, "permission-request", G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* r, gpointer) -> gboolean {
                     webkit_permission_request_deny(r);
                     return TRUE;
                   }),
                   nullptr);

  fenster_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(fenster_, "main");
  gtk_window_set_title(GTK_WINDOW(fenster_), std::string(PRODUKTNAME).c_str());
  gtk_window_set_default_size(GTK_WINDOW(fenster_), 900, 680);
  GdkGeometry grenzen{};
  grenzen.min_width = 560;
  grenzen.min_height = 480;
  gtk_window_set_geometry_hints(GTK_WINDOW(fenster_), nullptr, &grenzen, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(fenster_), GTK_WIN_POS_CENTER);
  GtkCssProvider* stil = gtk_css_provider_new();
  gtk_css_provider_load_from_data(stil, "window { background-color: #F3EDE2; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(fenster_), GTK_STYLE_PROVIDER(stil),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(stil);

  // The window's own icons at every size; GTK picks the one that suits the
  // display's scale, and they are given anew when the scale changes.
  fenstersymbol_setzen(fenster_);
  g_signal_connect(fenster_, "notify::scale-factor", G_CALLBACK(+[](GtkWidget* w, GParamSpec*, gpointer) {
                     fenstersymbol_setzen(w);
                   }),
                   nullptr);

  gtk_container_add(GTK_CONTAINER(fenster_), GTK_WIDGET(ansicht_));
  kopfleiste_bauen();
  // TRUE keeps GTK from destroying the window. It is only hidden or minimised, so `fenster_` stays
  // valid and fenster_zeigen can bring it back.
  g_signal_connect(fenster_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     static_cast<FensterSchale*>(p)->schliessen();
                     return TRUE;
                   }),
                   this);
  // This and the hide handler are what keeps `sichtbar_` right, whoever shows or hides the window.
  // They are connected before the first show below, or that one would be missed.
  g_signal_connect(fenster_, "show", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     static_cast<FensterSchale*>(p)->sichtbar_.store(true);
                   }),
                   this);
  g_signal_connect(fenster_, "hide", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     static_cast<FensterSchale*>(p)->sichtbar_.store(false);
                   }),
                   this);
  ziehen_verbinden();
  trayhost_ = std::make_unique<TrayhostWache>([this](bool vorhanden) { trayhost_geaendert(vorhanden); });
  signale_verbinden();

  webkit_web_view_load_uri(ansicht_, SEITE);
  // The view is shown on its own, because showing the window does not show its children. With
  // `unsichtbar` the page still loads, and the window can be shown later without further steps.
  gtk_widget_show(GTK_WIDGET(ansicht_));
  if (!unsichtbar) gtk_widget_show(fenster_);
  // From here on fenster_sichtbar answers with a value instead of none.
  fenster_gebaut_.store(true);
  return {};
}

void FensterSchale::kopfleiste_bauen() {
  GtkWidget* kopf = gtk_header_bar_new();
  gtk_header_bar_set_title(GTK_HEADER_BAR(kopf), std::string(PRODUKTNAME).c_str());
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(kopf), TRUE);
  // The button has no menu yet; traymenue_setzen gives it one and replaces it on each later call.
  menueknopf_ = gtk_menu_button_new();
  gtk_widget_set_name(menueknopf_, "menue");
  gtk_button_set_image(GTK_BUTTON(menueknopf_), gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
  gtk_header_bar_pack_end(GTK_HEADER_BAR(kopf), menueknopf_);
  // Needed because fenster_bauen shows only the view and the window, not the header and what is in
  // it.
  gtk_widget_show_all(kopf);
  gtk_window_set_titlebar(GTK_WINDOW(fenster_), kopf);
  // Ctrl+Q quits from anywhere in the window, the page included: the
  // window's accelerators come before the web view sees the key.
  GtkAccelGroup* tasten = gtk_accel_group_new();
  gtk_accel_group_connect(tasten, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags{},
                          g_cclosure_new(G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer p) -> gboolean {
                                           auto* self = static_cast<FensterSchale*>(p);
                                           // Takes the same way as the menu entry and the signals,
                                           // so the handler sees one kind of request to quit.
                                           if (self->handler_.tray) self->handler_.tray("beenden");
                                           return TRUE;
                                         }),
                                         this, nullptr));
  gtk_window_add_accel_group(GTK_WINDOW(fenster_), tasten);
  g_object_unref(tasten);
}

Ergebnis<> FensterSchale::tray_bauen(const TrayMenue& menue) {
  // The indicator takes its picture from a file: the icon is written once
  // into the user's runtime folder.
  const fs::path ordner = fs::path(g_get_user_runtime_dir()) / "de.qel.fennik";
  const fs::path bild = ordner / "fennik-tray.png";
  std::error_code ec;
  fs::create_directories(ordner, ec);
  // A folder or file that cannot be written does not stop the tray from being built: the indicator
  // is made with this path in any case.
  if (GBytes* b = symbol_lesen(32)) {
    gsize n = 0;
    const auto* p = static_cast<const char*>(g_bytes_get_data(b, &n));
    g_file_set_contents(bild.c_str(), p, static_cast<gssize>(n), nullptr);
    g_bytes_unref(b);
  }
  indikator_ = app_indicator_new("de.qel.fennik", bild.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indikator_) return Fehler::text("Das Symbol in der Leiste fehlt");
  // A new indicator starts passive, which hosts do not show.
  app_indicator_set_status(indikator_, APP_INDICATOR_STATUS_ACTIVE);
  traymenue_setzen(menue);
  return {};
}

}  // namespace

std::unique_ptr<Schale> fensterschale_machen(FensterKonfig konfig) {
  // Dialogs and the desktop's portal name the program by this, not by the file's name.
  [[maybe_unused]] static const bool benannt = [] {
    // Runs at the first call only, since the name is meant to be set once per process; a second
    // shell skips it.
    g_set_application_name(std::string(PRODUKTNAME).c_str());
    return true;
  }();
  return std::make_unique<FensterSchale>(std::move(konfig));
}

// Sets the icons for windows without a list of their own. The main window does not depend on it,
// as fenstersymbol_setzen gives it its own list.
void standardsymbol_setzen() {
  GList* liste = symbolliste();
  if (liste) gtk_window_set_default_icon_list(liste);
  g_list_free_full(liste, g_object_unref);
}

}  // namespace fennik::plattform::schale
