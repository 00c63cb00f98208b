/*
 * Shows the program's page in a GTK window with a WebKit view and connects the two through script
 * messages and requests to the app's own URL scheme. A call reaches take_message by either route,
 * passes through CallParts if it comes in parts, then through CallReader to the invoke handler
 * with a Reply. The Reply's shared State carries the first answer to the main thread; large
 * script-message answers wait in the AnswerStore until serve_answer hands them out. Events reach
 * the page through emit_on_main, and a new page load clears parts and answers.
 */
#include "platform/webview/webview.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/webview/answer_store.hpp"
#include "platform/webview/bridge_script.hpp"
#include "platform/webview/call_parts.hpp"
#include "platform/webview/call_reader.hpp"
#include "platform/webview/main_loop_probe.hpp"
#include "platform/webview/main_thread.hpp"

namespace halvorstine::webview {

namespace {
constexpr const char* kChannel = "halvorstine";
constexpr const char* kUriListTarget = "text/uri-list";
}  // namespace

bool is_app_uri(std::string_view uri) {
  // "app://localhost" exactly, or followed by a path, query or fragment;
  // "app://localhost.evil" and "app://localhost@x" are other hosts.
  if (uri.substr(0, kOrigin.size()) != kOrigin) return false;
  // Also keeps the index below inside the view: an address equal to the origin has no next
  // character.
  if (uri.size() == kOrigin.size()) return true;
  char next = uri[kOrigin.size()];
  return next == '/' || next == '?' || next == '#';
}

// ---------------------------------------------------------------- Reply

// Where an answer goes: the reply of a script message, or the response to a
// request to the app's own scheme (the parts of a long call come so).
struct Reply::State {
  WebKitScriptMessageReply* reply = nullptr;  // touched on the main thread only
  JSCContext* context = nullptr;
  WebKitURISchemeRequest* request = nullptr;
  std::shared_ptr<AnswerStore> answers;  // where large script-message answers wait for the page
  std::atomic<bool> answered{false};

  // The last copy of a reply may go on any thread, but the WebKit objects may be released only on
  // the main one. The function may run after this State is gone, so it gets copies of the pointers
  // and the flag instead of this.
  ~State() {
    auto* r = reply;
    auto* c = context;
    auto* q = request;
    const bool unanswered = !answered.load();
    run_on_main([r, c, q, unanswered] {
      if (r) webkit_script_message_reply_unref(r);
      if (c) g_object_unref(c);
      if (q) {
        // A request must be finished: one whose call is dropped unanswered
        // fails rather than hang.
        if (unanswered) {
          GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "no answer");
          webkit_uri_scheme_request_finish_error(q, err);
          g_error_free(err);
        }
        g_object_unref(q);
      }
    });
  }

  void send(std::shared_ptr<State> self, std::string answer);
};

void Reply::resolve(const json::Json& value) const { resolve_json_text(json::dump_compact(value)); }

// Sends compact JSON text as the answer. Small text, and any text for a scheme request, goes as
// {"ok":...}. From kByReferenceFrom bytes on, a script message gets {"ref":"..."} or, when cuts
// divide the list, {"parts":["...","..."]}, and the page fetches the text under these references
// from serve_answer.
void Reply::resolve_json_text(std::string compact_json, const std::vector<std::size_t>& cuts) const {
  // A large answer to a script message waits for the page to fetch it; the
  // reply names it. A request's response carries any answer as it is.
  if (state_->reply && state_->answers && compact_json.size() >= AnswerStore::kByReferenceFrom) {
    // A long list goes in parts, each fetched on its own.
    auto parts = cut_json_list(std::move(compact_json), cuts);
    // No cuts, or cuts that do not fit the list, leave the text whole as one part.
    if (parts.size() == 1) {
      std::string reference = state_->answers->keep(std::move(parts.front()));
      state_->send(state_, "{\"ref\":\"" + reference + "\"}");
      return;
    }
    std::string answer = "{\"parts\":[";
    for (const auto& reference : state_->answers->keep_parts(std::move(parts))) {
      if (answer.back() != '[') answer += ',';
      answer += '"' + reference + '"';
    }
    state_->send(state_, answer + "]}");
    return;
  }
  // {"ok": value}, written around the value's text instead of copying it
  // into a second tree.
  compact_json.insert(0, "{\"ok\":");
  compact_json += '}';
  state_->send(state_, std::move(compact_json));
}

// Errors go directly as {"error":"..."}, however long; only resolve_json_text uses the store.
void Reply::reject(std::string_view error_text) const {
  json::Json answer = json::Json::object();
  answer["error"] = json::utf8_lossy(error_text);
  state_->send(state_, json::dump_compact(answer));
}

// ---------------------------------------------------------------- window

struct WebViewWindow::Impl {
  WindowOptions options;
  AssetHandler assets;
  InvokeHandler invoke;
  std::function<void()> on_close;
  std::function<void(double)> first_paint;
  bool first_load_done = false;
  unsigned refused_navigations = 0;
  // Long calls of the page still coming in parts.
  CallParts call_parts;

  GtkWidget* window = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  WebKitWebView* view = nullptr;
  // Reads the page's calls, large ones off the main thread.
  std::unique_ptr<CallReader> calls;
  // Shared with the State of each script-message reply, so that an answer given late still has a
  // store to go into.
  std::shared_ptr<AnswerStore> answers = std::make_shared<AnswerStore>();

  // Native file drops: the page gets the paths as events, WebKit never sees
  // the drop (it would navigate to the file).
  bool drop_pending = false;   // drag-drop asked for the data
  bool hover_sent = false;     // this drag's hover event went out
  // Zero when no timer runs. A source id must not be removed after its source has gone, so the
  // callback sets it back itself.
  guint leave_timer = 0;

  // Calls the page's __halvorstineDeliver with the event's name and the payload as JSON text. They
  // are passed as arguments, not written into the script, so no quoting is needed. An event is
  // lost without error when there is no view or the page has not defined the function yet.
  void emit_on_main(const std::string& event, const std::string& payload_text) {
    if (!view) return;
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "name", "s", event.c_str());
    g_variant_dict_insert(&dict, "payload", "s", payload_text.c_str());
    GVariant* args = g_variant_dict_end(&dict);
    webkit_web_view_call_async_javascript_function(
        view, "if (window.__halvorstineDeliver) window.__halvorstineDeliver(name, payload);", -1, args,
        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void emit_paths(const char* event, const std::vector<std::string>& paths) {
    json::Json payload = json::Json::object();
    payload["paths"] = json::Json::array();
    // File names on Linux may hold bytes that are no UTF-8, while JSON text has to be UTF-8.
    for (const auto& p : paths) payload["paths"].push_back(json::utf8_lossy(p));
    emit_on_main(event, json::dump_compact(payload));
  }
};

namespace {

using Impl = WebViewWindow::Impl;

// Answers a scheme request with status 200 and the body. The string moves to the heap first and
// its address is taken there, because a short string keeps its characters inside the object;
// GBytes then uses the buffer without copying and deletes the string when its last user is done.
void finish_with_bytes(WebKitURISchemeRequest* request, std::string body, const char* mime_type) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, mime_type);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The first page is handed to the view whole, at its own address (so with
// the app's origin): through the URL scheme the engine would read it in
// small pieces, each one a turn of the program's main loop while the
// program is still starting. Reloads and every other request still go
// through the scheme.
void load_start_page(Impl* impl, const std::string& uri, std::string_view path, const std::string& first_script,
                     std::optional<ServedAsset> page) {
  Result<ServedAsset> served = page ? Result<ServedAsset>(std::move(*page)) : impl->assets(path);
  // Nine characters are compared, so a type with a charset after it passes too. A missing page or
  // another type is loaded by its address instead, and serve_scheme then answers or reports the
  // error; first_script is not used in that case.
  if (!served || std::string_view(served->mime_type).substr(0, 9) != "text/html") {
    webkit_web_view_load_uri(impl->view, uri.c_str());
    return;
  }
  if (!first_script.empty()) served->body = with_first_script(std::move(served->body), first_script);
  auto* owned = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  webkit_web_view_load_bytes(impl->view, bytes, "text/html", "UTF-8", uri.c_str());
  g_bytes_unref(bytes);
}

void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text) {
  GError* err = g_error_new_literal(G_IO_ERROR, code, text);
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
}

// Whether a scheme request comes from the app's own page in this window.
bool from_own_page(Impl* impl, WebKitURISchemeRequest* request) {
  WebKitWebView* requester = webkit_uri_scheme_request_get_web_view(request);
  // Two null pointers are equal as well, so the view itself is tested before its address is read.
  const char* page_uri = requester == impl->view && impl->view ? webkit_web_view_get_uri(impl->view) : nullptr;
  return page_uri && is_app_uri(page_uri);
}

// A large answer, fetched once by the page that made the call; only the
// app's own page in this window may fetch.
void serve_answer(Impl* impl, WebKitURISchemeRequest* request, std::string_view reference) {
  if (!from_own_page(impl, request)) {
    finish_with_error(request, G_IO_ERROR_PERMISSION_DENIED, "not the app's own page");
    return;
  }
  auto answer = impl->answers->take(reference);
  if (!answer) {
    finish_with_error(request, G_IO_ERROR_NOT_FOUND, "no such answer");
    return;
  }
  finish_with_bytes(request, std::move(*answer), "application/json");
}

// One message of the page: a whole call, or a part of a long one (the call
// is taken once its last part is in).
void take_message(Impl* impl, CallText text, const Reply& reply) {
  if (is_call_part(text.view())) {
    auto added = impl->call_parts.add_piece(text.view());
    if (!added) {
      reply.reject(added.error());
      return;
    }
    if (!added->has_value()) {
      reply.resolve(nullptr);  // a part taken; the call answers with its last part
      return;
    }
    text = CallText(std::move(**added));
  }
  // Small calls take this way too, as the reader keeps the order in which calls arrived. The
  // function may run after take_message has returned, and its copy of the reply keeps the request
  // or script message open until an answer is given or the last copy goes.
  impl->calls->arrived(std::move(text), [impl, reply](std::optional<PageCall> call) {
    ProbeSpan handed_over("dispatch", 0);
    if (!call) {
      reply.reject("IPC refused: malformed call");
      return;
    }
    impl->invoke(call->command, std::move(call->args), reply);
  });
}

// The parts of a long call come as the bodies of requests to the app's own
// scheme, so that their text never passes through the window's script
// engine; the response is the part's answer.
void serve_call(Impl* impl, WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (!method || std::string_view(method) != "POST") {
    finish_with_error(request, G_IO_ERROR_NOT_SUPPORTED, "calls are posted");
    return;
  }
  auto state = std::make_shared<Reply::State>();
  // Takes its own reference, since the answer may come after this handler returns; the State gives
  // it back on the main thread.
  state->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  Reply reply(state);
  if (!from_own_page(impl, request)) {
    reply.reject("IPC refused: the page is not the app's own");
    return;
  }
  ProbeSpan span("call", 0);
  std::string body;
  // A request without a body leaves the text empty, which the reader takes for no call, so it is
  // answered as malformed.
  if (GInputStream* stream = webkit_uri_scheme_request_get_http_body(request)) {
    char chunk[64 * 1024];
    gssize n;
    while ((n = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, nullptr)) > 0)
      body.append(chunk, static_cast<std::size_t>(n));
    g_object_unref(stream);
  }
  span.set_bytes(body.size());
  take_message(impl, CallText(std::move(body)), reply);
}

// Sorts the requests to the app's scheme. The address has to be the app's own; then the answer
// path, with the reference as the rest of it, and the call path are picked out, and what is left
// goes to the asset handler. The special paths come first because a handler that falls back to the
// page for unknown names would otherwise answer for them.
void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri || !is_app_uri(uri)) {
    finish_with_error(request, G_IO_ERROR_NOT_FOUND, "unknown host");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (path && std::string_view(path).substr(0, kAnswerPath.size()) == kAnswerPath) {
    serve_answer(impl, request, std::string_view(path).substr(kAnswerPath.size()));
    return;
  }
  if (path && std::string_view(path) == kCallPath) {
    serve_call(impl, request);
    return;
  }
  auto served = impl->assets(path ? path : "/");
  if (!served) {
    finish_with_error(request, G_IO_ERROR_FAILED, served.error().c_str());
    return;
  }
  finish_with_bytes(request, std::move(served->body), served->mime_type.c_str());
}

gboolean script_message_with_reply(WebKitUserContentManager*, JSCValue* message,
                                   WebKitScriptMessageReply* raw_reply, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  auto state = std::make_shared<Reply::State>();
  // The reply and the context are referenced for the State, which outlives this signal handler
  // when the answer comes later; send needs the context to make its string value.
  state->reply = webkit_script_message_reply_ref(raw_reply);
  state->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  state->answers = impl->answers;
  Reply reply(state);

  // Only the app's own page may talk to the program.
  const char* page_uri = impl->view ? webkit_web_view_get_uri(impl->view) : nullptr;
  if (!page_uri || !is_app_uri(page_uri)) {
    reply.reject("IPC refused: the page is not the app's own");
    return TRUE;
  }
  if (!jsc_value_is_string(message)) {
    reply.reject("IPC refused: malformed call");
    return TRUE;
  }
  ProbeSpan span("call", 0);
  char* raw = jsc_value_to_string(message);
  // The text buffer goes over to CallText together with g_free, which releases it, so it is not
  // freed here.
  CallText text = raw ? CallText(raw, std::strlen(raw), g_free) : CallText(std::string());
  span.set_bytes(text.size());
  take_message(impl, std::move(text), reply);
  return TRUE;  // answered through the reply, possibly later
}

// Keeps the view on the app's own pages. TRUE means that the decision has been made here, FALSE
// leaves it to WebKit. A link to another site is ignored and counted, and the page stays as it is.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;  // responses: WebKit's default
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);  // the program has one window
    ++impl->refused_navigations;
    return TRUE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (uri && is_app_uri(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
    ++impl->refused_navigations;
  }
  return TRUE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // With a handler set, the program decides what closing means; without one the window is only
  // hidden, and show_and_focus brings it back.
  if (impl->on_close) {
    impl->on_close();
  } else {
    gtk_widget_hide(impl->window);
  }
  return TRUE;  // the window is never destroyed by a close request
}

bool offers_uri_list(GdkDragContext* ctx) {
  for (GList* l = gdk_drag_context_list_targets(ctx); l; l = l->next) {
    gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(l->data));
    bool match = name && std::strcmp(name, kUriListTarget) == 0;
    g_free(name);
    if (match) return true;
  }
  return false;
}

// Answers for file drags before WebKit's own handler can: TRUE ends the signal there. A leave
// timer still running is stopped, as the drag has come back. The data is asked for at the first
// motion only, because motions come in quick succession; drag_data_received turns it into the
// hover event.
gboolean drag_motion(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (!offers_uri_list(ctx)) return FALSE;  // text and page-internal drags stay WebKit's
  if (impl->leave_timer) {
    g_source_remove(impl->leave_timer);
    impl->leave_timer = 0;
  }
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  if (!impl->hover_sent) {
    impl->hover_sent = true;
    gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string(kUriListTarget), time);
  }
  return TRUE;
}

gboolean drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (!offers_uri_list(ctx)) return FALSE;
  if (impl->leave_timer) {
    g_source_remove(impl->leave_timer);
    impl->leave_timer = 0;
  }
  impl->drop_pending = true;
  gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string(kUriListTarget), time);
  return TRUE;
}

// Gets the URI list asked for by drag_motion or drag_drop; drop_pending tells which. A drop with
// at least one local path finishes as a success and sends file-drop with {"paths":[...]}. A drop
// of, say, only a web address finishes as a failure and sends file-drop-cancelled.
void drag_data_received(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* selection, guint,
                        guint time, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (!offers_uri_list(ctx)) return;
  // This signal has no return value to stop it with, so the emission is ended by name; otherwise
  // WebKit's handler would take the data as well.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  const guchar* raw = gtk_selection_data_get_data(selection);
  gint len = gtk_selection_data_get_length(selection);
  std::string text = raw && len > 0 ? std::string(reinterpret_cast<const char*>(raw), static_cast<size_t>(len)) : "";
  auto paths = paths_from_uri_list(text);
  if (impl->drop_pending) {
    impl->drop_pending = false;
    impl->hover_sent = false;
    gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
    if (!paths.empty()) {
      impl->emit_paths("file-drop", paths);
    } else {
      impl->emit_on_main("file-drop-cancelled", "null");
    }
  } else {
    impl->emit_paths("file-drop-hover", paths);
  }
}

void drag_leave(GtkWidget* widget, GdkDragContext* ctx, guint, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (!offers_uri_list(ctx)) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK sends a leave right before every drop; only a leave that no drop
  // follows is a cancelled drag.
  if (impl->leave_timer) g_source_remove(impl->leave_timer);
  // The drop has 150 ms to come. Motion, leave, drop within that time: drag_drop removes the timer
  // and no cancel is sent. Motion, leave, nothing: the timer runs, clears hover_sent and sends
  // file-drop-cancelled.
  impl->leave_timer = g_timeout_add(
      150,
      [](gpointer d) -> gboolean {
        auto* i = static_cast<Impl*>(d);
        i->leave_timer = 0;
        if (!i->drop_pending && i->hover_sent) {
          i->hover_sent = false;
          i->emit_on_main("file-drop-cancelled", "null");
        }
        return G_SOURCE_REMOVE;
      },
      impl);
}

void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // A new page: the long calls the old one left unfinished never finish, and
  // the answers it did not fetch go.
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) {
    impl->call_parts.clear();
    impl->answers->clear();
  }
  if (event != WEBKIT_LOAD_FINISHED || impl->first_load_done) return;
  // Set even without a handler, so one that is first set after this load has finished is not
  // called.
  impl->first_load_done = true;
  if (!impl->first_paint) return;
  webkit_web_view_call_async_javascript_function(
      view, kFirstPaintScript, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer d) {
        auto* i = static_cast<Impl*>(d);
        GError* err = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &err);
        if (!value) {
          g_error_free(err);
          return;
        }
        if (jsc_value_is_number(value) && i->first_paint) i->first_paint(jsc_value_to_double(value));
        g_object_unref(value);
      },
      impl);
}

// The view and the window behind it show the page's background until the
// page paints: the engine's default is white, the theme's window light.
void paint_background(Impl* impl, const GdkRGBA& colour) {
  webkit_web_view_set_background_color(impl->view, &colour);
  gchar* css_colour = gdk_rgba_to_string(&colour);
  // For opaque red the rule reads window { background-color: rgb(255,0,0); }. The provider is
  // added to this window's style context alone, so other widgets keep their theme.
  std::string rule = std::string("window { background-color: ") + css_colour + "; }";
  g_free(css_colour);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(impl->window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

// Automation works in the window already there: it gets the existing view instead of a new one.
WebKitWebView* automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Impl*>(data)->view;
}

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->options.application_name.c_str());
  webkit_application_info_set_version(info, impl->options.version_major, impl->options.version_minor,
                                      impl->options.version_micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_create_view), impl);
}

}  // namespace

// The exchange lets just the first answer through, from whichever thread; later ones are dropped
// without a sign. The function holds self, so the State and its WebKit references live until the
// answer has been handed over, even if the Reply is gone. A scheme request gets the text as its
// body, a script message gets it as a string value.
void Reply::State::send(std::shared_ptr<State> self, std::string answer) {
  if (answered.exchange(true)) return;
  run_on_main([self = std::move(self), answer = std::move(answer)]() mutable {
    ProbeSpan span("answer", answer.size());
    if (self->request) {
      finish_with_bytes(self->request, std::move(answer), "application/json");
      return;
    }
    JSCValue* value = jsc_value_new_string(self->context, answer.c_str());
    webkit_script_message_reply_return_value(self->reply, value);
    g_object_unref(value);
  });
}

WebViewWindow::WebViewWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The timer goes first, as its callback would use the Impl. Destroying the window destroys the
// view in it too; the references that create kept to the content manager and the context are
// released last.
WebViewWindow::~WebViewWindow() {
  if (impl_->leave_timer) g_source_remove(impl_->leave_timer);
  if (impl_->window) gtk_widget_destroy(impl_->window);
  if (impl_->content) g_object_unref(impl_->content);
  if (impl_->context) g_object_unref(impl_->context);
}

// Builds in the order the pieces need: web context with the scheme, content manager with bridge
// script and channel, view, window, and then the first load, when the handlers it triggers are
// connected. It has to run on the thread of the main loop, which mark_main_thread records before
// run_on_main is used here. A bad colour is refused before any object is made.
Result<std::unique_ptr<WebViewWindow>> WebViewWindow::create(const WindowOptions& options, AssetHandler assets,
                                                            InvokeHandler invoke) {
  mark_main_thread();
  GdkRGBA background;
  const bool has_background = !options.background.empty();
  if (has_background && !gdk_rgba_parse(&background, options.background.c_str()))
    return fail("webview: not a colour: " + options.background);
  // The handlers below get the bare address of this Impl. It stays valid when the pointer moves
  // into the WebViewWindow at the end, as only the ownership changes.
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->assets = std::move(assets);
  impl->invoke = std::move(invoke);
  impl->calls = std::make_unique<CallReader>([](std::function<void()> fn) { run_on_main(std::move(fn)); });

  std::string data_dir = options.data_dir.string(), cache_dir = options.cache_dir.string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(),
      "base-cache-directory", cache_dir.empty() ? nullptr : cache_dir.c_str(), nullptr);
  impl->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // One web process is all a single window needs.
  webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(impl->context, std::string(kScheme).c_str(), serve_scheme, impl.get(),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  // Secure, so the page gets a secure context (crypto.subtle, clipboard).
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  if (options.automation) {
    webkit_web_context_set_automation_allowed(impl->context, TRUE);
    g_signal_connect(impl->context, "automation-started", G_CALLBACK(automation_started), impl.get());
  }

  impl->content = webkit_user_content_manager_new();
  // Restricts the bridge script to pages of the app's origin; it runs in the top frame before the
  // page's own scripts.
  const std::string allow = std::string(kOrigin) + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(impl->content, script);
  webkit_user_script_unref(script);
  // Connected before the channel is registered, so that no message can come without a receiver.
  g_signal_connect(impl->content, (std::string("script-message-with-reply-received::") + kChannel).c_str(),
                   G_CALLBACK(script_message_with_reply), impl.get());
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(impl->content, kChannel, nullptr))
    return fail("webview: cannot register the bridge channel");

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, g_getenv("HALVORSTINE_DEVTOOLS") != nullptr);
  // The context, the content manager and the automation flag can be set only while the view is
  // constructed, so they are given as properties here.
  impl->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->context,
                                            "user-content-manager", impl->content, "settings", settings,
                                            "is-controlled-by-automation", options.automation ? TRUE : FALSE,
                                            nullptr));
  g_object_unref(settings);
  g_signal_connect(impl->view, "decide-policy", G_CALLBACK(decide_policy), impl.get());
  g_signal_connect(impl->view, "load-changed", G_CALLBACK(load_changed), impl.get());
  g_signal_connect(impl->view, "drag-motion", G_CALLBACK(drag_motion), impl.get());
  g_signal_connect(impl->view, "drag-drop", G_CALLBACK(drag_drop), impl.get());
  g_signal_connect(impl->view, "drag-data-received", G_CALLBACK(drag_data_received), impl.get());
  g_signal_connect(impl->view, "drag-leave", G_CALLBACK(drag_leave), impl.get());

  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(impl->window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(impl->window), options.width, options.height);
  if (options.min_width > 0 || options.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = options.min_width;
    geometry.min_height = options.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(impl->window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));
  if (has_background) paint_background(impl.get(), background);
  g_signal_connect(impl->window, "delete-event", G_CALLBACK(on_delete_event), impl.get());

  const std::string start = std::string(kOrigin) + options.start_path;
  std::optional<ServedAsset> page = std::move(impl->options.start_page);
  // A moved-from optional still counts as holding a value, so it is emptied explicitly.
  impl->options.start_page.reset();  // only the first load takes it
  load_start_page(impl.get(), start, options.start_path, options.first_page_script, std::move(page));
  gtk_widget_show_all(impl->window);
  gtk_window_present(GTK_WINDOW(impl->window));
  return std::unique_ptr<WebViewWindow>(new WebViewWindow(std::move(impl)));
}

// The payload becomes text on the calling thread, so the caller may change or drop it as soon as
// emit returns, although a call from another thread reaches the page later.
void WebViewWindow::emit(std::string_view event, const json::Json& payload) {
  std::string name(event), text = json::dump_compact(payload);
  Impl* impl = impl_.get();
  run_on_main([impl, name = std::move(name), text = std::move(text)] { impl->emit_on_main(name, text); });
}

void WebViewWindow::show_and_focus() {
  gtk_widget_show(impl_->window);
  gtk_window_present(GTK_WINDOW(impl_->window));
}
void WebViewWindow::hide() { gtk_widget_hide(impl_->window); }
bool WebViewWindow::is_visible() const { return gtk_widget_get_visible(impl_->window); }
bool WebViewWindow::has_focus() const { return gtk_window_is_active(GTK_WINDOW(impl_->window)); }
// Goes the same way as the user's close button, through on_delete_event, so a close handler can
// decide here too.
void WebViewWindow::request_close() { gtk_window_close(GTK_WINDOW(impl_->window)); }
void WebViewWindow::set_close_handler(std::function<void()> handler) { impl_->on_close = std::move(handler); }
void WebViewWindow::on_first_paint(std::function<void(double)> handler) { impl_->first_paint = std::move(handler); }
unsigned WebViewWindow::refused_navigations() const { return impl_->refused_navigations; }
// Read back from the view and written by GDK, so the form may differ from the one in the options:
// #ff0000 comes out as rgb(255,0,0).
std::string WebViewWindow::background() const {
  GdkRGBA rgba;
  webkit_web_view_get_background_color(impl_->view, &rgba);
  gchar* text = gdk_rgba_to_string(&rgba);
  std::string out = text;
  g_free(text);
  return out;
}
GtkWindow* WebViewWindow::gtk_window() const { return GTK_WINDOW(impl_->window); }
WebKitWebView* WebViewWindow::web_view() const { return impl_->view; }

// ---------------------------------------------------------------- helpers

void open_file_dialog(GtkWindow* parent, const std::string& title,
                      std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), parent,
                                                             GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  // The dialog outlives this call, so the callback moves to the heap. The response handler calls
  // it once, with no value on cancel or when no file name is given, and then deletes it and drops
  // the reference to the dialog.
  auto* cb = new std::function<void(std::optional<std::string>)>(std::move(done));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     auto* callback = static_cast<std::function<void(std::optional<std::string>)>*>(data);
                     std::optional<std::string> path;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                         path = name;
                         g_free(name);
                       }
                     }
                     (*callback)(std::move(path));
                     delete callback;
                     g_object_unref(d);
                   }),
                   cb);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

std::vector<std::string> paths_from_uri_list(std::string_view uri_list) {
  std::vector<std::string> paths;
  // The view need not end in a null character, which GLib expects, hence the copy.
  std::string text(uri_list);
  gchar** uris = g_uri_list_extract_uris(text.c_str());
  for (gchar** u = uris; u && *u; ++u) {
    gchar* host = nullptr;
    // Escapes are decoded as well: /tmp/a%20b.txt comes back as /tmp/a b.txt with no host and is
    // kept, while a file URI with the host remotehost also gives a path but is dropped below.
    gchar* path = g_filename_from_uri(*u, &host, nullptr);  // nothing for non-file URIs
    // A file URI naming another machine is no local file.
    bool local = !host || std::strcmp(host, "localhost") == 0;
    if (path && local) paths.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  g_strfreev(uris);
  return paths;
}

}  // namespace halvorstine::webview
